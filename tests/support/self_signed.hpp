#pragma once
// A self-signed certificate and its key, made in memory with the OpenSSL API,
// for the loopback TLS servers of the tests and the sandbox backend.

#include <string>
#include <vector>

namespace velmora::testing {

struct Pem {
    std::string certificate;
    std::string key;
};

/// A P-256 key and a certificate for `hosts` ("localhost", or "IP:127.0.0.1"
/// for an address), valid from an hour ago for a day, that is its own CA.
/// Throws std::runtime_error naming the OpenSSL step that failed.
Pem make_self_signed(const std::vector<std::string>& hosts, const std::string& common_name);

}  // namespace velmora::testing
