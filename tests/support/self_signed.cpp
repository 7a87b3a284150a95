/*
 * Builds a self-signed P-256 certificate and its private key for the given host names and returns
 * both as PEM text. The certificate is its own issuer, is valid from an hour ago to a day ahead,
 * and is marked as a CA that may sign certificates. Any OpenSSL failure throws std::runtime_error.
 */
#include "tests/support/self_signed.hpp"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora::testing {
namespace {

[[noreturn]] void openssl_failed(const char* what) {
    throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned size bounds the copy, which
    // must be made before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Pem make_self_signed(const std::vector<std::string>& hosts, const std::string& common_name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) openssl_failed("key generation");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!cert) openssl_failed("X509_new");
    // Value 2 means X.509 version 3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    // The current time in seconds serves as the serial number, so two certificates made in the
    // same second share one.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);

    std::string alt_names;
    for (const auto& host : hosts) {
        if (!alt_names.empty()) alt_names += ',';
        alt_names += host.starts_with("IP:") ? host : "DNS:" + host;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, std::string> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, alt_names},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) openssl_failed("certificate extension");
        X509_add_ext(cert.get(), ext, -1);
        // X509_add_ext keeps its own copy, so the local extension is freed on each pass.
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) openssl_failed("signing");

    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        openssl_failed("PEM output");
    return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace velmora::testing
