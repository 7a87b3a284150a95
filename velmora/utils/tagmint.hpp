#pragma once
// Unique order ID generation.

#include <string>

namespace velmora::utils {

/// Generate unique order ID: a random (version 4) UUID in its 36-character
/// text form.
std::string generate_order_id();

/// Generate unique order ID with timestamp prefix: the current UTC time as
/// "%Y%m%d%H%M%S", a "-", and the first 8 hexadecimal digits of a fresh
/// random UUID (23 characters). Ids minted in the same second share their
/// first 15 characters; text order follows the second of minting.
std::string generate_order_id_with_timestamp();

}  // namespace velmora::utils
