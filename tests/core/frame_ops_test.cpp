#include "velmora/core/frame_ops.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/columns.hpp"

#include "velmora/core/errors.hpp"

using velmora::testing::expect_column;

namespace ops = velmora::core::ops;
using Col = velmora::core::Float64Column;

namespace {
constexpr double N = NAN;

// A random walk of prices to the paisa with about one row in 100 missing and
// a flat stretch near the end: long enough for the running sums to be
// rebuilt many times.
Col walk_with_gaps(std::size_t rows, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> step(0.0, 0.01);
    std::uniform_int_distribution<int> hole(0, 99);
    Col x(rows);
    double p = 250.0;
    for (std::size_t i = 0; i < rows; ++i) {
        p *= std::exp(step(gen));
        x[i] = hole(gen) == 0 ? N : std::round(p * 100.0) / 100.0;
    }
    for (std::size_t i = rows - 400; i < rows - 50; ++i) x[i] = 101.37;
    return x;
}

// Sum, mean and sample deviation over the present values of each window,
// summed afresh in long double; missing under the same counts as the ops.
struct WindowStats {
    Col sum, mean, sd;
};
WindowStats direct_window_stats(const Col& x, std::size_t n, std::int64_t min_count) {
    WindowStats w{Col(x.size(), N), Col(x.size(), N), Col(x.size(), N)};
    for (std::size_t t = 0; t < x.size(); ++t) {
        long double sum = 0;
        std::int64_t count = 0;
        for (std::size_t i = t + 1 >= n ? t + 1 - n : 0; i <= t; ++i) {
            if (std::isnan(x[i])) continue;
            sum += x[i];
            ++count;
        }
        if (count < std::max<std::int64_t>(min_count, 1)) continue;
        const long double mean = sum / count;
        w.sum[t] = static_cast<double>(sum);
        w.mean[t] = static_cast<double>(mean);
        if (count < std::max<std::int64_t>(min_count, 2)) continue;
        long double q = 0;
        for (std::size_t i = t + 1 >= n ? t + 1 - n : 0; i <= t; ++i)
            if (!std::isnan(x[i])) q += (x[i] - mean) * (x[i] - mean);
        w.sd[t] = static_cast<double>(std::sqrt(q / (count - 1)));
    }
    return w;
}

// The documented exponential mean, one row at a time.
Col one_row_ewm(const Col& x, double a) {
    Col y(x.size(), N);
    double mean = N, w = 1.0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        if (std::isnan(mean)) {
            mean = x[t];
        } else {
            w *= 1.0 - a;
            if (!std::isnan(x[t])) {
                mean = (w * mean + a * x[t]) / (w + a);
                w = 1.0;
            }
        }
        y[t] = mean;
    }
    return y;
}
}  // namespace

TEST(RollingOps, MeanSumWithMinimumCounts) {
    expect_column(ops::rolling_mean(Col{1, 2, 3, 4}, 2, 2), Col{N, 1.5, 2.5, 3.5});
    expect_column(ops::rolling_mean(Col{1, N, 3, 4}, 2, 2), Col{N, N, N, 3.5});
    expect_column(ops::rolling_mean(Col{1, N, 3, 4}, 3, 1), Col{1, 1, 2, 3.5});
    expect_column(ops::rolling_sum(Col{1, 2, 3, 4, N}, 3, 3), Col{N, N, 6, 9, N});
    expect_column(ops::rolling_mean(Col{}, 3, 3), Col{});
}

TEST(RollingOps, StdIsSampleAndExactlyZeroOnConstantWindows) {
    expect_column(ops::rolling_std(Col{1, 2, 3, 4}, 2, 2), Col{N, std::sqrt(0.5), std::sqrt(0.5), std::sqrt(0.5)}, 1e-15);
    expect_column(ops::rolling_std(Col{2, 4, 4, 4, 5, 5, 7, 9}, 8, 8), Col{N, N, N, N, N, N, N, std::sqrt(32.0 / 7.0)}, 1e-12);
    expect_column(ops::rolling_std(Col{5, 6, 7}, 1, 1), Col{N, N, N});
    // Constant windows: mean exactly the value and deviation exactly 0, also
    // after a long varying stretch has run through the running sums.
    Col x;
    for (int i = 0; i < 5000; ++i) x.push_back(100.0 + 0.1 * (i % 7));
    for (int i = 0; i < 30; ++i) x.push_back(101.37);
    const Col mean = ops::rolling_mean(x, 20, 20), sd = ops::rolling_std(x, 20, 20);
    EXPECT_EQ(mean.back(), 101.37);
    EXPECT_EQ(sd.back(), 0.0);
    // Long series stay accurate against a direct computation.
    for (std::size_t t = 4000; t < 4010; ++t) {
        double s = 0;
        for (std::size_t i = t - 19; i <= t; ++i) s += x[i];
        EXPECT_NEAR(mean[t], s / 20, 1e-12);
    }
}

// Complete windows (minimum count = window) take a faster loop than other
// minimum counts; both must match a direct computation, missing rows, rebuilt
// sums and flat windows included.
TEST(RollingOps, EveryMinimumCountMatchesDirectSums) {
    const Col x = walk_with_gaps(6000, 7);
    const std::size_t flat_end = x.size() - 51;
    for (std::int64_t n : {1, 2, 3, 20, 300}) {
        for (std::int64_t m : {n, n - 1, std::int64_t{1}}) {
            SCOPED_TRACE(testing::Message() << "window " << n << ", min count " << m);
            const WindowStats want = direct_window_stats(x, static_cast<std::size_t>(n), m);
            const Col mean = ops::rolling_mean(x, n, m), sd = ops::rolling_std(x, n, m);
            expect_column(ops::rolling_sum(x, n, m), want.sum, 1e-9);
            expect_column(mean, want.mean, 1e-11);
            // Deviations of a paisa next to prices of hundreds of rupees.
            expect_column(sd, want.sd, 5e-8);
            if (n < 300) {
                EXPECT_EQ(mean[flat_end], 101.37);
                if (n > 1) {
                    EXPECT_EQ(sd[flat_end], 0.0);
                }
            }
        }
    }
}

TEST(RollingOps, MeanVarGivesRollingMeanAndStdInOnePass) {
    const Col x = walk_with_gaps(3000, 8);
    for (std::int64_t n : {1, 2, 20, 300}) {
        SCOPED_TRACE(n);
        Col mean(x.size()), var(x.size());
        ops::rolling_mean_var(x, n, mean, var);
        expect_column(mean, ops::rolling_mean(x, n, n));
        Col sd(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) sd[i] = std::sqrt(var[i]);
        expect_column(sd, ops::rolling_std(x, n, n));
    }
    Col mean(3), short_var(2);
    EXPECT_THROW(ops::rolling_mean_var(Col{1, 2, 3}, 2, mean, short_var), velmora::core::ValueError);
    EXPECT_THROW(ops::rolling_mean_var(Col{1, 2, 3}, 0, mean, mean), velmora::core::ValueError);
}

TEST(RollingOps, BadWindowsAreValueErrors) {
    const Col x{1, 2, 3};
    for (std::int64_t w : {0, -1, -5}) EXPECT_THROW(ops::rolling_mean(x, w, 1), velmora::core::ValueError);
    EXPECT_THROW(ops::rolling_std(x, 2, 3), velmora::core::ValueError);
}

TEST(EwmMean, GapsWeightedByPositionAndStartAtFirstValue) {
    expect_column(ops::ewm_mean(Col{1, N, 3}, 0.5), Col{1, 1, 7.0 / 3.0}, 1e-15);
    expect_column(ops::ewm_mean(Col{10, 20, 30}, 0.5), Col{10, 15, 22.5});
    expect_column(ops::ewm_mean(Col{N, N, 4, 6}, 0.5), Col{N, N, 4, 5});
    expect_column(ops::ewm_mean(Col{3, 1, 4}, 1.0), Col{3, 1, 4});
    // A value equal to the mean keeps it exactly.
    const Col flat = ops::ewm_mean(Col{0.1, 0.1, 0.1, 0.1}, 2.0 / 13.0);
    for (double v : flat) EXPECT_EQ(v, 0.1);
    for (double a : {0.0, -0.1, 1.5, double(N)}) EXPECT_THROW(ops::ewm_mean(Col{1}, a), velmora::core::ValueError);
    expect_column(ops::ewm_mean_span(Col{10, 20, 30}, 3), Col{10, 15, 22.5});
}

// Stretches without gaps take two rows per step; the means stay within
// rounding of the one-row recurrence, and the two-mean forms give exactly what
// ewm_mean gives.
TEST(EwmMean, PairedStepsFollowTheOneRowRecurrence) {
    Col x = walk_with_gaps(5000, 9);
    x[0] = x[1] = N;
    for (double a : {2.0 / 21.0, 0.5, 1.0, 0.013}) {
        SCOPED_TRACE(a);
        const Col y = ops::ewm_mean(x, a), want = one_row_ewm(x, a);
        ASSERT_EQ(y.size(), want.size());
        for (std::size_t i = 0; i < y.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(y[i])) << "row " << i;
            } else {
                EXPECT_NEAR(y[i], want[i], 1e-12 * want[i]) << "row " << i;
            }
        }
    }
    // A value equal to the mean keeps it exactly, also as the second row of a
    // pair.
    const double m = 0.9 * 1.0 + 0.1 * 101.37;
    expect_column(ops::ewm_mean(Col{1, 101.37, m, m, m}, 0.1), Col{1, m, m, m, m});

    for (auto [a, b] : {std::pair{2.0 / 13.0, 2.0 / 27.0}, std::pair{1.0, 0.3}, std::pair{0.5, 0.5}}) {
        SCOPED_TRACE(a);
        Col ya(x.size()), yb(x.size()), line(x.size()), mean(x.size()), residual(x.size());
        ops::ewm_mean2(x, a, b, ya, yb);
        ops::ewm_mean_diff(x, a, b, line);
        ops::ewm_mean_residual(x, a, mean, residual);
        const Col want_a = ops::ewm_mean(x, a), want_b = ops::ewm_mean(x, b);
        expect_column(ya, want_a);
        expect_column(yb, want_b);
        expect_column(mean, want_a);
        Col want_line(x.size()), want_residual(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            want_line[i] = want_a[i] - want_b[i];
            want_residual[i] = x[i] - want_a[i];
        }
        expect_column(line, want_line);
        expect_column(residual, want_residual);
    }
    Col out(1), short_out(0);
    EXPECT_THROW(ops::ewm_mean2(Col{1}, 0.5, 0.0, out, out), velmora::core::ValueError);
    EXPECT_THROW(ops::ewm_mean_diff(Col{1}, 1.5, 0.5, out), velmora::core::ValueError);
    EXPECT_THROW(ops::ewm_mean_residual(Col{1}, 0.5, out, short_out), velmora::core::ValueError);
}

TEST(ElementOps, DiffShiftClipCumsumWhere) {
    expect_column(ops::diff(Col{1, 4, N, 10}), Col{N, 3, N, N});
    expect_column(ops::shift(Col{1, 2, 3}, 1), Col{N, 1, 2});
    expect_column(ops::shift(Col{1, 2, 3}, -1), Col{2, 3, N});
    expect_column(ops::clip_lower(Col{-1, 2, N}, 0), Col{0, 2, N});
    expect_column(ops::clip_upper(Col{-1, 2, N}, 0), Col{-1, 0, N});
    expect_column(ops::cumsum(Col{1, N, 2, 3}), Col{1, N, 3, 6});
    const std::vector<std::uint8_t> cond{1, 0, 1};
    expect_column(ops::where(Col{5, 6, N}, cond, 0.0), Col{5, 0, N});
}
