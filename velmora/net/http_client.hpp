#pragma once
// HttpClient: the blocking HTTP(S) client that every REST caller of Velmora
// shares (market-data fallbacks, telemetry relay, backend clients).
//
// * One timeout per client, for the connection and for the whole exchange.
// * Redirects are followed (at most `max_redirects`), only to http and https,
//   never from https to http. A hop to another origin (scheme, host or port)
//   carries none of the caller's headers but a few harmless ones (Accept...),
//   and is refused when the request carries a body or credentials
//   (docs/http.md lists the rules).
// * TLS always verifies the peer certificate and the host name; `ca_file`
//   chooses the trust anchors, nothing turns verification off.
// * Failures come as three kinds, all HttpError: HttpStatusError (the peer
//   answered with an error status; raised by raise_for_status()),
//   HttpTimeoutError and HttpTransportError (DNS, refused connection, TLS,
//   too many redirects...). Messages name the method and the URL with its
//   credentials masked; request headers never appear in a message, and text
//   from the peer appears in one only with the request's credentials (and
//   the client's `secrets`) masked (Credentials), then escaped and cut
//   (core::text::excerpt).
//
// A client is safe to use from several threads: each request takes an idle
// connection handle from the client's pool (or makes one), so connections
// to the same peer are reused.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"

namespace velmora::net {

/// Request or response headers, in order; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// Base of every HTTP failure. `status()` is the HTTP status (0 when the peer
/// gave none) and `body()` the response body text (empty when none), with the
/// request's credentials masked.
class HttpError : public core::Error {
public:
    HttpError(const std::string& message, long status = 0, std::string body = {})
        : core::Error(message), status_(status), body_(std::move(body)) {}
    long status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    long status_;
    std::string body_;
};

/// The peer answered with a status of 400 or more.
class HttpStatusError : public HttpError {
public:
    using HttpError::HttpError;
};

/// The connection or the exchange ran out of time.
class HttpTimeoutError : public HttpError {
public:
    using HttpError::HttpError;
};

/// Everything else below HTTP: name resolution, refused connections, TLS
/// verification, broken transfers, redirect limits, oversized bodies.
class HttpTransportError : public HttpError {
public:
    using HttpError::HttpError;
};

/// The credentials that a request or a connection carries, so that what its
/// peer says can be shown without them. A peer may echo one (an error page
/// that names the token it refused, a redirect, a close reason, a frame);
/// mask() replaces each in the whole text before anything escapes or cuts
/// it, so that no cut can leave a part of one behind.
class Credentials {
public:
    Credentials() = default;
    /// What `url` and `headers` carry: the URL's password and the values of
    /// its query parameters that redact_url masks, as written and decoded,
    /// and the values of the headers that name credentials (those that no
    /// redirect takes to another origin), the credential after an
    /// authorization scheme also alone ("Bearer <t>" gives "<t>" too).
    Credentials(std::string_view url, const Headers& headers);
    /// One more, sent some other way (a key in a JSON body); "" is none.
    void add(std::string_view secret);
    /// `text` with every credential, as written, as JSON text writes it
    /// inside a string and percent-encoded (wholly or in part, hex digits of
    /// either case, a space as "%20" or "+"), replaced by "***".
    std::string mask(std::string text) const;

private:
    std::vector<std::string> secrets_;  ///< as sent, each once
};

struct HttpResponse {
    long status = 0;
    std::string body;
    Headers headers;  ///< of the final response, after redirects
    std::string url;  ///< the URL that answered, after redirects
    std::string method;
    /// What the request carried as credentials, and the client's `secrets`:
    /// masked wherever the body is quoted.
    Credentials credentials;

    /// 2xx.
    bool ok() const { return status >= 200 && status < 300; }
    /// The first header of that name (case-insensitive), or no value.
    std::optional<std::string> header(std::string_view name) const;
    /// The body parsed as JSON; core::ValueError when it is not JSON, whose
    /// message quotes the body with its credentials masked.
    core::Json json() const;
    /// HttpStatusError "HTTP <status> for <method> <url>: <body>" when the
    /// status is 400 or more; returns *this otherwise. The error's body()
    /// is the body whole with its credentials masked; the message shows it
    /// escaped and cut to 1,000 bytes as core::text::excerpt shows it.
    const HttpResponse& raise_for_status() const;
};

struct HttpClientOptions {
    /// Limit for the whole exchange (connection, request, answer), and for
    /// the connection alone unless `connect_timeout` is set.
    std::chrono::milliseconds timeout{10'000};
    std::optional<std::chrono::milliseconds> connect_timeout;
    bool follow_redirects = true;
    /// More redirects than this is an HttpTransportError; -1: no limit.
    long max_redirects = 10;
    /// PEM file of the certificates to trust instead of the system bundle (a
    /// private CA, a test server's own certificate). Empty: the system
    /// bundle. Verification itself stays on either way.
    std::string ca_file;
    /// Larger bodies fail with HttpTransportError instead of filling memory.
    std::size_t max_body_bytes = 64u << 20;
    /// Headers sent with every request (before the request's own).
    Headers default_headers;
    /// Secrets that the client's requests stand for beyond their URL and
    /// headers (a key sent in a body, the key behind a session's token):
    /// masked as the request's own credentials are, in every message and in
    /// every response's `credentials`.
    std::vector<std::string> secrets;
    std::string user_agent = "velmora/0.1";
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const;

    /// Any method with an optional body. Returns the response whatever its
    /// status (see HttpResponse::raise_for_status); throws HttpTimeoutError
    /// or HttpTransportError when no response came, and core::ValueError for
    /// a header name or value that could smuggle a line break.
    HttpResponse request(std::string_view method, std::string_view url, const Headers& headers = {},
                         std::optional<std::string> body = std::nullopt) const;

    HttpResponse get(std::string_view url, const Headers& headers = {}) const;
    /// POST of `body` as JSON text (strict JSON: NaN or an infinity is a
    /// core::ValueError) with "Content-Type: application/json".
    HttpResponse post_json(std::string_view url, const core::Json& body, const Headers& headers = {}) const;
    /// GET, raise_for_status(), then the body as JSON.
    core::Json get_json(std::string_view url, const Headers& headers = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// `url` fit for logs and messages: user information is dropped, the
/// values of query parameters that look like credentials (token, key,
/// secret, password, signature, auth... in their names) become "***", and
/// control characters (a peer's Location may hold any) show as escapes.
std::string redact_url(std::string_view url);

/// Percent-encodes `text` as one path segment: every byte except ASCII
/// letters, digits, "-", ".", "_" and "~" is encoded, and so are the dots of
/// a segment made only of dots, so "a/b" or ".." can never leave the path.
std::string encode_path_segment(std::string_view text);

/// Percent-encodes a query value (everything but the unreserved characters).
std::string encode_query_value(std::string_view text);

}  // namespace velmora::net
