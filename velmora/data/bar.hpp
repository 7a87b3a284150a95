#pragma once
// Bar: one price bar of one symbol (time in UTC, open, high, low, close,
// volume), the record every history source returns and the backtest reads.
// BarColumns keeps a series of bars column by column for loops that walk
// one field over many bars.
//
//   data::Bar b{.time = t, .open = 100, .high = 101, .low = 99, .close = 100.5, .volume = 5'000};
//   data::BarColumns series = data::BarColumns::from_bars(std::move(bars));  // sorted, cleaned

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"

namespace velmora::data {

/// One bar, its time in UTC.
struct Bar {
    core::DateTime time;  ///< aware, offset +00:00
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;   ///< the price column chosen for the call
    double volume = 0.0;  ///< 0.0 when the source gives no volume

    /// time.iso(): "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
    std::string datetime() const { return time.iso(); }
    /// The same text as datetime().
    std::string ts() const { return time.iso(); }
    /// The UTC date, "YYYY-MM-DD".
    std::string date() const;
    /// {"datetime", "date", "ts", "open", "high", "low", "close", "volume"}.
    core::Json to_dict() const;
};

/// The CSV provider's name for a bar (velmora/data/filefeed.hpp).
using HistoryRecord = Bar;

/// A series of bars of one symbol, one contiguous column per field, times
/// in UTC microseconds, ascending.
struct BarColumns {
    std::vector<std::int64_t> t;
    std::vector<double> open, high, low, close, volume;

    std::size_t size() const { return t.size(); }
    void reserve(std::size_t n);
    void push(const Bar& bar);
    /// Keeps the rows whose `keep(t)` is true, in order.
    template <class Keep>
    void keep_if(Keep&& keep) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size(); ++i) {
            if (!keep(t[i])) continue;
            t[kept] = t[i];
            open[kept] = open[i];
            high[kept] = high[i];
            low[kept] = low[i];
            close[kept] = close[i];
            volume[kept] = volume[i];
            ++kept;
        }
        resize(kept);
    }

    /// The bars in time order (a stable sort: equal times keep their order),
    /// cleaned for trading: a bar whose close is not a positive number is
    /// dropped; a missing or bad open takes the close, a missing high or low
    /// the larger or smaller of open and close, a missing volume 0.
    static BarColumns from_bars(std::vector<Bar> bars);

    /// "timestamp" (UTC), "open", "high", "low", "close", "volume".
    core::Frame to_frame() const;

private:
    void resize(std::size_t n);
};

}  // namespace velmora::data
