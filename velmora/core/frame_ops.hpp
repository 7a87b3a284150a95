#pragma once
// Numeric column operations over contiguous float64 data. NaN is a missing
// value. Every operation has an output-span form that allocates nothing and,
// if it has one output, a convenience form returning a new column; inputs are
// never changed and outputs may not alias the input unless noted.
//
// Semantics (x_t is the value in row t):
// - rolling_sum / rolling_mean (window n, minimum count m): over the values
//   present among rows t-n+1..t; missing when fewer than m are present. The
//   sum is the window's exactly rounded sum (its values summed without
//   error, then rounded once), the mean that divided by the count, as if the
//   window were summed alone: nothing that has left the window affects a row.
//   A window whose present values are all equal gives exactly that value as
//   the mean. Infinities count as present: the sum and mean are then +-inf,
//   or NaN with both signs, as IEEE arithmetic on the window gives. With
//   m = 0 a window with no present value sums to 0; its mean is missing.
// - rolling_std: sample standard deviation (divisor count-1) of the present
//   values of the window, within a few ulps of an exact two-pass computation
//   (within about 2^-100 of the window's sum of squares where the deviation
//   is below about 1e-8 of the values);
//   missing when fewer than max(m, 2) are present or when the window holds an
//   infinity; exactly 0 for a window of equal values.
//   (The exact sums hold for values whose window spans up to about 150 bits,
//   which covers prices with bad ticks of 1e12 and volumes; beyond that a
//   result is still within an ulp or so.)
// - rolling_mean_var (complete windows, m = n): the mean of rolling_mean and
//   the sample variance whose square root rolling_std gives, both from one
//   pass; missing as those are.
// - ewm_mean (factor a, not adjusted): missing before the first present value,
//   which it equals; then y = (w*y + a*x) / (w + a) with w = (1-a)^g, g the
//   rows since the last present value; a missing x repeats y; x == y keeps y.
// - ewm_mean2 / ewm_mean_diff / ewm_mean_residual: from one pass, two such
//   means of one column, their difference, or a mean and x minus it; each
//   exactly what ewm_mean and a subtraction give.
// - diff: x_t - x_(t-1), missing in row 0 or where either is missing.
// - shift(k): row t takes x_(t-k); the first k rows are missing.
// - clip_lower/clip_upper: max(x, lo) / min(x, hi), missing stays missing.
// - where: x where cond holds, else `other`.
// - cumsum: running total of the present values; a missing x is missing in
//   the result and the total goes on without it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/core/frame.hpp"

namespace velmora::core::ops {

/// ValueError "window must be a positive integer" for window < 1, and
/// "min_periods <m> must be <= window <n>" (m < 0 is an error too).
void check_window(std::int64_t window, std::int64_t min_count);

void rolling_sum(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out);
void rolling_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out);
void rolling_std(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out);
/// Rolling mean and sample variance over complete windows (min count = window).
void rolling_mean_var(std::span<const double> x, std::int64_t window, std::span<double> mean, std::span<double> var);
/// ValueError "alpha must satisfy 0 < alpha <= 1" otherwise.
void ewm_mean(std::span<const double> x, double alpha, std::span<double> out);
/// The exponential means with factors alpha_a and alpha_b into out_a and out_b.
void ewm_mean2(std::span<const double> x, double alpha_a, double alpha_b, std::span<double> out_a,
               std::span<double> out_b);
/// ewm_mean(x, alpha_a) - ewm_mean(x, alpha_b) row by row, from one pass.
void ewm_mean_diff(std::span<const double> x, double alpha_a, double alpha_b, std::span<double> out);
/// The exponential mean into `mean` and x - mean into `residual`, from one pass.
void ewm_mean_residual(std::span<const double> x, double alpha, std::span<double> mean, std::span<double> residual);
void diff(std::span<const double> x, std::span<double> out);
void shift(std::span<const double> x, std::int64_t periods, std::span<double> out);
void clip_lower(std::span<const double> x, double lo, std::span<double> out);
void clip_upper(std::span<const double> x, double hi, std::span<double> out);
void cumsum(std::span<const double> x, std::span<double> out);

Float64Column rolling_sum(std::span<const double> x, std::int64_t window, std::int64_t min_count);
Float64Column rolling_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count);
Float64Column rolling_std(std::span<const double> x, std::int64_t window, std::int64_t min_count);
Float64Column ewm_mean(std::span<const double> x, double alpha);
Float64Column ewm_mean_diff(std::span<const double> x, double alpha_a, double alpha_b);
/// The exponential mean with a = 2 / (span + 1); ValueError for span < 1.
Float64Column ewm_mean_span(std::span<const double> x, double span);
Float64Column diff(std::span<const double> x);
Float64Column shift(std::span<const double> x, std::int64_t periods);
Float64Column clip_lower(std::span<const double> x, double lo);
Float64Column clip_upper(std::span<const double> x, double hi);
Float64Column cumsum(std::span<const double> x);
/// x where cond is non-zero, else `other`.
Float64Column where(std::span<const double> x, std::span<const std::uint8_t> cond, double other);

}  // namespace velmora::core::ops
