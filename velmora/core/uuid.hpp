#pragma once
// Random (version 4) UUIDs drawn from the process generator.

#include <string>

namespace velmora::core {

/// A version 4 UUID in its standard text form: 36 characters, lower-case
/// hexadecimal digits in groups of 8-4-4-4-12.
std::string uuid4();

}  // namespace velmora::core
