#pragma once
// Message digests.

#include <string>
#include <string_view>

namespace velmora::core {

/// SHA-1 of the bytes of `data` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view data);

}  // namespace velmora::core
