#include "velmora/trader_core/utils/risk.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"

using velmora::core::Json;
using velmora::core::ValueError;
using namespace velmora::trader_core::utils;

namespace {

using Series = std::vector<double>;
const std::optional<double> none;

// Seven returns: longer than one block of the four-lane sums, with a tail.
const Series kMixed = {0.01, -0.02, 0.03, 0.015, -0.005, 0.0, 0.02};

}  // namespace

TEST(RiskSharpe, AnnualisedAndRounded) {
    const struct { Series returns; double rf; std::int64_t periods; std::optional<double> sharpe; } cases[] = {
        {{0.01, 0.02, 0.03}, 0.0, 252, 31.749},
        {{0.01, 0.02, 0.03}, 0.05, 252, 31.434},
        {{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09}, 0.0, 252, 28.9828},
        {kMixed, 0.0, 252, 6.7505},
        {kMixed, 0.1, 12, -0.2455},
        // Undefined: too few returns, no deviation, no periods.
        {{}, 0.0, 252, none},
        {{0.01}, 0.0, 252, none},
        {{0.02, 0.02}, 0.0, 252, none},
        // Three times 0.1 does not sum to exactly 0.3: equal values must still give no deviation.
        {{0.1, 0.1, 0.1}, 0.0, 252, none},
        {Series(1001, 0.1), 0.0, 252, none},
        {{0.01, 0.02, 0.03}, 0.0, 0, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculate_sharpe_ratio(c.returns, c.rf, c.periods), c.sharpe) << c.returns.size() << " returns";
}

TEST(RiskSortino, DownsideDeviationAroundItsOwnMean) {
    const struct { Series returns; double rf; std::int64_t periods; std::optional<double> sortino; } cases[] = {
        {{0.02, -0.01, -0.03, 0.04}, 0.0, 252, 5.6125},
        {kMixed, 0.0, 252, 10.6904},
        // A return of exactly 0 is not a downside return: only one remains.
        {{0.02, -0.01, 0.0, 0.04}, 0.0, 252, none},
        // Equal downside returns have no deviation.
        {{-0.01, -0.01, 0.02}, 0.0, 252, none},
        {{-0.1, -0.1, -0.1, 0.5}, 0.0, 252, none},
        {{-0.01}, 0.0, 252, none},
        {{0.02, -0.01, -0.03, 0.04}, 0.0, 0, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculate_sortino_ratio(c.returns, c.rf, c.periods), c.sortino) << c.returns.size() << " returns";
}

TEST(RiskVolatility, SampleDeviationAnnualised) {
    const struct { Series returns; std::int64_t periods; std::optional<double> vol; } cases[] = {
        {{0.01, 0.02, 0.03}, 252, 0.1587},
        {{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09}, 252, 0.4347},
        {kMixed, 12, 0.0582},
        {{0.1, 0.1, 0.1}, 252, 0.0},
        {{0.01, 0.02, 0.03}, 0, 0.0},
        {{0.01}, 252, none},
        {{}, 252, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculate_volatility(c.returns, c.periods), c.vol) << c.returns.size() << " returns";
}

TEST(RiskRatios, NegativePeriodsAreRefusedWhateverTheReturns) {
    for (const Series& returns : {Series{0.01, 0.02, 0.03}, Series{}, Series{0.01}}) {
        EXPECT_THROW(calculate_sharpe_ratio(returns, 0.0, -1), ValueError);
        EXPECT_THROW(calculate_sortino_ratio(returns, 0.0, -252), ValueError);
        EXPECT_THROW(calculate_volatility(returns, -1), ValueError);
    }
    try {
        calculate_volatility(Series{0.01, 0.02}, -12);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "periods_per_year must be 0 or more, not -12");
    }
}

TEST(RiskMaxDrawdown, LargestAbsoluteFallFromRunningPeak) {
    const struct { Series values; MaxDrawdown expected; } cases[] = {
        // The series' peak may come after the trough.
        {{100, 80, 120}, {20, 20.0, 120, 80, 2, 1}},
        // A later fall of the same size (130 to 100) keeps the earlier trough.
        {{100, 120, 90, 130, 100}, {30, 25.0, 130, 90, 3, 2}},
        // The largest fall in rupees wins, not the largest in percent (10 to 5).
        {{10, 5, 100, 60}, {40, 40.0, 100, 60, 2, 3}},
        // A repeated high keeps its first index.
        {{50, 70, 70, 35}, {35, 50.0, 70, 35, 1, 3}},
        {{}, {0.0, 0.0, 0.0, 0.0, 0, 0}},
        {{50}, {0.0, 0.0, 50, 50, 0, 0}},
        {{1, 2, 3}, {0.0, 0.0, 3, 1, 2, 0}},
        // No percentage from a peak that is not above zero.
        {{-10, -20}, {10, 0.0, -10, -20, 0, 1}},
        // The percentage is rounded to 2 places: 1/3 of the peak.
        {{300, 200}, {100, 33.33, 300, 200, 0, 1}},
    };
    for (const auto& c : cases) {
        const MaxDrawdown got = calculate_max_drawdown(c.values);
        EXPECT_EQ(got, c.expected) << got.to_dict().dump();
    }
}

TEST(RiskMaxDrawdown, DictionaryKeysInOrder) {
    const Json d = calculate_max_drawdown(Series{100, 80, 120}).to_dict();
    const Json expected = Json::parse(
        R"({"max_drawdown": 20.0, "max_drawdown_pct": 20.0, "peak_value": 120.0, "trough_value": 80.0,
            "peak_index": 2, "trough_index": 1})");
    EXPECT_EQ(d, expected);
    EXPECT_EQ(d.dump(), expected.dump());
    EXPECT_TRUE(d["peak_index"].is_number_integer());
}

TEST(RiskReturns, SkipsPairsFromNonPositiveValues) {
    const struct { Series values; Series returns; } cases[] = {
        {{100, 110, 99}, {0.1, -0.1}},
        {{0, 50, 100}, {1.0}},
        {{100, -50, 25}, {-1.5}},
        {{5}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const Series got = calculate_returns(c.values);
        ASSERT_EQ(got.size(), c.returns.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.returns[i]);
    }
}
