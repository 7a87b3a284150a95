/*
 * Builds a version 4 UUID string from two 64-bit random::bits() draws, laid out big-endian in
 * sixteen bytes, with the version and variant bits overwritten before hex formatting.
 */
#include "velmora/core/uuid.hpp"

#include <array>
#include <cstdint>

#include "velmora/core/random.hpp"

namespace velmora::core {

std::string uuid4() {
    std::array<std::uint8_t, 16> bytes{};
    const std::uint64_t hi = random::bits();
    const std::uint64_t lo = random::bits();
    // The first draw fills bytes 0 to 7 and the second bytes 8 to 15, each most significant byte
    // first.
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
        bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 32 hex digits and 4 hyphens make the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace velmora::core
