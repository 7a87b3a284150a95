#pragma once
// The sandbox backend: a loopback HTTP and WebSocket server that speaks the
// trading backend's protocol as docs/backend-protocol.md writes it down, so
// that tests and users can run the live parts of Velmora with no backend.
//
//   SandboxServer sandbox({.tick_interval = 200ms});
//   PSXTickwire client({.ws_url = sandbox.ws_url()});
//
// What it serves:
//   * WebSocket "/ws/market": random-walk market data for the symbols a
//     connection asks for ("symbols" query parameter or "subscribe"
//     messages; the default list otherwise): "market_ticks" every round,
//     "market_prices", "hb", "kline" and "ping" every few rounds, answers to
//     "subscribe" ("subscribeResponse") and to bad requests ("error").
//   * REST "/fundamentals/<SYMBOL>" and "/klines/<SYMBOL>/<interval>" with
//     the same prices, and "/health".
//   * Further HTTP endpoints through route(): a route table that later
//     endpoints (telemetry, account, orders) are added to.
//
// Scripting for tests: refuse the next upgrades, drop or cut the open
// connections, stall the stream, push any frame (garbage included), make a
// symbol unknown to the REST reads or hang up on them, answer every request
// with one error page, and count
// connections and the frames clients sent. Waits block on a condition
// variable until the event happened (or a limit passed): never a fixed sleep.
//
// The server runs on its own thread; every member may be called from any
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

/// One HTTP request as a route sees it.
struct SandboxRequest {
    std::string method;
    std::string target;  ///< path and query, as sent
    std::string path;    ///< percent-decoded path
    std::map<std::string, std::string> query;  ///< decoded query parameters
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Path segments after the route's prefix ("/klines/*" and
    /// "/klines/OGDC/1d" give {"OGDC", "1d"}).
    std::vector<std::string> rest;

    /// The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

struct SandboxAnswer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    /// Close the connection without any answer (a backend that died
    /// mid-request); the other fields are ignored.
    bool hang_up = false;
};

/// How the REST reads ("/fundamentals", "/klines") answer for one symbol.
enum class SymbolFault {
    none,     ///< the usual answer
    unknown,  ///< 404, as for a symbol the service does not know
    hang_up,  ///< the connection is closed without an answer
};

using SandboxRoute = std::function<SandboxAnswer(const SandboxRequest&)>;

/// Decides a WebSocket upgrade: 0 accepts it, any other value refuses it
/// with that HTTP status.
using SandboxUpgradeCheck = std::function<unsigned(const SandboxRequest&)>;

struct SandboxOptions {
    /// Address to listen on; port 0 picks a free port.
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    /// Serve TLS with a fresh self-signed certificate for `cert_hosts`
    /// (host names, or "IP:127.0.0.1"), written to ca_file().
    bool tls = false;
    std::vector<std::string> cert_hosts = {"localhost", "IP:127.0.0.1"};
    /// Time between two rounds of market messages; zero: no automatic
    /// rounds (tests push rounds or frames themselves).
    std::chrono::milliseconds tick_interval{1000};
    /// Every how many rounds a "market_prices", "hb", "kline" and "ping"
    /// go out besides the "market_ticks" (0: never).
    int prices_every = 5;
    int hb_every = 7;
    int kline_every = 15;
    int ping_every = 10;
    /// Seed of the random walk: the same seed gives the same prices.
    std::uint64_t seed = 20240506;
    /// Streamed to a connection that names no symbols.
    std::vector<std::string> default_symbols = {"OGDC", "HBL", "UBL", "MCB", "PPL",
                                                "LUCK", "FFC", "EFERT", "PSO", "HUBC"};
};

class SandboxServer {
public:
    explicit SandboxServer(SandboxOptions options = {});
    ~SandboxServer();
    SandboxServer(const SandboxServer&) = delete;
    SandboxServer& operator=(const SandboxServer&) = delete;

    // ---- Where it is ----------------------------------------------------------

    unsigned short port() const;
    /// "http://127.0.0.1:<port><path>" (https with TLS).
    std::string http_url(std::string_view path = "") const;
    /// "ws://127.0.0.1:<port><path>" (wss with TLS).
    std::string ws_url(std::string_view path = "/ws/market") const;
    /// The WebSocket URL with another host name ("localhost" for TLS checks).
    std::string ws_url_for_host(std::string_view host, std::string_view path = "/ws/market") const;
    /// PEM file of the certificate (TLS only).
    const std::filesystem::path& ca_file() const;

    // ---- HTTP route table ---------------------------------------------------

    /// Answers `method` requests whose path is `pattern`, or, for a pattern
    /// ending in "/*", whose path starts with the part before the "*". An
    /// existing route with the same method and pattern is replaced; the
    /// longest matching pattern wins. Unrouted requests get 404.
    void route(std::string method, std::string pattern, SandboxRoute handler);

    // ---- Further WebSocket paths ----------------------------------------------

    /// Accepts WebSocket upgrades on `path` besides "/ws/market" when `check`
    /// says so. Connections there get no market messages: only what push()
    /// sends them. Frames they send are recorded as for the market.
    void websocket_route(std::string path, SandboxUpgradeCheck check);
    /// Sends `text` as one text frame to every open connection on `path`.
    void push(std::string path, std::string text);
    /// Upgrades accepted on `path`, and its connections open now.
    std::size_t accepted_on(std::string_view path) const;
    std::size_t open_on(std::string_view path) const;
    bool wait_open_on(std::string_view path, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_accepted_on(std::string_view path, std::size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Closes every open connection on `path` with a close frame, which
    /// carries `reason` (at most 123 bytes).
    void drop_connections_on(std::string path, std::string reason = {});

    // ---- The market ---------------------------------------------------------

    /// Current random-walk price of a symbol (a new symbol starts at a
    /// price derived from its name).
    double price(std::string_view symbol) const;
    /// Sends one round of generated messages now.
    void push_round();
    /// Sends `text` as one text frame to every open market connection, as
    /// it stands (garbage included).
    void broadcast(std::string text);

    // ---- Scripted faults ------------------------------------------------------

    /// Answers the next `count` WebSocket upgrades (on any path) with this HTTP status
    /// instead of accepting them.
    void refuse_next(int count, unsigned status = 503);
    /// Closes every open market connection with a close frame.
    void drop_connections();
    /// Drops every open market connection without a close frame.
    void cut_connections();
    /// While stalled nothing is sent: no rounds, no pings, no answers.
    void set_stalled(bool stalled);
    /// Scripts the REST reads of `symbol` (any letter case) until changed.
    void set_symbol_fault(std::string_view symbol, SymbolFault fault);
    /// While set, every HTTP request gets `answer` in place of what its route
    /// would say, WebSocket upgrades included (a backend behind a failing
    /// proxy: 500 or 502 with the proxy's page). No value: routes answer again.
    void answer_every_request(std::optional<SandboxAnswer> answer);

    // ---- What happened --------------------------------------------------------

    /// WebSocket upgrades accepted so far, and refused so far.
    std::size_t accepted() const;
    std::size_t refused() const;
    /// Market connections open now.
    std::size_t open_connections() const;
    /// Targets (path and query, as sent) of every upgrade request.
    std::vector<std::string> upgrade_targets() const;
    /// Text frames received from clients, in arrival order.
    std::vector<std::string> received() const;
    /// HTTP requests seen, as "METHOD target".
    std::vector<std::string> http_requests() const;

    /// Blocks until accepted() >= n (true) or the limit passed (false).
    bool wait_accepted(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Blocks until refused() >= n.
    bool wait_refused(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Blocks until open_connections() == n.
    bool wait_open(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Blocks until received().size() >= n.
    bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
