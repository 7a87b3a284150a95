#pragma once
// Bar: one price bar of one symbol (time in UTC, open, high, low, close,
// volume), the record every history source returns and the backtest reads.
// BarColumns keeps a series of bars column by column for loops that walk
// one field over many bars.
//
//   data::Bar b{.time = t, .open = 100, .high = 101, .low = 99, .close = 100.5, .volume = 5'000};
//   data::BarColumns series = data::BarColumns::from_bars(std::move(bars));  // sorted, cleaned

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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

/// How a backtest takes the bars of one symbol, fed in time order: a bar
/// whose close is not a positive number can be neither valued nor traded and
/// is dropped; of the others, the first bar of a time is that time's bar and
/// a later one at the same time is dropped, so that each bar time is one step
/// of the run and one point of its equity curve. Of a bar kept, an open that
/// is not a positive number, a high or low that is not finite, and a volume
/// that is not finite are filled in (BarColumns::from_bars says with what).
class BarScreen {
public:
    enum class Verdict { Kept, BadClose, RepeatedTime };
    Verdict judge(const Bar& bar) {
        if (!usable_price(bar.close)) return Verdict::BadClose;
        const std::int64_t t = bar.time.utc_micros();
        if (any_ && t == last_) return Verdict::RepeatedTime;
        any_ = true;
        last_ = t;
        return Verdict::Kept;
    }
    /// A positive finite number.
    static bool usable_price(double price) { return price > 0.0 && price < kInfinity; }
    /// Whether a kept bar's open, high or low is filled in.
    static bool fills_open_high_low(const Bar& bar) {
        return !usable_price(bar.open) || !std::isfinite(bar.high) || !std::isfinite(bar.low);
    }
    /// Whether a kept bar's volume is taken as 0.
    static bool fills_volume(const Bar& bar) { return !std::isfinite(bar.volume); }

private:
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
    bool any_ = false;
    std::int64_t last_ = 0;
};

/// The rows of a history that were passed over or filled in on the way to a
/// backtest, for messages: how many of each kind and the line of the first in
/// its file (0 when the source has no lines).
struct SkippedRows {
    struct Reason {
        std::size_t rows = 0;
        std::size_t first_line = 0;
        /// Counts one more row of this kind, found at `line` (0: unknown).
        void add(std::size_t line = 0);
        /// Counts the rows of `other` too.
        void add(const Reason& other);
    };
    Reason no_time;        ///< no time cell, or one in no layout the reader knows: dropped
    Reason bad_price;      ///< a price cell that is not a number: dropped by the CSV reader
    Reason bad_close;      ///< a close that is 0, negative, missing, NaN or infinite: dropped (BarScreen)
    /// of the bars kept, an open that is not a positive number, or a high or
    /// low that is missing or not a finite number: filled in from open and close
    Reason bad_open_high_low;
    Reason bad_volume;     ///< of the bars kept, a volume that is missing or not a finite number: taken as 0
    Reason repeated_time;  ///< the time of an earlier bar with a usable close: dropped (BarScreen)

    std::size_t total() const;
    /// Counts the rows of `other` too, kind by kind.
    void add(const SkippedRows& other);
    /// One text naming each kind that occurred with its count and first line,
    /// e.g. "2 rows whose close is not a positive number, dropped (first at
    /// line 7); 1 row repeating the time of an earlier row, dropped (first at
    /// line 12)"; the two kinds of bad closes are named as one. Empty when
    /// there are none.
    std::string describe() const;
    /// {"no_time", "bad_close" (both kinds), "bad_open_high_low",
    /// "bad_volume", "repeated_time"} with their counts, the kinds that
    /// occurred only.
    core::Json counts() const;
};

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
    /// cleaned for trading: bars are taken as BarScreen says (a bar whose
    /// close is not a positive number is dropped, and so is a later bar at
    /// the time of one kept); an open that is not a positive number takes the
    /// close, a high or low that is not finite the larger or smaller of open
    /// and close, a volume that is not finite 0. `skipped`, when given,
    /// counts every bar dropped or filled in, by kind (no lines).
    static BarColumns from_bars(std::vector<Bar> bars, SkippedRows* skipped = nullptr);

    /// "timestamp" (UTC), "open", "high", "low", "close", "volume".
    core::Frame to_frame() const;

private:
    void resize(std::size_t n);
};

}  // namespace velmora::data
