/*
 * Checks that format_pkr rounds the exact binary value of a double to hundredths, ties to even,
 * and keeps signed zero, infinity and NaN; format_price and format_balance must give the same
 * results.
 */
#include "velmora/utils/currency.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

using namespace velmora::utils;

TEST(Currency, RoundsExactDoubleToHundredthsTiesToEven) {
    // 2.675 and 1.005 are stored a little below their decimals, so they round down. 0.125 and
    // 0.375 are exact ties and go to the even digit: 0.12 and 0.38.
    const struct { double in, out; } cases[] = {
        {2.675, 2.67}, {1.005, 1.0}, {0.125, 0.12}, {0.375, 0.38}, {0.015, 0.01}, {0.025, 0.03},
        {99.995, 100.0}, {-0.005, -0.01}, {1234567.891, 1234567.89}, {1e300, 1e300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_pkr(c.in), c.out) << c.in;
        // The three functions agree for every argument.
        EXPECT_EQ(format_price(c.in), format_pkr(c.in));
        EXPECT_EQ(format_balance(c.in), format_pkr(c.in));
    }
}

TEST(Currency, SignedZeroNonFiniteAndIntegers) {
    // -0.001 rounds to a zero that keeps its minus sign.
    EXPECT_EQ(format_pkr(-0.001), 0.0);
    EXPECT_TRUE(std::signbit(format_pkr(-0.001)));
    EXPECT_EQ(format_pkr(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(format_pkr(std::nan(""))));
    // An integer argument still returns a double.
    static_assert(std::is_same_v<decltype(format_pkr(3)), double>);
    EXPECT_EQ(format_pkr(3), 3.0);
}
