#pragma once
// Live ticks from the backend's market-data WebSocket ("/ws/market").
//
// PSXTickwire connects to the stream, turns every "market_ticks",
// "market_prices", "hb" and "kline" message into TickData records, keeps the
// newest record of each symbol in a cache and hands each new record to the
// registered tick callbacks (after it is in the cache, so a callback may read
// the cache). It answers the server's "ping" messages with a "pong"; it sends
// nothing else. Which symbols arrive is the server's choice: the subscribed
// set is local bookkeeping.
//
//   data::PSXTickwire client({.ws_url = "wss://backend.example/ws/market", .token = token});
//   client.register_tick_callback([](const data::TickData& t) { ... });
//   bool ok = co_await client.start({"OGDC", "HBL"});
//   ...
//   co_await client.stop();
//
// Guarantees:
//   * Network failures never raise: connect() and start() give false, and a
//     line is logged. A dropped connection is retried with exponential
//     back-off (1 s doubling up to max_reconnect_delay) until it is back or
//     stop() is called; every wait follows the context's clock, so tests run
//     them in virtual time.
//   * A price that is not above 0 is no price: such a tick is never cached
//     or delivered, and the symbol's previous tick stays.
//   * The token is sent percent-encoded as the "token" query parameter and
//     never appears in a log line: URLs are logged masked, and a line that
//     quotes a frame echoing it (an error that names the token) masks it in
//     the whole text before any cut.
//   * wss:// verifies the server's certificate and host name; plain ws:// is
//     accepted only for loopback hosts unless the settings allow insecure
//     backends.
//   * A broken message (not JSON, wrong kinds) is logged and skipped; ticks
//     of the same message handled before the fault stay. A number too large
//     for a double or a 64-bit integer is logged once per message and fails
//     the conversion of its member, as text holding no number would.
//
// Threads: start/stop/connect/disconnect run on one event loop (the receive
// task runs there too, and so do the callbacks). The synchronous operations
// (symbols, cache, registration, status) may be called from any thread and
// from inside a callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora/core/aio.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::net {
class WebSocketClient;
}

namespace velmora::data {

class TallyportService;

/// One live snapshot of one symbol. `timestamp` is the machine's local wall
/// time of the snapshot, naive (no offset). Field-wise equality.
struct TickData {
    std::string symbol;
    double price = 0.0;
    double change = 0.0;
    /// In percent: 1.25 means 1.25 %.
    double change_percent = 0.0;
    std::int64_t volume = 0;
    std::int64_t trades = 0;
    double high = 0.0;
    double low = 0.0;
    /// 0.0 when the source gives none.
    double bid = 0.0;
    double ask = 0.0;
    std::int64_t bid_volume = 0;
    std::int64_t ask_volume = 0;
    core::DateTime timestamp;
    /// "UNKNOWN" when the source gives none.
    std::string market_state = "UNKNOWN";

    bool operator==(const TickData& other) const;

    /// From the compact tick form {"tick": {"s": ..., "c": ..., "pch": ...}}
    /// (keys: s c ch pch v tr h l bp ap bv av t st; "pch" is a fraction and
    /// becomes percent; "t" is milliseconds since the epoch). An absent key
    /// takes its default; a present key whose value does not convert (null
    /// included) is a core::ValueError, and a `data` or "tick" that is not
    /// an object a core::TypeError. The symbol is kept as it comes.
    static TickData from_websocket(const core::Json& data);
};

/// The records the client shares: the cached one is the one callbacks get.
using TickPtr = std::shared_ptr<const TickData>;
using TickCallback = std::function<void(const TickData&)>;
using ConnectionCallback = std::function<void(bool connected)>;

/// Symbol and price pairs in the cache's order (first arrival first).
using PriceList = std::vector<std::pair<std::string, double>>;

/// The machine's local wall time of an instant, naive.
core::DateTime local_wall_time(const core::DateTime& instant);

struct TickwireOptions {
    /// The market endpoint. No value or empty: the settings' WebSocket base
    /// for paper trading followed by "/ws/market". Used as given otherwise.
    std::optional<std::string> ws_url;
    /// Backend token, added to the URL as "token" at each connect (trimmed;
    /// nothing is added when it is empty).
    std::optional<std::string> token;
    /// Kept for callers; the stream does not depend on it.
    std::string market_type = "REG";
    /// Retry after a dropped connection.
    bool auto_reconnect = true;
    /// Kept for callers (seconds); keep-alive is left to the server's pings.
    double heartbeat_interval = 30.0;
};

class PSXTickwire {
public:
    /// Seconds without a message after which a warning is logged (the
    /// connection stays open).
    static constexpr double kReceiveTimeoutSeconds = 60.0;

    explicit PSXTickwire(TickwireOptions options = {});
    ~PSXTickwire();
    PSXTickwire(const PSXTickwire&) = delete;
    PSXTickwire& operator=(const PSXTickwire&) = delete;

    // ---- Settings (read-only after construction) ---------------------------------

    const std::string& ws_url() const { return ws_url_; }
    const std::optional<std::string>& token() const { return token_; }
    const std::string& market_type() const { return market_type_; }
    bool auto_reconnect() const { return auto_reconnect_; }
    double heartbeat_interval() const { return heartbeat_interval_; }

    /// Wait before the next reconnection attempt, seconds; doubled after
    /// each attempt up to max_reconnect_delay, back to 1.0 on success. The
    /// owner may change both (on the loop's thread).
    double reconnect_delay = 1.0;
    double max_reconnect_delay = 60.0;

    // ---- Life cycle (on the event loop) ------------------------------------------

    /// Opens the connection (closing one that is open first). True when
    /// open; false, with a logged reason, otherwise.
    core::aio::Awaitable<bool> connect();
    /// Closes the connection (errors ignored), notifies the connection
    /// callbacks with false and logs "WebSocket disconnected".
    core::aio::Awaitable<void> disconnect();
    /// Replaces the subscribed set when `symbols` is not empty, connects and
    /// starts the receive task. False when already running or when the
    /// connection cannot be opened.
    core::aio::Awaitable<bool> start(std::vector<std::string> symbols = {});
    /// Ends the receive task (and any reconnection) and disconnects. Does
    /// nothing when not running.
    core::aio::Awaitable<void> stop();

    bool is_connected() const { return connected_.load(); }
    bool is_running() const { return running_.load(); }
    /// The current receive task (replaced at each reconnection; empty
    /// before the first start).
    core::aio::Task receive_task() const;

    /// Handles one received text frame: the receive loop calls it, and so
    /// may tests and benchmarks, one frame at a time (the parser is reused).
    /// Never throws except for cancellation.
    core::aio::Awaitable<void> handle_message(std::string message);
    /// The synchronous part of handle_message: every effect but the pong.
    /// Returns the timestamp to answer when the message is a ping.
    std::optional<std::int64_t> process_message(std::string_view message);

    // ---- Symbols, cache and callbacks (any thread) ---------------------------------

    void add_symbol(std::string_view symbol);
    void remove_symbol(std::string_view symbol);
    /// Upper-case symbols, sorted.
    std::set<std::string> subscribed_symbols() const;
    /// Subscription keys the server confirmed, in arrival order (null for a
    /// confirmation without a key).
    std::vector<std::optional<std::string>> subscription_keys() const;

    /// The cached tick, else one read from the live market-data service
    /// (and cached), else null.
    TickPtr get_tick(std::string_view symbol);
    std::optional<double> get_price(std::string_view symbol);
    PriceList get_cached_prices() const;

    void register_tick_callback(TickCallback callback);
    void register_connection_callback(ConnectionCallback callback);

private:
    core::aio::Awaitable<void> receive_loop();
    core::aio::Awaitable<void> send_pong(std::int64_t timestamp);
    void notify_connection(bool connected);
    void publish(TickPtr tick);
    void drop_connection_now();
    std::string connect_url() const;
    /// Text of a frame as a line quotes it: the token masked in the whole
    /// of it, then escaped and cut (core::text::excerpt).
    std::string shown(std::string_view text) const;

    struct Parser;

    std::string ws_url_;
    std::optional<std::string> token_;
    net::Credentials credentials_;  // what connect_url() carries
    std::string market_type_;
    bool auto_reconnect_;
    double heartbeat_interval_;

    std::shared_ptr<net::WebSocketClient> ws_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> running_{false};
    core::aio::Task receive_task_;
    mutable std::mutex task_mutex_;

    mutable std::mutex subscription_mutex_;
    std::set<std::string> subscribed_;
    std::vector<std::optional<std::string>> subscription_keys_;

    // The cache in first-arrival order, with an index by symbol.
    mutable std::mutex cache_mutex_;
    std::vector<std::pair<std::string, TickPtr>> cache_;
    std::unordered_map<std::string, std::size_t> cache_index_;

    // Copy-on-write callback lists: registration swaps in a new list, the
    // stream takes one snapshot per message.
    mutable std::mutex callbacks_mutex_;
    std::shared_ptr<const std::vector<TickCallback>> tick_callbacks_;
    std::shared_ptr<const std::vector<ConnectionCallback>> connection_callbacks_;

    std::mutex rest_mutex_;
    std::shared_ptr<TallyportService> rest_service_;

    std::unique_ptr<Parser> parser_;
};

}  // namespace velmora::data
