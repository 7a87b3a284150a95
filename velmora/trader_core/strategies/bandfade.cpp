/*
 * Builds the signal frames of the two mean-reversion strategies. Each constructor derives
 * min_history_bars from its window, and each from_kwargs refuses unknown keywords before reading
 * every option over its default. generate_signals copies the bars, fills preallocated float64
 * indicator columns with rolling operations and turns each row into -1, 0 or 1. The class
 * functions each hand the registry one static StrategyClass.
 */
#include "velmora/trader_core/strategies/bandfade.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "velmora/core/errors.hpp"
#include "velmora/core/frame_ops.hpp"
#include "velmora/trader_core/strategies/builtin_support.hpp"

namespace velmora::trader_core::strategies {
namespace {

using core::Float64Column;
using core::Frame;
using core::Int64Column;

}  // namespace

// ----------------------------------------------------------- Bollinger bands

BollingerBandfadeStrategy::BollingerBandfadeStrategy() : BollingerBandfadeStrategy(Options{}) {}

BollingerBandfadeStrategy::BollingerBandfadeStrategy(Options options)
    : period(options.period), std_dev(options.std_dev), symbol(std::move(options.symbol)) {
    // A period of 20 asks for 22 bars; a period of 0 or below still asks for 2.
    min_history_bars = std::max<std::int64_t>(period + 2, 2);
}

BollingerBandfadeStrategy BollingerBandfadeStrategy::from_kwargs(const core::Kwargs& kwargs) {
    core::reject_unknown(kwargs, {"period", "std_dev", "symbol"}, "BollingerBandfadeStrategy");
    Options o;
    // Only an object's keys are read; any other kwargs value keeps every default.
    if (kwargs.is_object()) {
        o.period = core::kw_int(kwargs, "period", o.period);
        o.std_dev = core::kw_double(kwargs, "std_dev", o.std_dev);
        o.symbol = core::kw_opt_string(kwargs, "symbol");
    }
    return BollingerBandfadeStrategy(std::move(o));
}

Frame BollingerBandfadeStrategy::ensure_close(const Frame& df) {
    return detail::close_from_price(df, "DataFrame must have 'close' or 'price' column");
}

Frame BollingerBandfadeStrategy::generate_signals(const Frame& historical_data) const {
    Frame out = ensure_close(historical_data);
    Float64Column converted;
    const std::span<const double> close = detail::f64_values(out, "close", converted);
    const std::size_t n = close.size();

    Float64Column ma(n);
    Float64Column sd(n);
    Float64Column upper(n);
    Float64Column lower(n);
    // The minimum count passed equals the window, so the first period - 1 rows of "ma" and "std"
    // stay NaN (rows 0 to 18 for period 20).
    core::ops::rolling_mean(close, period, period, ma);
    core::ops::rolling_std(close, period, period, sd);
    const double k = std_dev;
    Int64Column signal(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double width = k * sd[t];
        const double hi = ma[t] + width;
        const double lo = ma[t] - width;
        upper[t] = hi;
        lower[t] = lo;
        std::int64_t s = 0;
        // The upper test runs second, so it wins when the band has zero width. Example: ma 100, sd
        // 5, k 2 gives bands 90 and 110; a close of 89 gives 1, 110 gives -1 and 95 gives 0.
        if (close[t] <= lo) s = 1;
        if (close[t] >= hi) s = -1;
        // This runs last so a missing mean always ends as 0. A NaN close already fails both
        // comparisons.
        if (std::isnan(ma[t])) s = 0;
        signal[t] = s;
    }

    out.set("ma", std::move(ma));
    out.set("std", std::move(sd));
    out.set("upper", std::move(upper));
    out.set("lower", std::move(lower));
    out.set("signal", std::move(signal));
    return out;
}

// ------------------------------------------------------------ VWAP reversion

VWAPReversionStrategy::VWAPReversionStrategy() : VWAPReversionStrategy(Options{}) {}

VWAPReversionStrategy::VWAPReversionStrategy(Options options)
    : lookback(options.lookback), threshold_pct(options.threshold_pct), symbol(std::move(options.symbol)) {
    min_history_bars = std::max<std::int64_t>(lookback + 2, 2);
}

VWAPReversionStrategy VWAPReversionStrategy::from_kwargs(const core::Kwargs& kwargs) {
    core::reject_unknown(kwargs, {"lookback", "threshold_pct", "symbol"}, "VWAPReversionStrategy");
    Options o;
    if (kwargs.is_object()) {
        o.lookback = core::kw_int(kwargs, "lookback", o.lookback);
        o.threshold_pct = core::kw_double(kwargs, "threshold_pct", o.threshold_pct);
        o.symbol = core::kw_opt_string(kwargs, "symbol");
    }
    return VWAPReversionStrategy(std::move(o));
}

Frame VWAPReversionStrategy::generate_signals(const Frame& historical_data) const {
    if (!historical_data.has("close") || !historical_data.has("volume"))
        throw core::ValueError("DataFrame must include 'close' and 'volume'");
    Frame out = historical_data;
    // The float64 forms of "close" and "volume" are working values only: the
    // result keeps both columns exactly as the bars had them.
    Float64Column close_converted;
    Float64Column volume_converted;
    const std::span<const double> close = detail::f64_values(out, "close", close_converted);
    const std::span<const double> raw_volume = detail::f64_values(out, "volume", volume_converted);
    const std::size_t n = close.size();

    Float64Column volume(n);
    Float64Column work(n);
    Float64Column vwap(n);
    // Clipping comes before both sums, so a negative volume neither weights a close nor shrinks
    // the denominator.
    core::ops::clip_lower(raw_volume, 0.0, volume);
    for (std::size_t t = 0; t < n; ++t) work[t] = close[t] * volume[t];
    // The column `work` is reused. It holds close x volume until this sum has read it, and the
    // next line then overwrites it with the windowed volume sum. Swapping the two lines would sum
    // volumes in place of price x volume.
    core::ops::rolling_sum(work, lookback, lookback, vwap);
    core::ops::rolling_sum(volume, lookback, lookback, work);

    const double h = threshold_pct;
    Int64Column signal(n);
    for (std::size_t t = 0; t < n; ++t) {
        // The ratio replaces the windowed price x volume sum in place. Example: lookback 2, closes
        // 10 and 12, volumes 100 and 300: 4600 / 400 = 11.5. The close 12 then deviates by about
        // 4.35 %, which is at least 0.8, so the signal is -1.
        const double v = vwap[t] / work[t];  // 0 / 0 without volume: missing
        vwap[t] = v;
        const double deviation = (close[t] - v) / v * 100.0;
        std::int64_t s = 0;
        if (deviation <= -h) s = 1;
        if (deviation >= h) s = -1;
        if (std::isnan(v)) s = 0;
        signal[t] = s;
    }

    out.set("vwap", std::move(vwap));
    out.set("signal", std::move(signal));
    return out;
}

// ------------------------------------------------------------- class values

const StrategyClass& bollinger_bandfade_class() {
    // This char's address is the class id. Being a function-local static, it is the same on every
    // call within a process, and `cls` is built only once.
    static char id;
    static const StrategyClass cls = detail::make_builtin_class<BollingerBandfadeStrategy>("BollingerBandfadeStrategy", &id);
    return cls;
}

const StrategyClass& vwap_reversion_class() {
    static char id;
    static const StrategyClass cls = detail::make_builtin_class<VWAPReversionStrategy>("VWAPReversionStrategy", &id);
    return cls;
}

}  // namespace velmora::trader_core::strategies
