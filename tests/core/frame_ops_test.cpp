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
        // With a minimum count of 0 an empty window sums to 0; it has no mean.
        if (count < min_count) continue;
        w.sum[t] = static_cast<double>(sum);
        if (count == 0) continue;
        const long double mean = sum / count;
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

// A minimum count of 0: a window without a present value sums to 0 (there is
// nothing to average, so its mean and deviation stay missing), and an
// infinity that has left the window leaves no trace in the rows after it.
TEST(RollingOps, MinimumCountZeroSumsEmptyWindowsToZero) {
    const double inf = INFINITY;
    const Col x{1, N, N, N, 2, 4, inf, N, N, 287.5, 0.25};
    expect_column(ops::rolling_sum(x, 2, 0), Col{1, 1, 0, 0, 2, 6, inf, inf, 0, 287.5, 287.75});
    expect_column(ops::rolling_mean(x, 2, 0), Col{1, 1, N, N, 2, 3, inf, inf, N, 287.5, 143.875});
    expect_column(ops::rolling_std(x, 2, 0), Col{N, N, N, N, N, std::sqrt(2.0), N, N, N, N, std::sqrt(41256.28125)},
                  1e-12);
    expect_column(ops::rolling_sum(Col{N, N}, 5, 0), Col{0, 0});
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
        for (std::int64_t m : {n, n - 1, std::int64_t{1}, std::int64_t{0}}) {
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

// ---- Each window as if summed alone ------------------------------------------

namespace {

// One window on its own, in long double, which handles infinities as IEEE
// arithmetic does. For two-decimal prices below 2^12 the sum is exact (at
// most 59 significant bits), so rounding it once gives the exactly rounded
// window sum; `exact` says whether the window is of that kind. Larger values
// (whole numbers here) are summed apart, also exactly, so that two of them
// that cancel leave the small ones intact.
struct Alone {
    std::int64_t count = 0;
    bool exact = true, special = false;
    double sum = N, mean = N, sd = N, squares = 0;
};
Alone window_alone(const Col& x, std::size_t t, std::size_t n) {
    Alone a;
    long double small = 0, large = 0;
    for (std::size_t i = t + 1 >= n ? t + 1 - n : 0; i <= t; ++i) {
        if (std::isnan(x[i])) continue;
        (std::fabs(x[i]) < 4096 ? small : large) += x[i];
        a.squares += x[i] * x[i];
        ++a.count;
        a.special = a.special || std::isinf(x[i]);
    }
    a.exact = large == 0;
    const long double sum = large + small;
    if (a.count == 0) return a;
    a.sum = static_cast<double>(sum);
    a.mean = a.sum / static_cast<double>(a.count);
    // A window of equal values has exactly that value as its mean.
    const std::size_t begin = t + 1 >= n ? t + 1 - n : 0;
    bool equal = t + 1 - begin == static_cast<std::size_t>(a.count);
    for (std::size_t i = begin; i <= t && equal; ++i) equal = x[i] == x[t];
    if (equal) a.mean = x[t];
    if (a.count < 2 || a.special) return a;
    const long double m = sum / a.count;
    long double q = 0;
    for (std::size_t i = t + 1 >= n ? t + 1 - n : 0; i <= t; ++i)
        if (!std::isnan(x[i])) q += (x[i] - m) * (x[i] - m);
    a.sd = static_cast<double>(std::sqrt(q / (a.count - 1)));
    return a;
}

// How many doubles lie between a and b (0 when equal).
double ulps(double a, double b) {
    if (a == b) return 0;
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b));
}

Col paisa_walk(std::size_t rows, std::uint64_t seed, double start = 100.0) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int> step(-3, 3);
    Col x(rows);
    long cents = static_cast<long>(start * 100);
    for (double& v : x) {
        cents = std::max(1L, cents + step(gen));
        v = static_cast<double>(cents) / 100.0;
    }
    return x;
}

}  // namespace

TEST(RollingOps, EveryWindowAsIfSummedAlone) {
    const double inf = INFINITY;
    struct Case {
        const char* name;
        Col x;
    };
    std::vector<Case> cases;
    cases.push_back({"two-decimal prices", paisa_walk(3000, 1)});
    {
        // Bad ticks far above the price: the windows after them must be
        // exact again at once.
        Col x = paisa_walk(3000, 2);
        const double spikes[] = {1e8, 1e9, 1e10, 1e11, 1e12, -1e12, 3.7e11};
        for (std::size_t k = 0; k < std::size(spikes); ++k) x[150 + 397 * k] = spikes[k];
        x[2000] = x[2001] = 1e12;
        cases.push_back({"spikes", std::move(x)});
    }
    {
        Col x = paisa_walk(3000, 3);
        x[100] = inf;
        x[600] = -inf;
        x[1200] = inf;
        x[1205] = -inf;
        for (std::size_t i = 1800; i < 1830; ++i) x[i] = inf;  // a flat run of infinities
        for (std::size_t i = 2200; i < 3000; i += 37) x[i] = N;
        for (std::size_t i = 2500; i < 2540; ++i) x[i] = N;
        x[2499] = inf;  // leaves the shorter windows while they are empty
        cases.push_back({"infinities and gaps", std::move(x)});
    }
    {
        // Changes of a price: signed, small, often exactly 0.
        const Col p = paisa_walk(3001, 5);
        Col x(3000);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = p[i + 1] - p[i];
        cases.push_back({"price changes", std::move(x)});
    }
    {
        // Fractional volumes, then windows of zeros: their sum is 0, not a
        // rounding residue.
        std::mt19937_64 gen(4);
        std::uniform_int_distribution<int> tenths(1, 99);
        Col x(3000, 0.0);
        for (std::size_t i = 0; i < x.size(); ++i)
            if (i % 400 < 250) x[i] = tenths(gen) / 10.0 + (i % 3 == 0 ? 0.05 : 0.0);
        cases.push_back({"fractional volumes and zeros", std::move(x)});
    }

    for (const Case& c : cases) {
        for (std::int64_t n : {3, 20, 250}) {
            for (std::int64_t m : {n, std::int64_t{1}, std::int64_t{0}}) {
                SCOPED_TRACE(testing::Message() << c.name << ", window " << n << ", min count " << m);
                const Col sum = ops::rolling_sum(c.x, n, m), mean = ops::rolling_mean(c.x, n, m);
                const Col sd = ops::rolling_std(c.x, n, m);
                int failures = 0;
                for (std::size_t t = 0; t < c.x.size() && failures < 5; ++t) {
                    const Alone a = window_alone(c.x, t, static_cast<std::size_t>(n));
                    const auto is = [](double got, double want) {
                        return (std::isnan(got) && std::isnan(want)) || got == want;
                    };
                    bool ok = true;
                    if (a.count == 0 && m == 0) {
                        // Nothing present: the sum of nothing, no mean.
                        ok = sum[t] == 0.0 && std::isnan(mean[t]) && std::isnan(sd[t]);
                    } else if (a.count < std::max<std::int64_t>(m, 1)) {
                        ok = std::isnan(sum[t]) && std::isnan(mean[t]) && std::isnan(sd[t]);
                    } else if (a.special) {
                        // inf, -inf or NaN as the window alone gives; no deviation.
                        ok = is(sum[t], a.sum) && is(mean[t], a.mean) && std::isnan(sd[t]);
                    } else if (a.exact) {
                        ok = sum[t] == a.sum && mean[t] == a.mean;
                    } else {
                        ok = ulps(sum[t], a.sum) <= 1 && ulps(mean[t], a.mean) <= 1;
                    }
                    // The deviation within a few ulps; for windows whose
                    // deviation is below about 1e-8 of their values (noise
                    // of rounding), within 2^-100 of their sum of squares.
                    const auto sd_ok = [&] {
                        if (a.sd == 0) return sd[t] == 0;
                        const double off = std::fabs(sd[t] - a.sd) * (sd[t] + a.sd) * (a.count - 1);
                        return ulps(sd[t], a.sd) <= 4 || off <= 0x1p-100 * a.squares;
                    };
                    if (!a.special && a.count >= std::max<std::int64_t>(m, 2)) ok = ok && sd_ok();
                    if (!a.special && a.count < std::max<std::int64_t>(m, 2)) ok = ok && std::isnan(sd[t]);
                    if (!ok) {
                        ++failures;
                        ADD_FAILURE() << "row " << t << ": sum " << sum[t] << " (alone " << a.sum << "), mean "
                                      << mean[t] << " (" << a.mean << "), sd " << sd[t] << " (" << a.sd << ")";
                    }
                }
                // The one-pass mean and variance agree with the separate operations.
                if (m == n) {
                    Col mv(c.x.size()), var(c.x.size());
                    ops::rolling_mean_var(c.x, n, mv, var);
                    expect_column(mv, mean);
                    for (double& v : var) v = std::sqrt(v);
                    expect_column(var, sd);
                }
            }
        }
    }
}

TEST(RollingOps, MeansOfTwoDecimalPricesTieExactly) {
    // Summed left to right, 0.10 + 0.20 + 0.15 is 0.45000000000000007 and its
    // third lies above 0.15; the exactly rounded sum gives 0.15 itself.
    EXPECT_EQ(ops::rolling_mean(Col{0.10, 0.20, 0.15}, 3, 3)[2], 0.15);
    EXPECT_EQ(ops::rolling_sum(Col{0.10, 0.20, 0.15}, 3, 3)[2], 0.45);
    // A short series and a long one (whose rows run in four segments side
    // by side) give the same numbers for the same windows.
    const Col x = paisa_walk(5000, 9, 0.5);
    const Col head(x.begin(), x.begin() + 40);
    const Col long_mean = ops::rolling_mean(x, 20, 20), short_mean = ops::rolling_mean(head, 20, 20);
    for (std::size_t t = 19; t < head.size(); ++t) EXPECT_EQ(short_mean[t], long_mean[t]) << t;
}
