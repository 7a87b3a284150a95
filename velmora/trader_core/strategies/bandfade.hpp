#pragma once
// Mean reversion templates for PSX equities.
//
// Both strategies fade a move away from a reference: they buy on every row
// whose close lies at or beyond the lower side of their band and sell on
// every row at or beyond the upper side, for as long as the close stays
// there (unlike the momentum strategies, which signal only on a crossing).
// The signal frame follows the same rules as the momentum strategies': a copy
// of the bars, the float64 indicator columns, then an int64 "signal"; a
// column of one of those names already in the bars is overwritten where it
// stands, and the caller's frame is never changed. A period or lookback below
// 1 fails in generate_signals with the column operation's ValueError.

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::trader_core::strategies {

/// Classic Bollinger-band revert-to-mean strategy.
///
/// "ma" and "std" are the rolling mean and sample standard deviation of the
/// close over `period` rows (both need a full window); "upper" and "lower"
/// lie `std_dev` deviations either side of "ma". Signal 1 where the close is
/// at or below "lower", -1 where it is at or above "upper" (a band of zero
/// width, as constant closes give, ends as -1), 0 where "ma" is missing.
class BollingerBandfadeStrategy : public BaseStrategy {
public:
    struct Options {
        std::int64_t period = 20;
        double std_dev = 2.0;
        /// Carried for the caller; the signals do not read it.
        std::optional<std::string> symbol;
    };

    BollingerBandfadeStrategy();
    explicit BollingerBandfadeStrategy(Options options);
    /// Keywords "period", "std_dev" and "symbol"; TypeError for any other.
    static BollingerBandfadeStrategy from_kwargs(const core::Kwargs& kwargs);

    std::int64_t period;
    double std_dev;
    std::optional<std::string> symbol;

    std::string class_name() const override { return "BollingerBandfadeStrategy"; }
    core::Frame generate_signals(const core::Frame& historical_data) const override;
    /// `df` when it has "close"; else a copy with "close" appended from
    /// "price"; else ValueError "DataFrame must have 'close' or 'price' column".
    static core::Frame ensure_close(const core::Frame& df);
};

/// Intraday VWAP reversion with simple bias.
///
/// "vwap" is the volume-weighted mean close of the last `lookback` rows
/// (negative volumes count as 0; a window without volume has no VWAP). Signal
/// 1 where the close is at least `threshold_pct` percent below it, -1 where
/// at least that far above (with a threshold of 0 a close on the VWAP sells),
/// 0 where "vwap" is missing. Needs "close" and "volume" and takes no "price"
/// in place of "close"; both columns are left as they are, integer ones
/// included, and only "vwap" and "signal" are added.
class VWAPReversionStrategy : public BaseStrategy {
public:
    struct Options {
        std::int64_t lookback = 30;
        double threshold_pct = 0.8;
        std::optional<std::string> symbol;
    };

    VWAPReversionStrategy();
    explicit VWAPReversionStrategy(Options options);
    /// Keywords "lookback", "threshold_pct" and "symbol".
    static VWAPReversionStrategy from_kwargs(const core::Kwargs& kwargs);

    std::int64_t lookback;
    /// Distance from the VWAP in percent (0.8 is 0.8 %).
    double threshold_pct;
    std::optional<std::string> symbol;

    std::string class_name() const override { return "VWAPReversionStrategy"; }
    /// ValueError "DataFrame must include 'close' and 'volume'" before any work
    /// when either column is missing.
    core::Frame generate_signals(const core::Frame& historical_data) const override;
};

/// The classes as values for the strategy registry; factories build from
/// keywords (symbols are ignored) and ids are stable for the process.
const StrategyClass& bollinger_bandfade_class();
const StrategyClass& vwap_reversion_class();

}  // namespace velmora::trader_core::strategies
