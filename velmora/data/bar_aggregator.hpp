#pragma once
// Bars of the live stream: BarAggregator turns the ticks of many symbols into
// bars of a fixed length on the exchange's bar grid and hands each closed bar
// to its callbacks.
//
//   BarAggregator bars({.bar_minutes = 15});
//   bars.on_bar_close([](const AggregatedBar& bar) { ... });
//   bars.add_tick("OGDC", ts, 101.5, 200);   // closes OGDC's 10:00 bar at 10:15
//   bars.close_due(now);                     // closes bars of quiet symbols
//
// The grid: bars start at whole multiples of the bar length counted from the
// exchange's local midnight (09:30, 09:45 ... for 15 minutes). The exchange
// zone's UTC offset is read once at construction; the exchange's zone has no
// daylight-saving change.
//
// A tick closes its symbol's open bar when it falls in a later bar. A tick
// older than the open bar's start (a late or repeated tick) is dropped: a
// closed bar is never reopened. Ticks whose price is not a positive finite
// number, or whose volume is negative or not finite, are dropped too.
//
// Cost: one hash look-up without allocation and a few compares per tick; a
// bar close copies the symbol into the bar. Not thread-safe: feed it from one
// thread (the stream's reader), read it on the same thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"

namespace velmora::data {

/// One closed bar: the ticks of one symbol from the bar's start on the
/// exchange's bar grid up to `timestamp`, its close time (the next bar's
/// start), a UTC date-time.
struct AggregatedBar {
    std::string symbol;
    core::DateTime timestamp;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;

    /// {"symbol", "timestamp" (ISO text), "open", "high", "low", "close", "volume"}.
    core::Json to_dict() const;
    friend bool operator==(const AggregatedBar&, const AggregatedBar&) = default;
};

struct BarAggregatorOptions {
    /// Bar length in minutes; at least 1 (ValueError otherwise).
    int bar_minutes = 15;
    /// Closed bars kept per symbol for get_bar_history (oldest dropped first).
    std::size_t max_history = 500;
    /// The exchange zone's UTC offset in seconds; by default that of the
    /// settings' time zone now.
    std::optional<int> utc_offset_seconds;
};

class BarAggregator {
public:
    using BarCallback = std::function<void(const AggregatedBar&)>;

    explicit BarAggregator(BarAggregatorOptions options = {});

    /// Adds a callback for every closed bar, called in registration order. A
    /// callback's error propagates to the caller of add_tick/close_due after
    /// the bar has been stored.
    void on_bar_close(BarCallback callback);

    /// Adds one tick. Returns false when it was dropped (see above).
    bool add_tick(std::string_view symbol, const core::DateTime& ts, double price, double volume = 0.0);
    /// Closes every open bar that ended at or before `now`.
    void close_due(const core::DateTime& now);
    /// Closes every open bar (the stream ends).
    void close_all();

    /// The closed bars of `symbol` (columns timestamp, open, high, low,
    /// close, volume), oldest first; empty when none.
    core::Frame get_bar_history(std::string_view symbol) const;
    /// The closed bars of `symbol` as records.
    std::vector<AggregatedBar> bars(std::string_view symbol) const;
    /// Symbol -> last accepted tick price.
    std::map<std::string, double> latest_prices() const;
    std::optional<double> latest_price(std::string_view symbol) const;
    /// Ticks dropped so far.
    std::size_t dropped() const { return dropped_; }
    int bar_minutes() const { return static_cast<int>(step_ / 60'000'000); }

private:
    struct Open {
        std::int64_t start = 0;  ///< UTC microseconds
        double open = 0.0, high = 0.0, low = 0.0, close = 0.0, volume = 0.0;
    };
    struct Symbol {
        std::string name;
        bool has_open = false;
        Open bar;
        double last_price = 0.0;
        bool has_price = false;
        std::deque<AggregatedBar> history;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::int64_t bar_start(std::int64_t utc_micros) const;
    void close(Symbol& s);
    /// Stores the symbol's open bar in its history and returns it.
    AggregatedBar finish(Symbol& s);
    void notify(const AggregatedBar& bar);
    const Symbol* find(std::string_view symbol) const;

    std::int64_t step_;
    int offset_seconds_;
    std::size_t max_history_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
    std::vector<Symbol> symbols_;
    std::vector<BarCallback> callbacks_;
    std::size_t dropped_ = 0;
};

}  // namespace velmora::data
