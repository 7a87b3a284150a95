#include "velmora/core/frame_ops.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"

namespace ops = velmora::core::ops;
using Col = velmora::core::Float64Column;

namespace {
constexpr double N = NAN;

void expect_col(const Col& got, const Col& want, double tol = 0.0) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "row " << i << " got " << got[i];
        } else if (tol == 0.0) {
            EXPECT_EQ(got[i], want[i]) << "row " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], tol) << "row " << i;
        }
    }
}
}  // namespace

TEST(RollingOps, MeanSumWithMinimumCounts) {
    expect_col(ops::rolling_mean(Col{1, 2, 3, 4}, 2, 2), Col{N, 1.5, 2.5, 3.5});
    expect_col(ops::rolling_mean(Col{1, N, 3, 4}, 2, 2), Col{N, N, N, 3.5});
    expect_col(ops::rolling_mean(Col{1, N, 3, 4}, 3, 1), Col{1, 1, 2, 3.5});
    expect_col(ops::rolling_sum(Col{1, 2, 3, 4, N}, 3, 3), Col{N, N, 6, 9, N});
    expect_col(ops::rolling_mean(Col{}, 3, 3), Col{});
}

TEST(RollingOps, StdIsSampleAndExactlyZeroOnConstantWindows) {
    expect_col(ops::rolling_std(Col{1, 2, 3, 4}, 2, 2), Col{N, std::sqrt(0.5), std::sqrt(0.5), std::sqrt(0.5)}, 1e-15);
    expect_col(ops::rolling_std(Col{2, 4, 4, 4, 5, 5, 7, 9}, 8, 8), Col{N, N, N, N, N, N, N, std::sqrt(32.0 / 7.0)}, 1e-12);
    expect_col(ops::rolling_std(Col{5, 6, 7}, 1, 1), Col{N, N, N});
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

TEST(RollingOps, BadWindowsAreValueErrors) {
    const Col x{1, 2, 3};
    for (std::int64_t w : {0, -1, -5}) EXPECT_THROW(ops::rolling_mean(x, w, 1), velmora::core::ValueError);
    EXPECT_THROW(ops::rolling_std(x, 2, 3), velmora::core::ValueError);
}

TEST(EwmMean, GapsWeightedByPositionAndStartAtFirstValue) {
    expect_col(ops::ewm_mean(Col{1, N, 3}, 0.5), Col{1, 1, 7.0 / 3.0}, 1e-15);
    expect_col(ops::ewm_mean(Col{10, 20, 30}, 0.5), Col{10, 15, 22.5});
    expect_col(ops::ewm_mean(Col{N, N, 4, 6}, 0.5), Col{N, N, 4, 5});
    expect_col(ops::ewm_mean(Col{3, 1, 4}, 1.0), Col{3, 1, 4});
    // A value equal to the mean keeps it exactly.
    const Col flat = ops::ewm_mean(Col{0.1, 0.1, 0.1, 0.1}, 2.0 / 13.0);
    for (double v : flat) EXPECT_EQ(v, 0.1);
    for (double a : {0.0, -0.1, 1.5, double(N)}) EXPECT_THROW(ops::ewm_mean(Col{1}, a), velmora::core::ValueError);
    expect_col(ops::ewm_mean_span(Col{10, 20, 30}, 3), Col{10, 15, 22.5});
}

TEST(ElementOps, DiffShiftClipCumsumWhere) {
    expect_col(ops::diff(Col{1, 4, N, 10}), Col{N, 3, N, N});
    expect_col(ops::shift(Col{1, 2, 3}, 1), Col{N, 1, 2});
    expect_col(ops::shift(Col{1, 2, 3}, -1), Col{2, 3, N});
    expect_col(ops::clip_lower(Col{-1, 2, N}, 0), Col{0, 2, N});
    expect_col(ops::clip_upper(Col{-1, 2, N}, 0), Col{-1, 0, N});
    expect_col(ops::cumsum(Col{1, N, 2, 3}), Col{1, N, 3, 6});
    const std::vector<std::uint8_t> cond{1, 0, 1};
    expect_col(ops::where(Col{5, 6, N}, cond, 0.0), Col{5, 0, N});
}
