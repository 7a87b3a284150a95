/*
 * Computes the four momentum strategies' indicator columns and signals from a bar frame, and
 * exposes each class as a registry value. Every generate_signals first copies the bars through
 * ensure_close, reads "close" as float64, builds its indicators and stores "signal" last. The two
 * moving-average strategies share trend_state and finish_crossing, which mark only the rows where
 * the trend state changes. RSI and MACD test crossings directly between consecutive rows.
 * Constructors check the cross-field rules and set min_history_bars for
 * BaseStrategy::generate_signal.
 */
#include "velmora/trader_core/strategies/momentum.hpp"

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

constexpr const char* kNeedCloseOrPrice = "DataFrame must have 'close' or 'price' column";

// Turns a per-row state (1, 0, -1) into signals on the rows where the state
// changes: a row keeps its state only when it differs from the row before,
// and row 0 always holds. Works in place.
void keep_changes(Int64Column& state) {
    if (state.empty()) return;
    // Example: states [1, 1, 0, -1, -1] become [0, 0, 0, -1, 0]. A state that drops to 0 and comes
    // back, such as [1, 0, 1], signals again: [0, 0, 1].
    std::int64_t prev = state[0];
    state[0] = 0;
    for (std::size_t t = 1; t < state.size(); ++t) {
        const std::int64_t s = state[t];
        // prev takes the raw state, not the signal just written, so each comparison sees the
        // previous row's trend.
        state[t] = s != prev ? s : 0;
        prev = s;
    }
}

// Above / below / no reference: the trend state of `x` against `ref`. Rows
// where `ref` is missing hold; a missing `x` compares false both ways.
void trend_state(std::span<const double> x, std::span<const double> ref, Int64Column& state) {
    // Loops over the length of x and indexes ref by the same row, so ref must be at least as long
    // as x; every caller passes columns of equal length.
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double v = x[t];
        const double r = ref[t];
        std::int64_t s = 0;
        // Example: a close of 101 against an average of 100 gives 1, a close of 99 gives -1, and
        // equal values give 0.
        if (v > r) s = 1;
        if (v < r) s = -1;
        state[t] = s;  // NaN ref: both comparisons are false
    }
}

// Stores "signal" and removes any "signal_change" the bars carried: the
// crossing filter's working column never reaches the result.
void finish_crossing(Frame& out, Int64Column state) {
    keep_changes(state);
    out.set("signal", std::move(state));
    if (out.has("signal_change")) out.drop("signal_change");
}

}  // namespace

// ---------------------------------------------------------------- SMA momentum

SMAMomentumStrategy::SMAMomentumStrategy() : SMAMomentumStrategy(Options{}) {}

SMAMomentumStrategy::SMAMomentumStrategy(Options options)
    : ma_period(options.ma_period), symbol(std::move(options.symbol)) {
    // The defaults give 20 + 2 = 22 bars. The floor of 2 applies when ma_period is 0 or negative:
    // -5 gives 2, not -3.
    min_history_bars = std::max<std::int64_t>(ma_period + 2, 2);
}

SMAMomentumStrategy SMAMomentumStrategy::from_kwargs(const core::Kwargs& kwargs) {
    core::reject_unknown(kwargs, {"ma_period", "symbol"}, "SMAMomentumStrategy");
    Options o;
    // When kwargs is not an object, the Options defaults stand. Each read passes the current
    // default as its fallback.
    if (kwargs.is_object()) {
        o.ma_period = core::kw_int(kwargs, "ma_period", o.ma_period);
        o.symbol = core::kw_opt_string(kwargs, "symbol");
    }
    return SMAMomentumStrategy(std::move(o));
}

Frame SMAMomentumStrategy::ensure_close(const Frame& df) { return detail::close_from_price(df, kNeedCloseOrPrice); }

Frame SMAMomentumStrategy::generate_signals(const Frame& historical_data) const {
    Frame out = ensure_close(historical_data);
    // converted must outlive close, because close may be a view into it.
    Float64Column converted;
    const std::span<const double> close = detail::f64_values(out, "close", converted);
    const std::size_t n = close.size();

    Float64Column ma(n);
    // Rolling means need a full window, so the first ma_period - 1 rows of ma are NaN and their
    // state is 0. With period 3, rows 0 and 1 hold.
    core::ops::rolling_mean(close, ma_period, ma_period, ma);
    Int64Column state(n);
    trend_state(close, ma, state);

    out.set("ma", std::move(ma));
    // ma is stored before signal, so the columns follow the header's order: bars, close,
    // indicators, signal.
    finish_crossing(out, std::move(state));
    return out;
}

// ----------------------------------------------------------- dual SMA momentum

DualSMAMomentumStrategy::DualSMAMomentumStrategy() : DualSMAMomentumStrategy(Options{}) {}

DualSMAMomentumStrategy::DualSMAMomentumStrategy(Options options)
    : fast_period(options.fast_period), slow_period(options.slow_period), symbol(std::move(options.symbol)) {
    // Checked before min_history_bars is set. Equal periods are refused too, for example 26 and
    // 26.
    if (fast_period >= slow_period) throw core::ValueError("fast_period must be < slow_period");
    // The defaults give 26 + 2 = 28 bars.
    min_history_bars = slow_period + 2;
}

DualSMAMomentumStrategy DualSMAMomentumStrategy::from_kwargs(const core::Kwargs& kwargs) {
    core::reject_unknown(kwargs, {"fast_period", "slow_period", "symbol"}, "DualSMAMomentumStrategy");
    Options o;
    if (kwargs.is_object()) {
        o.fast_period = core::kw_int(kwargs, "fast_period", o.fast_period);
        o.slow_period = core::kw_int(kwargs, "slow_period", o.slow_period);
        o.symbol = core::kw_opt_string(kwargs, "symbol");
    }
    return DualSMAMomentumStrategy(std::move(o));
}

Frame DualSMAMomentumStrategy::ensure_close(const Frame& df) { return detail::close_from_price(df, kNeedCloseOrPrice); }

Frame DualSMAMomentumStrategy::generate_signals(const Frame& historical_data) const {
    Frame out = ensure_close(historical_data);
    Float64Column converted;
    const std::span<const double> close = detail::f64_values(out, "close", converted);
    const std::size_t n = close.size();

    Float64Column fast(n);
    Float64Column slow(n);
    core::ops::rolling_mean(close, fast_period, fast_period, fast);
    core::ops::rolling_mean(close, slow_period, slow_period, slow);
    Int64Column state(n);
    // A missing fast average with a present slow one compares false: state 0,
    // as a missing slow average gives.
    trend_state(fast, slow, state);

    out.set("fast_ma", std::move(fast));
    out.set("slow_ma", std::move(slow));
    finish_crossing(out, std::move(state));
    return out;
}

// ---------------------------------------------------------------- RSI momentum

RSIMomentumStrategy::RSIMomentumStrategy() : RSIMomentumStrategy(Options{}) {}

RSIMomentumStrategy::RSIMomentumStrategy(Options options)
    : period(options.period), lower_threshold(options.lower_threshold), upper_threshold(options.upper_threshold) {
    // Equal thresholds are refused as well, for example 30 and 30.
    if (lower_threshold >= upper_threshold) throw core::ValueError("lower_threshold must be < upper_threshold");
    // The defaults give 14 + 2 = 16 bars.
    min_history_bars = period + 2;
}

RSIMomentumStrategy RSIMomentumStrategy::from_kwargs(const core::Kwargs& kwargs) {
    core::reject_unknown(kwargs, {"period", "lower_threshold", "upper_threshold"}, "RSIMomentumStrategy");
    Options o;
    if (kwargs.is_object()) {
        o.period = core::kw_int(kwargs, "period", o.period);
        o.lower_threshold = core::kw_double(kwargs, "lower_threshold", o.lower_threshold);
        o.upper_threshold = core::kw_double(kwargs, "upper_threshold", o.upper_threshold);
    }
    return RSIMomentumStrategy(o);
}

Frame RSIMomentumStrategy::ensure_close(const Frame& df) {
    return detail::close_from_price(df, "DataFrame must include 'close' column for RSI strategy");
}

Frame RSIMomentumStrategy::generate_signals(const Frame& historical_data) const {
    Frame out = ensure_close(historical_data);
    Float64Column converted;
    const std::span<const double> close = detail::f64_values(out, "close", converted);
    const std::size_t n = close.size();
    // Wilder smoothing: period 14 gives alpha = 1/14, about 0.0714.
    const double alpha = 1.0 / static_cast<double>(period);

    // rsi holds the row differences first, then the smoothed losses (as
    // negative numbers), then the RSI itself.
    Float64Column rsi(n);
    Float64Column part(n);
    Float64Column gain(n);
    // rsi now holds close[t] - close[t-1], with row 0 missing.
    core::ops::diff(close, rsi);
    core::ops::clip_lower(rsi, 0.0, part);
    core::ops::ewm_mean(part, alpha, gain);
    // Must run before the next line overwrites rsi. part is rebuilt from the differences and keeps
    // only the falls, as values at or below 0.
    core::ops::clip_upper(rsi, 0.0, part);
    core::ops::ewm_mean(part, alpha, rsi);
    for (std::size_t t = 0; t < n; ++t) {
        const double loss = -rsi[t];
        // No loss yet means no defined ratio: 50, not 100. NaN covers row 0
        // and rows left missing by missing closes.
        const double rs = loss == 0.0 ? std::nan("") : gain[t] / loss;
        // Example: a gain of 2 and a loss of 1 give rs 2 and 100 - 100/3 = 66.67. A NaN gain gives
        // a NaN value and so 50.
        const double value = 100.0 - 100.0 / (1.0 + rs);
        rsi[t] = std::isnan(value) ? 50.0 : value;
    }

    Int64Column signal(n, 0);
    const double lower = lower_threshold;
    const double upper = upper_threshold;
    // Row 0 keeps 0, since there is no previous RSI. With thresholds 30 and 70, RSI 30 then 31
    // buys (a touch counts), 72 then 69 sells, and 40 then 45 holds. Because lower < upper, the
    // two tests cannot both pass.
    for (std::size_t t = 1; t < n; ++t) {
        const double prev = rsi[t - 1];
        const double now = rsi[t];
        std::int64_t s = 0;
        if (prev <= lower && now > lower) s = 1;
        if (prev >= upper && now < upper) s = -1;
        signal[t] = s;
    }

    out.set("rsi", std::move(rsi));
    out.set("signal", std::move(signal));
    return out;
}

// -------------------------------------------------------------- MACD crossover

MACDCrossoverStrategy::MACDCrossoverStrategy() : MACDCrossoverStrategy(Options{}) {}

MACDCrossoverStrategy::MACDCrossoverStrategy(Options options)
    : fast_period(options.fast_period), slow_period(options.slow_period), signal_period(options.signal_period) {
    if (fast_period >= slow_period) throw core::ValueError("fast_period must be < slow_period");
    // The defaults give 26 + 9 = 35 bars, with no + 2 as the other strategies add.
    min_history_bars = slow_period + signal_period;
}

MACDCrossoverStrategy MACDCrossoverStrategy::from_kwargs(const core::Kwargs& kwargs) {
    core::reject_unknown(kwargs, {"fast_period", "slow_period", "signal_period"}, "MACDCrossoverStrategy");
    Options o;
    if (kwargs.is_object()) {
        o.fast_period = core::kw_int(kwargs, "fast_period", o.fast_period);
        o.slow_period = core::kw_int(kwargs, "slow_period", o.slow_period);
        o.signal_period = core::kw_int(kwargs, "signal_period", o.signal_period);
    }
    return MACDCrossoverStrategy(o);
}

Frame MACDCrossoverStrategy::ensure_close(const Frame& df) {
    return detail::close_from_price(df, "DataFrame must include 'close' column for MACD strategy");
}

Frame MACDCrossoverStrategy::generate_signals(const Frame& historical_data) const {
    Frame out = ensure_close(historical_data);
    Float64Column converted;
    const std::span<const double> close = detail::f64_values(out, "close", converted);
    const std::size_t n = close.size();

    // Spans below 1 are refused here with the column operation's error.
    Float64Column ema_fast = core::ops::ewm_mean_span(close, static_cast<double>(fast_period));
    Float64Column ema_slow = core::ops::ewm_mean_span(close, static_cast<double>(slow_period));
    Float64Column macd(n);
    // A NaN in either average makes the difference NaN. Every comparison below with it is then
    // false, so that row and the next hold.
    for (std::size_t t = 0; t < n; ++t) macd[t] = ema_fast[t] - ema_slow[t];
    Float64Column line = core::ops::ewm_mean_span(macd, static_cast<double>(signal_period));

    Int64Column signal(n, 0);
    for (std::size_t t = 1; t < n; ++t) {
        const double prev_macd = macd[t - 1];
        const double prev_line = line[t - 1];
        std::int64_t s = 0;
        if (prev_macd <= prev_line && macd[t] > line[t]) s = 1;
        if (prev_macd >= prev_line && macd[t] < line[t]) s = -1;
        signal[t] = s;
    }

    out.set("ema_fast", std::move(ema_fast));
    out.set("ema_slow", std::move(ema_slow));
    out.set("macd", std::move(macd));
    out.set("macd_signal", std::move(line));
    out.set("signal", std::move(signal));
    return out;
}

// ------------------------------------------------------------- class values

const StrategyClass& sma_momentum_class() {
    // Each function's own static char gives an address that no other class value shares, and
    // operator== compares it. The class value is built once, on the first call, and returned by
    // reference.
    static char id;
    static const StrategyClass cls = detail::make_builtin_class<SMAMomentumStrategy>("SMAMomentumStrategy", &id);
    return cls;
}

const StrategyClass& dual_sma_momentum_class() {
    static char id;
    static const StrategyClass cls = detail::make_builtin_class<DualSMAMomentumStrategy>("DualSMAMomentumStrategy", &id);
    return cls;
}

const StrategyClass& rsi_momentum_class() {
    static char id;
    static const StrategyClass cls = detail::make_builtin_class<RSIMomentumStrategy>("RSIMomentumStrategy", &id);
    return cls;
}

const StrategyClass& macd_crossover_class() {
    static char id;
    static const StrategyClass cls = detail::make_builtin_class<MACDCrossoverStrategy>("MACDCrossoverStrategy", &id);
    return cls;
}

}  // namespace velmora::trader_core::strategies
