#pragma once
// Technical indicators for users' own strategies: SMA, EMA, VWAP, RSI, MACD
// and Bollinger bands over a price series (VWAP over a frame of rows).
//
// Every function is stateless and leaves its input untouched. A result has the
// length and row labels of its input, row for row, and the input series'
// name; whole-number and boolean inputs are read as real numbers. NaN is a
// missing value; element-wise division follows IEEE rules (x/0 is +-inf by
// the sign of x, 0/0 is missing).
//
// Two ways to pass parameters:
// - typed:   indicators::SMA(close, 20), indicators::EMA(close, 12, 0.2)
// - dynamic: indicators::kw::SMA(close, {{"period", 20.9}}) takes the
//   parameters by name from a core::Kwargs bag, as a configuration file or a
//   scripting layer hands them over. Whole-number parameters take any number
//   and truncate it toward zero (20.9 acts as 20); a value of the wrong kind
//   is a core::TypeError "<param> must be a number, not str", an unknown name
//   "SMA() got an unexpected keyword argument 'x'", and a missing required
//   period "SMA() missing 1 required positional argument: 'period'".
//
// Errors of the column operations propagate unchanged: a period below 1 for
// SMA/RSI/BollingerBands is core::ValueError "window must be a positive
// integer"; a smoothing factor outside 0 < alpha <= 1 is core::ValueError
// "alpha must satisfy 0 < alpha <= 1".

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"

namespace velmora::indicators {

/// MACD(data, fast, slow, signal) in the order (macd_line, signal_line, histogram).
struct MACDResult {
    core::Series macd_line;
    core::Series signal_line;
    core::Series histogram;
};

/// BollingerBands(data, period, std_dev) in the order (upper, middle, lower).
struct BollingerBandsResult {
    core::Series upper;
    core::Series middle;
    core::Series lower;
};

/// Simple moving average: the mean of the last `period` rows, missing until
/// `period` rows are seen and wherever one of them is missing.
/// Lookback: period - 1 rows.
core::Series SMA(const core::Series& data, std::int64_t period);

/// Exponential moving average, not adjusted, with factor `alpha` when given,
/// else 2 / (period + 1); `period` is then ignored. It starts at the first
/// present value; a missing row repeats the previous mean and a gap of g rows
/// weighs the old mean by (1 - alpha)^g. Without `alpha` a period of -1 is
/// core::ZeroDivisionError "float division".
core::Series EMA(const core::Series& data, std::int64_t period, std::optional<double> alpha = std::nullopt);

/// Volume-weighted average price from the first row on (no session reset):
/// cumulative price*volume over cumulative volume. A row with a missing price
/// is missing and its price*volume stays out of later totals, while its volume
/// still counts. The result is unnamed and has the frame's row labels.
/// core::ValueError "DataFrame must have '<price_col>' and '<volume_col>'
/// columns" when either column is absent.
core::Series VWAP(const core::Frame& df, const std::string& price_col = "price",
                  const std::string& volume_col = "volume");

/// Relative strength index over simple rolling means of gains and losses:
/// 100 - 100 / (1 + mean gain / mean loss). The first row's change and the
/// changes around a missing price count as zero. 100 with gains only, 0 with
/// losses only, missing with neither. Lookback: period - 1 rows.
core::Series RSI(const core::Series& data, std::int64_t period = 14);

/// EMA(fast) - EMA(slow), its EMA(signal) and their difference, all with the
/// default factors. The periods are not checked against each other.
MACDResult MACD(const core::Series& data, std::int64_t fast_period = 12, std::int64_t slow_period = 26,
                std::int64_t signal_period = 9);

/// SMA(period) plus and minus std_dev sample standard deviations of the same
/// window. Lookback: period - 1 rows (the bands need period >= 2).
BollingerBandsResult BollingerBands(const core::Series& data, std::int64_t period = 20, double std_dev = 2.0);

/// The same functions with their parameters given by name (see the top of
/// this file). Names and defaults are those of the typed forms.
namespace kw {
core::Series SMA(const core::Series& data, const core::Kwargs& params);
core::Series EMA(const core::Series& data, const core::Kwargs& params);
core::Series VWAP(const core::Frame& df, const core::Kwargs& params = core::Json::object());
core::Series RSI(const core::Series& data, const core::Kwargs& params = core::Json::object());
MACDResult MACD(const core::Series& data, const core::Kwargs& params = core::Json::object());
BollingerBandsResult BollingerBands(const core::Series& data, const core::Kwargs& params = core::Json::object());
}  // namespace kw

}  // namespace velmora::indicators
