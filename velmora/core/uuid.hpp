#pragma once
// Random (version 4) UUIDs drawn from the operating system's generator.

#include <string>

namespace velmora::core {

/// A version 4 UUID in its standard text form: 36 characters, lower-case
/// hexadecimal digits in groups of 8-4-4-4-12. The 122 random bits come from
/// the operating system (getrandom), never from core::random: seeding that
/// generator for a reproducible run must not make ids repeat across
/// processes, and minting an id must not shift the seeded sequence.
/// core::RuntimeError when the operating system gives no random bytes.
std::string uuid4();

}  // namespace velmora::core
