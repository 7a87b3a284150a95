#pragma once
// Comparing float64 columns in tests: row by row, a missing value (NaN)
// matching only a missing value.

#include <cmath>
#include <cstddef>

#include <gtest/gtest.h>

#include "velmora/core/frame.hpp"

namespace velmora::testing {

/// tol == 0 asks for identical values; otherwise the absolute tolerance.
inline void expect_column(const core::Float64Column& got, const core::Float64Column& want, double tol = 0.0) {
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

}  // namespace velmora::testing
