/*
 * Hashes bytes with SHA-1 through OpenSSL's EVP digest calls and spells the digest in lower-case
 * hexadecimal, throwing RuntimeError if any step fails.
 */
#include "velmora/core/hash.hpp"

#include <memory>

#include <openssl/evp.h>

#include "velmora/core/errors.hpp"

namespace velmora::core {

std::string sha1_hex(std::string_view data) {
    // The unique_ptr frees the context on every exit, including the throw below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw RuntimeError("SHA-1 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace velmora::core
