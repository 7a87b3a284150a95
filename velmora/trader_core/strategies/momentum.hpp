#pragma once
// Momentum strategies: moving-average trend, dual moving-average crossover,
// RSI threshold crossings and the MACD signal-line crossover.
//
// Each one turns a bar frame into a signal frame: a copy of the bars (same
// rows, row labels and columns, in order), then "close" when the bars only
// had "price", then the strategy's float64 indicator columns, then an int64
// column "signal" with 1 (buy), -1 (sell) or 0 (hold) on every row. A column
// of one of those names that the bars already have is overwritten where it
// stands. The caller's frame is never changed.
//
// Missing values are NaN. Rolling means need a full window, exponential means
// start at the first present value and are not adjusted, and a comparison
// with a missing operand is false, so a row that lacks its indicators holds.
// Periods are not checked at construction; a period below 1 fails in
// generate_signals with the column operation's ValueError.
//
// All four signal only on the row where their condition changes: a trend or
// an RSI level that merely persists gives 0.

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::trader_core::strategies {

/// Simple moving-average momentum strategy.
///
/// Generates BUY when the close crosses above its moving average, SELL when
/// it crosses below, and HOLD otherwise. Indicator column: "ma".
class SMAMomentumStrategy : public BaseStrategy {
public:
    struct Options {
        std::int64_t ma_period = 20;
        /// Carried for the caller; the signals do not read it.
        std::optional<std::string> symbol;
    };

    SMAMomentumStrategy();
    explicit SMAMomentumStrategy(Options options);
    /// Keywords "ma_period" and "symbol"; TypeError for any other.
    static SMAMomentumStrategy from_kwargs(const core::Kwargs& kwargs);

    std::int64_t ma_period;
    std::optional<std::string> symbol;

    std::string class_name() const override { return "SMAMomentumStrategy"; }
    core::Frame generate_signals(const core::Frame& historical_data) const override;
    /// `df` when it has "close"; else a copy with "close" appended from
    /// "price"; else ValueError "DataFrame must have 'close' or 'price' column".
    static core::Frame ensure_close(const core::Frame& df);
};

/// Dual moving-average crossover strategy. Indicator columns: "fast_ma",
/// "slow_ma"; buys when the fast average crosses above the slow one and sells
/// when it crosses below.
class DualSMAMomentumStrategy : public BaseStrategy {
public:
    struct Options {
        std::int64_t fast_period = 12;
        std::int64_t slow_period = 26;
        std::optional<std::string> symbol;
    };

    DualSMAMomentumStrategy();
    /// ValueError "fast_period must be < slow_period" unless fast < slow.
    explicit DualSMAMomentumStrategy(Options options);
    /// Keywords "fast_period", "slow_period" and "symbol".
    static DualSMAMomentumStrategy from_kwargs(const core::Kwargs& kwargs);

    std::int64_t fast_period;
    std::int64_t slow_period;
    std::optional<std::string> symbol;

    std::string class_name() const override { return "DualSMAMomentumStrategy"; }
    core::Frame generate_signals(const core::Frame& historical_data) const override;
    /// As SMAMomentumStrategy::ensure_close, same message.
    static core::Frame ensure_close(const core::Frame& df);
};

/// Momentum strategy using RSI thresholds. Indicator column: "rsi" (Wilder
/// smoothing, factor 1/period; 50 where it is undefined, which includes rows
/// with no loss yet). Buys on the row where the RSI rises through
/// lower_threshold, sells on the row where it falls through upper_threshold.
class RSIMomentumStrategy : public BaseStrategy {
public:
    struct Options {
        std::int64_t period = 14;
        double lower_threshold = 30.0;
        double upper_threshold = 70.0;
    };

    RSIMomentumStrategy();
    /// ValueError "lower_threshold must be < upper_threshold" unless lower < upper.
    explicit RSIMomentumStrategy(Options options);
    /// Keywords "period", "lower_threshold" and "upper_threshold".
    static RSIMomentumStrategy from_kwargs(const core::Kwargs& kwargs);

    std::int64_t period;
    double lower_threshold;
    double upper_threshold;

    std::string class_name() const override { return "RSIMomentumStrategy"; }
    core::Frame generate_signals(const core::Frame& historical_data) const override;
    /// As SMAMomentumStrategy::ensure_close; ValueError
    /// "DataFrame must include 'close' column for RSI strategy".
    static core::Frame ensure_close(const core::Frame& df);
};

/// Classic MACD signal-line crossover strategy. Indicator columns:
/// "ema_fast", "ema_slow", "macd" (fast - slow) and "macd_signal" (the
/// exponential mean of "macd"), exponential means by span. Buys when "macd"
/// crosses above "macd_signal", sells when it crosses below.
class MACDCrossoverStrategy : public BaseStrategy {
public:
    struct Options {
        std::int64_t fast_period = 12;
        std::int64_t slow_period = 26;
        std::int64_t signal_period = 9;
    };

    MACDCrossoverStrategy();
    /// ValueError "fast_period must be < slow_period" unless fast < slow.
    explicit MACDCrossoverStrategy(Options options);
    /// Keywords "fast_period", "slow_period" and "signal_period".
    static MACDCrossoverStrategy from_kwargs(const core::Kwargs& kwargs);

    std::int64_t fast_period;
    std::int64_t slow_period;
    std::int64_t signal_period;

    std::string class_name() const override { return "MACDCrossoverStrategy"; }
    core::Frame generate_signals(const core::Frame& historical_data) const override;
    /// As SMAMomentumStrategy::ensure_close; ValueError
    /// "DataFrame must include 'close' column for MACD strategy".
    static core::Frame ensure_close(const core::Frame& df);
};

/// The classes as values for the strategy registry; factories build from
/// keywords (symbols are ignored) and ids are stable for the process.
const StrategyClass& sma_momentum_class();
const StrategyClass& dual_sma_momentum_class();
const StrategyClass& rsi_momentum_class();
const StrategyClass& macd_crossover_class();

}  // namespace velmora::trader_core::strategies
