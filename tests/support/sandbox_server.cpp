/*
 * Runs an in-process HTTP and WebSocket server on its own io_context thread: a market stream that
 * random-walks prices per symbol, plus pluggable REST routes and WebSocket upgrade checks. Each
 * connection is a coroutine on the loop thread, and each WebSocket becomes a Peer whose writer
 * coroutine drains an outbox. The peer list is used only on that thread, so public methods that
 * reach peers post work to the io_context. Routes, counters, quotes, records and scripted faults
 * sit in Impl under one mutex, and a condition variable wakes the wait_* methods whenever they
 * change. Prices come from one seeded generator.
 */
#include "tests/support/sandbox_server.hpp"

#include "tests/support/self_signed.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/text.hpp"

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using core::Json;

using core::text::iequals;
using core::text::upper;

// Rounds to cents: 1.236 gives 1.24.
double round2(double x) { return std::round(x * 100.0) / 100.0; }

// Wall-clock milliseconds since the epoch, used for message timestamps and for aligning kline
// times.
std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- One market connection -----------------------------------------------------

// What the market needs of a connection, whatever its transport.
class Peer {
public:
    // The wake timer starts at the far future, so a wait on it lasts until send() or
    // request_close() cancels it.
    explicit Peer(asio::any_io_executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
    virtual ~Peer() = default;

    virtual asio::awaitable<std::string> read() = 0;
    virtual asio::awaitable<void> write(const std::string& text) = 0;
    virtual asio::awaitable<void> close_handshake() = 0;
    virtual void abort() noexcept = 0;

    /// Queues one text frame; the writer sends frames in order.
    void send(std::string text) {
        // Frames queued after the read loop has ended are dropped.
        if (closed) return;
        outbox.push_back(std::move(text));
        // Cancelling wakes a waiting writer; a writer busy with a write still sends the new frame,
        // because it drains the outbox before it waits again.
        wake.cancel();
    }
    // The writer first sends what is left in the outbox, then the close frame carrying `reason`.
    void request_close(std::string reason = {}) {
        want_close = true;
        close_reason = std::move(reason);
        wake.cancel();
    }

    std::string path = "/ws/market";   // the WebSocket path it was opened on
    // Upper-cased and without repeats (see add_symbol); empty means the server's default symbols.
    std::vector<std::string> symbols;  // in the order asked for
    std::deque<std::string> outbox;
    asio::steady_timer wake;
    // Set once the read loop ends; it stops the writer and any further sends.
    bool closed = false;
    bool want_close = false;
    std::string close_reason;  // sent with the close frame

    // Upper-cases first, then skips empty names and repeats, so "infy" after "INFY" adds nothing.
    void add_symbol(const std::string& raw) {
        const std::string sym = upper(raw);
        if (!sym.empty() && std::find(symbols.begin(), symbols.end(), sym) == symbols.end()) symbols.push_back(sym);
    }
};

// Binds the Peer interface to one stream type, plain TCP or TLS, under the WebSocket it wraps.
template <class Stream>
class PeerOver final : public Peer {
public:
    PeerOver(asio::any_io_executor ex, Stream stream) : Peer(ex), ws(std::move(stream)) {}

    asio::awaitable<std::string> read() override {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, use_awaitable);
        co_return beast::buffers_to_string(buffer.data());
    }
    asio::awaitable<void> write(const std::string& text) override {
        // Every frame goes out as text.
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), use_awaitable);
    }
    asio::awaitable<void> close_handshake() override {
        // The close code is always going_away; the reason is whatever request_close stored.
        co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, close_reason), use_awaitable);
    }
    // Shuts the TCP socket beneath any TLS layer without a close frame; errors are ignored because
    // the socket may already be closed.
    void abort() noexcept override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    websocket::stream<Stream> ws;
};

struct Route {
    std::string method;
    std::string pattern;
    SandboxRoute handler;
};

// Only peers on /ws/market take part in rounds and broadcast(); peers on other paths receive only
// push().
bool is_market(const Peer& peer) { return peer.path == "/ws/market"; }

// Random-walk state of one symbol.
struct Quote {
    // open keeps the first price, so change and change_percent measure from it.
    double open = 0;
    double last = 0;
    double high = 0;
    double low = 0;
    std::int64_t volume = 0;
    std::int64_t trades = 0;
};

}  // namespace

// Case-insensitive and first match wins; an absent header and an empty one both give "".
std::string SandboxRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return {};
}

// State of one server. Members from `mutex` down are read and written only under it; peers and
// round are used only on the loop thread.
struct SandboxServer::Impl {
    SandboxOptions options;
    std::filesystem::path dir;
    std::filesystem::path ca_file;
    std::optional<asio::ssl::context> ssl;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer ticker{ioc};
    unsigned short port = 0;
    std::thread thread;

    // Loop thread only.
    std::vector<std::shared_ptr<Peer>> peers;
    // Count of market rounds so far; the *_every options are tested against it.
    std::uint64_t round = 0;

    // Shared with other threads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::map<std::string, SandboxUpgradeCheck> ws_routes;
    std::map<std::string, std::size_t> accepted_by_path;
    std::map<std::string, std::size_t> open_by_path;
    std::map<std::string, Quote> quotes;
    std::map<std::string, SymbolFault> symbol_faults;
    // When set, this answers every HTTP request and refuses every WebSocket upgrade.
    std::optional<SandboxAnswer> every_answer;
    std::mt19937_64 rng;
    // Upgrades still to refuse with refusal_status, counted down per refusal.
    int refusals = 0;
    unsigned refusal_status = 503;
    bool stalled = false;
    std::size_t accepted_count = 0;
    std::size_t refused_count = 0;
    std::size_t open_count = 0;
    // Raw targets of upgrade requests, query included, in arrival order.
    std::vector<std::string> targets;
    std::vector<std::string> frames;
    // One "METHOD target" entry per HTTP request that reached routing.
    std::vector<std::string> http_seen;

    // ---- Prices (under `mutex`) ----------------------------------------------

    Quote& quote_locked(const std::string& sym) {
        // Quotes are created on first use, whether by a round, a REST read or price().
        auto it = quotes.find(sym);
        if (it != quotes.end()) return it->second;
        // A start price from the name, so a symbol keeps its level across runs.
        std::uint64_t h = 1469598103934665603ull;
        // A 64-bit hash of the name's bytes, folded in one byte at a time.
        for (char c : sym) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        // h % 48000 lies in 0..47999, so the start price lies between 20.00 and 499.99.
        const double start = round2(20.0 + static_cast<double>(h % 48000) / 100.0);
        Quote q{start, start, start, start, 0, 0};
        return quotes.emplace(sym, q).first->second;
    }

    void step_locked(const std::string& sym) {
        Quote& q = quote_locked(sym);
        // Each step multiplies by 1 plus a normal draw with deviation 0.002: a draw of 0.001 takes
        // 100.00 to 100.10.
        std::normal_distribution<double> move(0.0, 0.002);
        std::uniform_int_distribution<int> size(1, 50);
        // The price never falls below 0.01.
        q.last = std::max(0.01, round2(q.last * (1.0 + move(rng))));
        q.high = std::max(q.high, q.last);
        q.low = std::min(q.low, q.last);
        // Volume grows by 100 to 5,000 per step, trades by one.
        q.volume += 100 * size(rng);
        q.trades += 1;
    }

    Json tick_json_locked(const std::string& sym) {
        Quote& q = quote_locked(sym);
        // Bid and ask sit 0.05% either side of last: 100.00 gives 99.95 and 100.05.
        const double bid = round2(q.last * 0.9995);
        const double ask = round2(q.last * 1.0005);
        Json t = Json::object();
        t["symbol"] = sym;
        t["last"] = q.last;
        t["change"] = round2(q.last - q.open);
        // A non-positive open gives 0 instead of a division by it.
        t["change_percent"] = q.open > 0 ? round2((q.last - q.open) / q.open * 100.0) : 0.0;
        t["volume"] = q.volume;
        t["trades"] = q.trades;
        t["high"] = q.high;
        t["low"] = q.low;
        t["bid"] = bid;
        t["ask"] = ask;
        t["bid_volume"] = 500;
        t["ask_volume"] = 700;
        t["market_state"] = "OPEN";
        return t;
    }

    // ---- The market round (loop thread) ----------------------------------------

    std::vector<std::string> symbols_of(const Peer& peer) const {
        // A connection that named no symbols follows options.default_symbols.
        return peer.symbols.empty() ? options.default_symbols : peer.symbols;
    }

    // every ≤ 0 turns a message kind off; every = 3 fires on rounds 3, 6, 9 and so on.
    static bool due(std::uint64_t round, int every) { return every > 0 && round % static_cast<unsigned>(every) == 0; }

    // Steps each wanted symbol exactly once per round, however many peers want it, then sends each
    // market peer its own ticks and whichever periodic messages fall due.
    void run_round() {
        ++round;
        std::set<std::string> all;
        // Built without the lock: peers and their symbols are loop-thread only.
        for (const auto& p : peers)
            if (is_market(*p))
                for (const auto& s : symbols_of(*p)) all.insert(s);
        std::map<std::string, Json> ticks;
        {
            // Stepping and tick building share rng and quotes with REST handlers and price(),
            // hence the lock; the sends happen after it is released.
            std::scoped_lock lock(mutex);
            for (const auto& s : all) {
                step_locked(s);
                ticks.emplace(s, tick_json_locked(s));
            }
        }
        for (const auto& p : peers) {
            if (!is_market(*p)) continue;
            const auto syms = symbols_of(*p);
            Json msg = {{"type", "market_ticks"}, {"ticks", Json::object()}};
            // Every symbol here is in `ticks`, because `all` was built from the same lists.
            for (const auto& s : syms) msg["ticks"][s] = ticks[s];
            p->send(msg.dump());
            // The price, bid and ask maps are built only when prices or hb is due, and shared by
            // both.
            if (due(round, options.prices_every) || due(round, options.hb_every)) {
                Json prices = Json::object(), bids = Json::object(), asks = Json::object();
                for (const auto& s : syms) {
                    prices[s] = ticks[s]["last"];
                    bids[s] = ticks[s]["bid"];
                    asks[s] = ticks[s]["ask"];
                }
                if (due(round, options.prices_every))
                    p->send(Json{{"type", "market_prices"}, {"prices", prices}, {"bid", bids}, {"ask", asks}}.dump());
                if (due(round, options.hb_every))
                    p->send(Json{{"type", "hb"}, {"prices", prices}, {"timestamp", now_millis()}}.dump());
            }
            if (due(round, options.kline_every)) {
                for (const auto& s : syms) {
                    const Json& t = ticks[s];
                    // The kline is a snapshot of the tick: open and close both equal last, while
                    // high and low are the quote's running extremes.
                    Json bar = {{"symbol", s},       {"open", t["last"]},     {"high", t["high"]},
                                {"low", t["low"]},   {"close", t["last"]},    {"volume", t["volume"]},
                                {"timestamp", now_millis()}, {"interval", "1m"}};
                    p->send(Json{{"type", "kline"}, {"symbol", s}, {"kline", bar}}.dump());
                }
            }
            if (due(round, options.ping_every)) p->send(Json{{"type", "ping"}, {"timestamp", now_millis()}}.dump());
        }
    }

    // Locked because set_stalled runs on test threads.
    bool is_stalled() const {
        std::scoped_lock lock(mutex);
        return stalled;
    }

    // Runs only when tick_interval is positive. While stalled the timer keeps firing but no round
    // runs, so no ticks, klines or pings go out.
    asio::awaitable<void> tick_loop() {
        for (;;) {
            ticker.expires_after(options.tick_interval);
            co_await ticker.async_wait(use_awaitable);
            if (!is_stalled()) run_round();
        }
    }

    // A text frame from a client: pongs are only recorded, "subscribe"
    // widens the connection's symbols, anything else gets an "error".
    void on_client_frame(Peer& peer, const std::string& text) {
        {
            // The frame is recorded and waiters woken before the stall check, so received() counts
            // frames even while the server stays silent.
            std::scoped_lock lock(mutex);
            frames.push_back(text);
        }
        changed.notify_all();
        if (is_stalled()) return;
        // Parses without throwing; a bad frame becomes a discarded value, which fails is_object()
        // below.
        Json msg = Json::parse(text, nullptr, false);
        if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
            peer.send(Json{{"type", "error"}, {"message", "expected a JSON object with a \"type\""}}.dump());
            return;
        }
        const std::string type = msg["type"];
        if (type == "pong") return;
        if (type == "subscribe") {
            Json request_id = msg.contains("requestId") ? msg["requestId"] : Json();
            auto it = msg.find("symbols");
            if (it == msg.end() || !it->is_array()) {
                peer.send(Json{{"type", "subscribeResponse"}, {"requestId", request_id}, {"status", "error"},
                               {"message", "\"symbols\" must be a list"}}
                              .dump());
                return;
            }
            // The key lists the symbols as sent, upper-cased, repeats included: ["infy", "tcs"]
            // gives "market:INFY:TCS".
            std::string key = "market";
            for (const auto& s : *it) {
                // Non-string entries are skipped silently and the reply still reports success.
                if (!s.is_string()) continue;
                peer.add_symbol(s.get<std::string>());
                key += ":" + upper(s.get<std::string>());
            }
            peer.send(Json{{"type", "subscribeResponse"}, {"requestId", request_id}, {"status", "success"},
                           {"subscriptionKey", key}}
                          .dump());
            return;
        }
        peer.send(Json{{"type", "error"}, {"message", "unknown message type: " + type}}.dump());
    }

    // ---- Connections (loop thread) -------------------------------------------------

    static asio::awaitable<void> writer(std::shared_ptr<Peer> peer) {
        // One writer per peer sends the outbox in order and then sleeps on `wake`. On any write or
        // close error it aborts the socket, which also ends the read loop in serve_market.
        try {
            for (;;) {
                while (!peer->outbox.empty() && !peer->closed) {
                    std::string text = std::move(peer->outbox.front());
                    peer->outbox.pop_front();
                    co_await peer->write(text);
                }
                // closed takes precedence over want_close: once the reader has ended, no close
                // frame is attempted.
                if (peer->closed) co_return;
                if (peer->want_close) {
                    co_await peer->close_handshake();
                    co_return;
                }
                boost::system::error_code ec;
                peer->wake.expires_at(asio::steady_timer::time_point::max());
                // redirect_error turns the cancellation from send() or request_close() into an
                // error code, so waking never throws.
                co_await peer->wake.async_wait(asio::redirect_error(use_awaitable, ec));
            }
        } catch (const std::exception&) {
            peer->abort();
        }
    }

    template <class Stream>
    asio::awaitable<void> serve_market(Stream stream, http::request<http::string_body> req, std::string path) {
        // The peer is made before the handshake, so its wake timer uses the stream's executor.
        auto ex = stream.get_executor();
        auto peer = std::make_shared<PeerOver<Stream>>(ex, std::move(stream));
        peer->path = path;
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(5);  // also bounds a close nobody answers
        // No idle timeout and no pings from this side, so a silent client stays connected until a
        // test drops it.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        peer->ws.set_option(timeouts);
        peer->ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "velmora-sandbox"); }));
        // The upgrade request that serve() already read is handed over, so the handshake answers
        // it directly.
        co_await peer->ws.async_accept(req, use_awaitable);
        if (auto url = boost::urls::parse_origin_form(req.target()); url) {
            for (auto param : url->params()) {
                if (param.key != "symbols") continue;
                std::string list = param.value;
                std::size_t start = 0;
                // <= also takes the piece after the last comma: "infy,tcs" gives INFY and TCS, and
                // empty pieces from ",," are dropped by add_symbol.
                while (start <= list.size()) {
                    const std::size_t comma = std::min(list.find(',', start), list.size());
                    peer->add_symbol(list.substr(start, comma - start));
                    start = comma + 1;
                }
            }
        }
        // Added only after the handshake, so rounds and broadcasts never reach a half-open
        // connection.
        peers.push_back(peer);
        {
            std::scoped_lock lock(mutex);
            ++accepted_count;
            ++open_count;
            ++accepted_by_path[path];
            ++open_by_path[path];
        }
        changed.notify_all();
        // The writer runs as a separate detached coroutine on the same executor while this one
        // keeps reading.
        asio::awaitable<void> writing = writer(peer);
        asio::co_spawn(ex, std::move(writing), asio::detached);
        // Reads until the client closes or the socket fails; any error just ends the loop.
        try {
            for (;;) {
                std::string text = co_await peer->read();
                on_client_frame(*peer, text);
            }
        } catch (const std::exception&) {
        }
        // Marks the peer closed and wakes the writer so it returns; the shared_ptr the writer
        // holds keeps the peer alive until then.
        peer->closed = true;
        peer->wake.cancel();
        peers.erase(std::remove(peers.begin(), peers.end(), peer), peers.end());
        {
            std::scoped_lock lock(mutex);
            --open_count;
            --open_by_path[path];
        }
        changed.notify_all();
    }

    // Converts a Beast request into a SandboxRequest, picks a route under the lock and runs the
    // handler outside it, so a handler may call server methods that lock.
    SandboxAnswer answer_http(const http::request<http::string_body>& req) {
        SandboxRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
        request.body = req.body();
        auto url = boost::urls::parse_origin_form(req.target());
        // A target not in origin form gets 400 before routing, and is not recorded in http_seen.
        if (!url) return {400, R"({"error": "bad request target"})"};
        request.path = std::string(url->path());
        for (auto param : url->params()) request.query[std::string(param.key)] = std::string(param.value);

        SandboxRoute handler;
        std::string prefix;  // of the chosen "/*" route; empty for an exact one
        // Length of the best prefix so far; an exact match sets it to npos so no prefix route can
        // replace it afterwards.
        std::size_t best = 0;
        std::optional<SandboxAnswer> scripted;
        {
            std::scoped_lock lock(mutex);
            http_seen.push_back(request.method + " " + request.target);
            scripted = every_answer;
            for (const auto& r : routes) {
                if (r.method != request.method) continue;
                if (r.pattern.ends_with("/*")) {
                    const std::string p = r.pattern.substr(0, r.pattern.size() - 1);
                    if (request.path.starts_with(p) && p.size() > best) {
                        best = p.size();
                        prefix = p;
                        handler = r.handler;
                    }
                } else if (r.pattern == request.path) {
                    best = std::string::npos;
                    prefix.clear();
                    handler = r.handler;
                }
            }
        }
        changed.notify_all();
        // A scripted answer overrides every route, matched or not.
        if (scripted) return std::move(*scripted);
        if (!handler) return {404, Json{{"error", "no route for " + request.method + " " + request.path}}.dump()};
        if (!prefix.empty()) {
            const std::string rest = request.path.substr(prefix.size());
            std::size_t start = 0;
            // Splits the rest on slashes and skips empty pieces: "b1//state/" after "/bots/" gives
            // ["b1", "state"].
            while (start < rest.size()) {
                const std::size_t slash = std::min(rest.find('/', start), rest.size());
                if (slash > start) request.rest.push_back(rest.substr(start, slash - start));
                start = slash + 1;
            }
        }
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return {500, Json{{"error", std::string("sandbox handler failed: ") + e.what()}}.dump()};
        }
    }

    // Serves HTTP requests on one connection until it upgrades to a
    // WebSocket or closes.
    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        // The buffer lives across requests because it may already hold bytes of the next pipelined
        // request.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, use_awaitable);
            if (websocket::is_upgrade(req)) {
                const std::string target(req.target());
                // WebSocket routes match on the path without the query.
                const std::string path = target.substr(0, target.find('?'));
                unsigned refuse_with = 0;
                SandboxUpgradeCheck check;
                SandboxAnswer refusal{0, Json{{"error", "upgrade refused"}}.dump()};
                {
                    std::scoped_lock lock(mutex);
                    targets.push_back(target);
                    const auto route = ws_routes.find(path);
                    // Decision order: a scripted every_answer first, then 404 for a path without a
                    // route (not counted as refused), then the refuse_next count, then the route's
                    // own check; /ws/market needs no route.
                    if (every_answer) {
                        ++refused_count;
                        refusal = *every_answer;
                        refuse_with = refusal.status;
                    } else if (path != "/ws/market" && route == ws_routes.end()) {
                        refuse_with = 404;
                    } else if (refusals > 0) {
                        --refusals;
                        ++refused_count;
                        refuse_with = refusal_status;
                    } else if (route != ws_routes.end()) {
                        check = route->second;
                    }
                }
                if (refuse_with == 0 && check) {
                    SandboxRequest request;
                    request.method = "GET";
                    request.target = target;
                    request.path = path;
                    for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
                    if (auto url = boost::urls::parse_origin_form(req.target()); url)
                        for (auto param : url->params())
                            request.query[std::string(param.key)] = std::string(param.value);
                    // The check runs outside the server lock; a non-zero result refuses with that
                    // status and counts as refused.
                    refuse_with = check(request);
                    if (refuse_with != 0) {
                        std::scoped_lock lock(mutex);
                        ++refused_count;
                    }
                }
                changed.notify_all();
                if (refuse_with == 0) {
                    // Once accepted, the stream moves into the WebSocket session and this
                    // connection serves no more HTTP.
                    asio::awaitable<void> market = serve_market(std::move(stream), std::move(req), path);
                    co_await std::move(market);
                    co_return;
                }
                // A refused upgrade closes the connection after the answer.
                http::response<http::string_body> res{static_cast<http::status>(refuse_with), req.version()};
                res.set(http::field::server, "velmora-sandbox");
                res.set(http::field::content_type, refusal.content_type);
                res.body() = std::move(refusal.body);
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, use_awaitable);
                co_return;
            }
            SandboxAnswer answer = answer_http(req);
            // hang_up sends nothing: returning destroys the stream and with it the socket.
            if (answer.hang_up) co_return;  // the stream closes the connection
            http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
            res.set(http::field::server, "velmora-sandbox");
            res.set(http::field::content_type, answer.content_type);
            // The connection stays open only while the client asks for keep-alive.
            res.keep_alive(req.keep_alive());
            res.body() = std::move(answer.body);
            res.prepare_payload();
            co_await http::async_write(stream, res, use_awaitable);
            if (!res.keep_alive()) co_return;
        }
    }

    // For each accepted socket: the TLS handshake first when TLS is on, then HTTP serving; any
    // error, a failed handshake included, just ends this connection.
    asio::awaitable<void> session(tcp::socket socket) {
        try {
            if (ssl) {
                beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *ssl);
                co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
                asio::awaitable<void> served = serve(std::move(stream));
                co_await std::move(served);
            } else {
                beast::tcp_stream stream(std::move(socket));
                asio::awaitable<void> served = serve(std::move(stream));
                co_await std::move(served);
            }
        } catch (const std::exception&) {
            // The client went away or refused the certificate.
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Each connection runs as its own detached coroutine, so a slow client never delays
            // accepting the next.
            tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
            asio::awaitable<void> task = session(std::move(socket));
            asio::co_spawn(ioc, std::move(task), asio::detached);
        }
    }

    // ---- Default REST routes -------------------------------------------------------

    // The scripted answer for a symbol's REST read, if any.
    std::optional<SandboxAnswer> symbol_fault(const std::string& sym) {
        // SymbolFault::none acts like no entry, unknown answers 404, and hang_up closes the
        // connection without an answer.
        std::scoped_lock lock(mutex);
        const auto it = symbol_faults.find(sym);
        if (it == symbol_faults.end()) return std::nullopt;
        switch (it->second) {
            case SymbolFault::none: return std::nullopt;
            case SymbolFault::unknown: return SandboxAnswer{404, Json{{"error", "unknown symbol: " + sym}}.dump()};
            case SymbolFault::hang_up: return SandboxAnswer{.hang_up = true};
        }
        // Reached only for a value outside the enumerators.
        return std::nullopt;
    }

    SandboxAnswer fundamentals(const SandboxRequest& req) {
        // Expects exactly one segment after "/fundamentals/".
        if (req.rest.size() != 1) return {404, R"({"error": "expected /fundamentals/<SYMBOL>"})"};
        const std::string sym = upper(req.rest[0]);
        if (auto fault = symbol_fault(sym)) return *fault;
        Json data;
        {
            // Reads the current quote without stepping it, creating it at its start price if
            // unseen.
            std::scoped_lock lock(mutex);
            Json t = tick_json_locked(sym);
            data = {{"symbol", sym},
                    {"price", t["last"]},
                    {"change", t["change"]},
                    {"changePercent", t["change_percent"]},
                    {"change_percent", t["change_percent"]},
                    {"volume", t["volume"]},
                    {"high", t["high"]},
                    {"low", t["low"]},
                    {"bid", t["bid"]},
                    {"ask", t["ask"]},
                    {"market_state", "OPEN"},
                    {"last_updated", core::now_utc().to_exchange().iso()}};
        }
        return {200, Json{{"data", data}}.dump()};
    }

    SandboxAnswer klines(const SandboxRequest& req) {
        // One or two segments: the symbol, then an optional interval that defaults to "1d".
        if (req.rest.empty() || req.rest.size() > 2)
            return {404, R"({"error": "expected /klines/<SYMBOL>/<interval>"})"};
        const std::string sym = upper(req.rest[0]);
        if (auto fault = symbol_fault(sym)) return *fault;
        const std::string interval = req.rest.size() == 2 ? req.rest[1] : "1d";
        static const std::map<std::string, std::int64_t> step_ms = {
            {"1m", 60'000}, {"5m", 300'000}, {"15m", 900'000}, {"1h", 3'600'000}, {"1d", 86'400'000}};
        auto step = step_ms.find(interval);
        if (step == step_ms.end()) return {400, Json{{"error", "unknown interval: " + interval}}.dump()};
        int limit = 1;
        if (auto it = req.query.find("limit"); it != req.query.end()) {
            try {
                // stoi reads a leading number, so "12x" gives 12; text with no leading number
                // gives 400.
                limit = std::stoi(it->second);
            } catch (const std::exception&) {
                return {400, R"({"error": "limit must be a whole number"})"};
            }
        }
        // Clamped, so limit=0 gives one bar and limit=5000 gives 1000.
        limit = std::clamp(limit, 1, 1000);
        Json bars = Json::array();
        // Held to the end because the bar walk draws from the shared rng.
        std::scoped_lock lock(mutex);
        Quote& q = quote_locked(sym);
        // Walk backwards from the current price, so the newest close is the
        // price the stream and /fundamentals show.
        std::normal_distribution<double> move(0.0, 0.01);
        double close = q.last;
        // Rounded down to the interval start: with 1m bars, 125,000 ms becomes 120,000.
        const std::int64_t newest = now_millis() / step->second * step->second;
        std::vector<Json> newest_first;
        for (int i = 0; i < limit; ++i) {
            // Each open is a random step of about 1% from its close and becomes the close of the
            // bar before, so the bars join up.
            const double open = std::max(0.01, round2(close * (1.0 - move(rng))));
            // Timestamps step back one interval per bar; volume is 1,000 for the newest bar, 2,000
            // for the one before, and so on.
            newest_first.push_back({{"timestamp", newest - i * step->second},
                                    {"open", open},
                                    {"high", std::max(open, close)},
                                    {"low", std::min(open, close)},
                                    {"close", close},
                                    {"volume", 1000 * (i + 1)}});
            close = open;
        }
        // Reversed so the answer runs oldest first and ends on the current price.
        for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) bars.push_back(*it);
        return {200, Json{{"data", bars}}.dump()};
    }
};

// All setup (options, seed, TLS context, default routes, listening socket) finishes before the
// loop thread starts running the coroutines.
SandboxServer::SandboxServer(SandboxOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.options = std::move(options);
    // Seeding from options.seed repeats the price walk for the same seed and the same order of
    // rounds and REST reads.
    impl.rng.seed(impl.options.seed);
    if (impl.options.tls) {
        const Pem pem = make_self_signed(impl.options.cert_hosts, "velmora sandbox");
        // The directory name joins the process id and this object's address, so servers in
        // parallel processes, or alive together in one process, never share a file.
        impl.dir = std::filesystem::temp_directory_path() /
                   ("velmora-sandbox-" + std::to_string(::getpid()) + "-" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(impl.dir);
        impl.ca_file = impl.dir / "sandbox-cert.pem";
        // The certificate is written out so clients can trust it through ca_file(); the key stays
        // in memory.
        std::FILE* f = std::fopen(impl.ca_file.c_str(), "wb");
        if (!f) throw std::runtime_error("cannot write the sandbox certificate");
        std::fwrite(pem.certificate.data(), 1, pem.certificate.size(), f);
        std::fclose(f);
        impl.ssl.emplace(asio::ssl::context::tls_server);
        impl.ssl->use_certificate_chain(asio::buffer(pem.certificate));
        impl.ssl->use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    }
    route("GET", "/health", [](const SandboxRequest&) { return SandboxAnswer{200, R"({"status": "ok"})"}; });
    // These lambdas hold a reference to Impl, which impl_ owns for the server's whole life.
    route("GET", "/fundamentals/*", [&impl](const SandboxRequest& r) { return impl.fundamentals(r); });
    route("GET", "/klines/*", [&impl](const SandboxRequest& r) { return impl.klines(r); });

    // Port 0 in the options lets the system choose; the real port is read back below.
    const tcp::endpoint endpoint(asio::ip::make_address(impl.options.host), impl.options.port);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(asio::socket_base::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);
    // With a zero tick interval no rounds run on their own; tests drive them with push_round().
    if (impl.options.tick_interval.count() > 0) asio::co_spawn(impl.ioc, impl.tick_loop(), asio::detached);
    // From here on, peers and round belong to this thread.
    impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

SandboxServer::~SandboxServer() {
    // Stops the loop and joins before Impl is freed, so no handler runs against freed state; the
    // certificate directory is then removed, ignoring errors.
    impl_->ioc.stop();
    impl_->thread.join();
    if (!impl_->dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(impl_->dir, ignored);
    }
}

unsigned short SandboxServer::port() const { return impl_->port; }

// The scheme follows whether TLS is on.
std::string SandboxServer::http_url(std::string_view path) const {
    return std::string(impl_->ssl ? "https://" : "http://") + impl_->options.host + ":" + std::to_string(impl_->port) +
           std::string(path);
}

std::string SandboxServer::ws_url(std::string_view path) const { return ws_url_for_host(impl_->options.host, path); }

// Lets a test reach the same port under another host name, e.g. one listed in cert_hosts.
std::string SandboxServer::ws_url_for_host(std::string_view host, std::string_view path) const {
    return std::string(impl_->ssl ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->port) +
           std::string(path);
}

const std::filesystem::path& SandboxServer::ca_file() const { return impl_->ca_file; }

// The same method and pattern replaces the handler in place; otherwise the route is appended. It
// takes the lock, so it may be called while the server runs.
void SandboxServer::route(std::string method, std::string pattern, SandboxRoute handler) {
    std::scoped_lock lock(impl_->mutex);
    for (auto& r : impl_->routes) {
        if (r.method == method && r.pattern == pattern) {
            r.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

double SandboxServer::price(std::string_view symbol) const {
    std::scoped_lock lock(impl_->mutex);
    // Reading a price creates the quote if needed but never steps it.
    return impl_->quote_locked(upper(std::string(symbol))).last;
}

void SandboxServer::push_round() {
    // Posted because run_round touches peers, which only the loop thread may use.
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->run_round(); });
}

// Sends the same text to market peers only.
void SandboxServer::broadcast(std::string text) {
    asio::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)] {
        for (const auto& p : impl->peers)
            if (is_market(*p)) p->send(text);
    });
}

void SandboxServer::websocket_route(std::string path, SandboxUpgradeCheck check) {
    std::scoped_lock lock(impl_->mutex);
    impl_->ws_routes[std::move(path)] = std::move(check);
}

// Matches the exact WebSocket path, market or not, so the account-update stream is reached this
// way.
void SandboxServer::push(std::string path, std::string text) {
    asio::post(impl_->ioc, [impl = impl_.get(), path = std::move(path), text = std::move(text)] {
        for (const auto& p : impl->peers)
            if (p->path == path) p->send(text);
    });
}

std::size_t SandboxServer::accepted_on(std::string_view path) const {
    std::scoped_lock lock(impl_->mutex);
    const auto it = impl_->accepted_by_path.find(std::string(path));
    return it == impl_->accepted_by_path.end() ? 0 : it->second;
}

std::size_t SandboxServer::open_on(std::string_view path) const {
    std::scoped_lock lock(impl_->mutex);
    const auto it = impl_->open_by_path.find(std::string(path));
    return it == impl_->open_by_path.end() ? 0 : it->second;
}

// Waits for exactly n open connections, so it also serves to wait for closes; false on timeout.
bool SandboxServer::wait_open_on(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    const std::string key(path);
    return impl_->changed.wait_for(lock, limit, [&] {
        const auto it = impl_->open_by_path.find(key);
        return (it == impl_->open_by_path.end() ? 0 : it->second) == n;
    });
}

// At least n, since accepted counts only grow.
bool SandboxServer::wait_accepted_on(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    const std::string key(path);
    return impl_->changed.wait_for(lock, limit, [&] {
        const auto it = impl_->accepted_by_path.find(key);
        return (it == impl_->accepted_by_path.end() ? 0 : it->second) >= n;
    });
}

void SandboxServer::drop_connections_on(std::string path, std::string reason) {
    asio::post(impl_->ioc, [impl = impl_.get(), path = std::move(path), reason = std::move(reason)] {
        for (const auto& p : impl->peers)
            if (p->path == path) p->request_close(reason);
    });
}

// Replaces any count left from before; the one status applies to all of them.
void SandboxServer::refuse_next(int count, unsigned status) {
    std::scoped_lock lock(impl_->mutex);
    impl_->refusals = count;
    impl_->refusal_status = status;
}

// Each peer sends its pending frames, then a close frame with an empty reason.
void SandboxServer::drop_connections() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        for (const auto& p : impl->peers) p->request_close();
    });
}

// Abrupt: sockets are shut without close frames, which ends each peer's read loop.
void SandboxServer::cut_connections() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        for (const auto& p : impl->peers) p->abort();
    });
}

// Stalling silences rounds and replies to client frames, but connections are still accepted and
// frames still recorded.
void SandboxServer::set_stalled(bool stalled) {
    std::scoped_lock lock(impl_->mutex);
    impl_->stalled = stalled;
}

void SandboxServer::set_symbol_fault(std::string_view symbol, SymbolFault fault) {
    std::scoped_lock lock(impl_->mutex);
    impl_->symbol_faults[upper(std::string(symbol))] = fault;
}

// std::nullopt turns the scripted answer off.
void SandboxServer::answer_every_request(std::optional<SandboxAnswer> answer) {
    std::scoped_lock lock(impl_->mutex);
    impl_->every_answer = std::move(answer);
}

std::size_t SandboxServer::accepted() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->accepted_count;
}

std::size_t SandboxServer::refused() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->refused_count;
}

std::size_t SandboxServer::open_connections() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->open_count;
}

std::vector<std::string> SandboxServer::upgrade_targets() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->targets;
}

std::vector<std::string> SandboxServer::received() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->frames;
}

std::vector<std::string> SandboxServer::http_requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->http_seen;
}

// Waits at most `limit` for the count to reach n; false on timeout.
bool SandboxServer::wait_accepted(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->accepted_count >= n; });
}

bool SandboxServer::wait_refused(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->refused_count >= n; });
}

// Exactly n, like wait_open_on, so it can wait for connections to close.
bool SandboxServer::wait_open(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->open_count == n; });
}

bool SandboxServer::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->frames.size() >= n; });
}

}  // namespace velmora::testing
