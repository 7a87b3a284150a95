#pragma once
// Risk metrics over plain series of numbers: Sharpe, Sortino and volatility of
// periodic returns, and the maximum drawdown and simple returns of a series of
// portfolio values.
//
// Returns are fractions per period (0.01 is a gain of 1 %). Annualising
// multiplies a mean by `periods_per_year` and a standard deviation by its
// square root; `risk_free_rate` is an annual rate subtracted after
// annualising. Standard deviations are sample deviations (n - 1); a series of
// equal values has a deviation of exactly 0. A ratio that is undefined is
// std::nullopt, not an error. Ratios are correctly rounded to 4 decimals (ties
// to even), the drawdown percentage to 2. A negative `periods_per_year` is a
// core::ValueError. The functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::trader_core::utils {

/// (annualised mean return - risk_free_rate) / annualised deviation. No value
/// for fewer than 2 returns, a deviation of 0, or periods_per_year 0.
std::optional<double> calculate_sharpe_ratio(std::span<const double> returns, double risk_free_rate = 0.0,
                                             std::int64_t periods_per_year = 252);

/// (annualised mean of all returns - risk_free_rate) / annualised deviation of
/// the downside returns (those strictly below 0), taken around their own mean.
/// No value for fewer than 2 returns, fewer than 2 downside returns, a
/// downside deviation of 0, or periods_per_year 0.
std::optional<double> calculate_sortino_ratio(std::span<const double> returns, double risk_free_rate = 0.0,
                                              std::int64_t periods_per_year = 252);

/// The largest fall from a running peak to a later value.
struct MaxDrawdown {
    /// The largest fall, in the units of the values (0.0 if they never fall).
    double max_drawdown = 0.0;
    /// That fall as a percentage of the running peak it was measured from,
    /// 2 decimals; 0.0 when that peak was not above zero. It belongs to the
    /// largest fall in absolute terms, not the largest fall in percent.
    double max_drawdown_pct = 0.0;
    /// The highest value of the whole series; it may come after the trough.
    double peak_value = 0.0;
    /// The value at which the largest fall was measured (earliest on a tie).
    double trough_value = 0.0;
    /// Index of the first occurrence of the highest value.
    std::size_t peak_index = 0;
    std::size_t trough_index = 0;

    /// {"max_drawdown", "max_drawdown_pct", "peak_value", "trough_value",
    ///  "peak_index", "trough_index"} in this order.
    core::Json to_dict() const;

    friend bool operator==(const MaxDrawdown&, const MaxDrawdown&) = default;
};

/// Walks the values once. Fewer than 2 values: no fall, and peak and trough are
/// the only value (or 0.0) at index 0.
MaxDrawdown calculate_max_drawdown(std::span<const double> portfolio_values);

/// Sample deviation of the returns x sqrt(periods_per_year). No value for
/// fewer than 2 returns; equal returns give 0.0.
std::optional<double> calculate_volatility(std::span<const double> returns, std::int64_t periods_per_year = 252);

/// (v[i] - v[i-1]) / v[i-1] for each pair whose earlier value is above 0. A
/// pair starting at 0 or below is skipped without a placeholder, so positions
/// in the result may not line up with the input.
std::vector<double> calculate_returns(std::span<const double> portfolio_values);

}  // namespace velmora::trader_core::utils
