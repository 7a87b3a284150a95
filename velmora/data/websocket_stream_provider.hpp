#pragma once
// WebSocketStreamProvider: the live engine's streaming market-data source.
// It reads the backend's market stream through the tick client
// (PSXTickwire), turns the ticks into bars of the engine's cycle length on
// the exchange's bar grid (BarAggregator) and calls the engine back on each
// closed bar and on each raw tick.
//
//   auto provider = std::make_shared<data::WebSocketStreamProvider>(
//       data::StreamProviderOptions{.symbols = {"OGDC", "HBL"}, .bar_minutes = 15,
//                                   .tickwire = {.ws_url = ws_url, .token = token}});
//   provider->on_bar_close([&](const data::AggregatedBar& bar) { ... });
//   co_await provider->start();      // StreamConnectionError when it cannot connect
//   ...
//   co_await provider->stop();
//
// A tick is stamped with its arrival time on the context's clock, so a bar
// holds what arrived during its interval. Bar volume is the growth of the
// day's volume that ticks carry. Only a tick with a day volume (above 0)
// moves the day's count: price-only and heartbeat messages carry none, and
// a lower figure on the same exchange day (a bar's own volume, a late
// message) leaves it; the count starts again on a new exchange day. A bar
// closes at the first tick of a later bar, or when the clock passes its end
// (a timer task closes the bars of quiet symbols).
//
// The stream may carry more symbols than were asked for: only the
// subscribed symbols become bars, prices and raw ticks.
//
// Threads: start, stop and every callback run on the event loop that called
// start(); the read operations are for that loop's thread too.
//
// The operations are virtual so that a test can put a scripted provider in
// the engine's place.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmora/core/aio.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"
#include "velmora/data/bar_aggregator.hpp"
#include "velmora/data/feedkind.hpp"
#include "velmora/data/tickwire.hpp"

namespace velmora::data {

/// The stream could not be opened.
class StreamConnectionError : public core::Error {
public:
    using core::Error::Error;
};

struct StreamProviderOptions {
    /// Symbols to subscribe (upper-cased).
    std::vector<std::string> symbols;
    /// Bar length in minutes (the engine's cycle length).
    int bar_minutes = 15;
    /// The mode the provider is built for.
    std::optional<TradingMode> mode = TradingMode::LIVE;
    /// Closed bars kept per symbol.
    std::size_t max_history = 500;
    /// The tick client's connection settings.
    TickwireOptions tickwire;
};

class WebSocketStreamProvider {
public:
    using BarCallback = std::function<void(const AggregatedBar&)>;
    /// One raw tick: {"symbol", "price", "bid", "ask", "volume", "timestamp"}.
    using TickCallback = std::function<void(const core::Json&)>;

    explicit WebSocketStreamProvider(StreamProviderOptions options = {});
    virtual ~WebSocketStreamProvider();
    WebSocketStreamProvider(const WebSocketStreamProvider&) = delete;
    WebSocketStreamProvider& operator=(const WebSocketStreamProvider&) = delete;

    /// Connects and subscribes; StreamConnectionError when the stream cannot
    /// be opened. Starting a started provider does nothing.
    virtual core::aio::Awaitable<void> start();
    /// Stops the bar timer and the tick client. Open bars stay open.
    virtual core::aio::Awaitable<void> stop();

    /// Adds a callback for every closed bar (callbacks stay registered).
    virtual void on_bar_close(BarCallback callback);
    /// Adds a callback for every raw tick.
    virtual void on_raw_tick(TickCallback callback);

    /// The mode the provider was built for, when it has one.
    virtual std::optional<TradingMode> mode() const { return mode_; }
    /// Symbol -> last traded price, for the symbols that have one.
    virtual std::map<std::string, double> get_latest_prices() const;
    /// The last traded price of `symbol`, or none.
    virtual std::optional<double> get_latest_price(const std::string& symbol) const;
    /// Symbol -> price to value a held long position at: the tick's bid, or
    /// the synthetic bid of its last price. Lent, not copied: the engine
    /// revalues at these marks on every tick. The mapping stays valid and
    /// unchanged until the next tick is handled on the loop thread; a caller
    /// that keeps it longer copies it.
    virtual const std::map<std::string, double>& get_mtm_prices() const;
    /// The closed bars of `symbol` (columns timestamp, open, high, low,
    /// close, volume), oldest first.
    virtual core::Frame get_bar_history(const std::string& symbol) const;
    /// Number of symbols with a latest price.
    virtual std::size_t latest_price_count() const { return get_latest_prices().size(); }

    const std::vector<std::string>& symbols() const { return symbols_; }
    /// The tick client; null for a provider made without one (tests).
    PSXTickwire* tickwire() const { return tickwire_.get(); }

protected:
    /// For scripted providers: no tick client.
    struct NoStream {};
    explicit WebSocketStreamProvider(NoStream);

private:
    void on_tick(const TickData& tick);
    core::aio::Awaitable<void> bar_timer();

    std::vector<std::string> symbols_;
    std::optional<TradingMode> mode_;
    std::unique_ptr<PSXTickwire> tickwire_;
    std::unique_ptr<BarAggregator> bars_;
    std::vector<TickCallback> tick_callbacks_;
    /// The day's volume so far, per symbol, and the exchange day it counts.
    struct DayVolume {
        std::int64_t day = 0;  ///< days since the epoch, exchange time
        std::int64_t volume = 0;
    };
    std::unordered_map<std::string, DayVolume> day_volume_;
    /// The subscribed symbols; empty (a scripted provider): every symbol.
    std::unordered_set<std::string> subscribed_;
    std::map<std::string, double> bids_;
    core::aio::Task timer_;
    bool started_ = false;
    bool tick_callback_registered_ = false;
};

}  // namespace velmora::data
