#pragma once
// A scripted HTTP(S) server on the loopback address, for client tests.
//
// Tests register canned answers (status, body, headers, a delay before the
// answer) or handlers per method and target, then point a client at url().
// Requests are served on a background thread and recorded. With TLS the
// server makes a fresh self-signed certificate for the given host names at
// start-up and writes it to ca_file(), so a client can be told to trust it
// (or not, to see verification fail).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct SeenRequest {
    std::string method;
    std::string target;  ///< path and query, as sent
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    /// The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

struct CannedResponse {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    /// Waited before the answer is written (the server stays responsive).
    std::chrono::milliseconds delay{0};
};

using RequestHandler = std::function<CannedResponse(const SeenRequest&)>;

struct HttpServerOptions {
    bool tls = false;
    /// Subject alternative names of the TLS certificate: host names, or IP
    /// addresses written "IP:127.0.0.1".
    std::vector<std::string> cert_hosts = {"localhost"};
};

class HttpTestServer {
public:
    explicit HttpTestServer(HttpServerOptions options = {});
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    /// Answers `method` requests for `target`: first an exact match of path
    /// and query, then of the path alone. Unrouted requests get 404.
    void on(std::string method, std::string target, CannedResponse response);
    void on(std::string method, std::string target, RequestHandler handler);

    unsigned short port() const;
    /// "http://127.0.0.1:<port><path>" (https with TLS).
    std::string url(std::string_view path = "") const;
    /// The same with another host name ("localhost", for TLS host checks).
    std::string url_for_host(std::string_view host, std::string_view path = "") const;
    /// PEM file of the server's certificate (TLS only).
    const std::filesystem::path& ca_file() const;

    /// Every request seen so far, in arrival order.
    std::vector<SeenRequest> requests() const;
    /// How many requests had this path (query ignored).
    std::size_t count(std::string_view path) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
