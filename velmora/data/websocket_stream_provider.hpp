#pragma once
// WebSocketStreamProvider: the live engine's streaming market-data source.
// It turns the backend's tick stream into bars of the engine's cycle length
// and calls the engine back on each closed bar and on each raw tick.
//
// The engine only uses the operations below, so a provider is any subclass:
// the one over the backend's market stream, or a test's scripted provider.
//
//   provider->on_bar_close([&](const data::AggregatedBar& bar) { ... });
//   co_await provider->start();      // StreamConnectionError when it cannot connect
//   ...
//   co_await provider->stop();

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "velmora/core/aio.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"
#include "velmora/data/bar_aggregator.hpp"
#include "velmora/data/feedkind.hpp"

namespace velmora::data {

/// The stream could not be opened or was lost for good.
class StreamConnectionError : public core::Error {
public:
    using core::Error::Error;
};

class WebSocketStreamProvider {
public:
    using BarCallback = std::function<void(const AggregatedBar&)>;
    /// One raw tick as the backend sent it.
    using TickCallback = std::function<void(const core::Json&)>;

    virtual ~WebSocketStreamProvider() = default;

    /// Connects and subscribes; StreamConnectionError when it cannot.
    virtual core::aio::Awaitable<void> start() = 0;
    /// Disconnects; closes any bar still open without calling back.
    virtual core::aio::Awaitable<void> stop() = 0;

    /// Adds a callback for every closed bar (callbacks stay registered).
    virtual void on_bar_close(BarCallback callback) = 0;
    /// Adds a callback for every raw tick.
    virtual void on_raw_tick(TickCallback callback) = 0;

    /// The mode the provider was built for, when it has one.
    virtual std::optional<TradingMode> mode() const { return std::nullopt; }
    /// Symbol -> last traded price, for the symbols that have one.
    virtual std::map<std::string, double> get_latest_prices() const = 0;
    /// The last traded price of `symbol`, or none.
    virtual std::optional<double> get_latest_price(const std::string& symbol) const = 0;
    /// Symbol -> price to value a held position at (bid side of the quote).
    virtual std::map<std::string, double> get_mtm_prices() const = 0;
    /// The closed bars of `symbol` (columns timestamp, open, high, low,
    /// close, volume), oldest first.
    virtual core::Frame get_bar_history(const std::string& symbol) const = 0;
    /// Number of symbols with a latest price (the size of get_latest_prices()).
    virtual std::size_t latest_price_count() const { return get_latest_prices().size(); }
};

}  // namespace velmora::data
