/*
 * Checks the indicator functions in three ways: against small hand-worked fixtures, against
 * reference results built from the column operations on long seeded random walks, and through the
 * error messages and the keyword-argument forms. The anonymous-namespace helpers make the inputs
 * (constant runs, ramps, price walks with missing rows) and the references (RSI built step by step
 * from diff and rolling means, and two-pass window statistics). Each result is compared with
 * expect_column, with a tolerance where running sums may drift and exactly where strategies need
 * identical numbers. Each test builds its own series, so tests do not depend on each other or on
 * their order.
 */
#include "velmora/indicators.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/columns.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/frame_ops.hpp"

using velmora::testing::expect_column;

namespace ind = velmora::indicators;
namespace core = velmora::core;
namespace ops = velmora::core::ops;
using Col = core::Float64Column;
using core::Json;
using core::Series;

namespace {
// Short name for NaN, used both for missing input rows and for outputs that must be missing.
constexpr double N = NAN;

Col repeat(double v, std::size_t n) { return Col(n, v); }
// Linear sequence start, start+step, and so on; ramp(100, -1.5, 20) runs from 100 down to 71.5.
Col ramp(double start, double step, std::size_t n) {
    Col x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = start + step * static_cast<double>(i);
    return x;
}

// A random walk of prices with a few missing rows: long enough that the
// running sums go through several rebuilds.
Col walk(std::size_t n, std::uint64_t seed) {
    // A fixed seed makes each walk reproducible, so a failure can be replayed exactly.
    std::mt19937_64 gen(seed);
    // Steps are applied to the logarithm of the price through exp, so prices stay positive and
    // move by about 1% a row.
    std::normal_distribution<double> step(0.0, 0.01);
    // A draw of 0 out of 200 values makes about one row in 200 missing.
    std::uniform_int_distribution<int> hole(0, 199);
    Col x(n);
    double p = 250.0;
    for (double& v : x) {
        p *= std::exp(step(gen));
        // The step is drawn before the hole, and p advances on missing rows too, so swapping the
        // two draws would change every later price. Present prices are rounded to cents.
        v = hole(gen) == 0 ? N : std::round(p * 100.0) / 100.0;
    }
    return x;
}

// x / y in the arithmetic the indicators document: IEEE, so x/0 is +-inf and
// 0/0 is NaN.
Col divide(const Col& a, const Col& b) {
    Col out(a.size());
    // Plain division with no zero check, so a zero loss mean gives +inf and two zero means give
    // NaN.
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] / b[i];
    return out;
}

// RSI from the column operations, one step at a time.
Col reference_rsi(const Col& x, std::int64_t period) {
    // Comparisons with a NaN delta are false, so the first row and both rows next to a missing
    // price count as neither gain nor loss.
    const Col delta = ops::diff(x);
    Col up(x.size()), down(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        up[i] = delta[i] > 0 ? delta[i] : 0.0;
        down[i] = -(delta[i] < 0 ? delta[i] : 0.0);
    }
    // rs is mean gain over mean loss. All-gain windows give +inf and an RSI of 100, and flat
    // windows give 0/0, so their RSI is NaN.
    const Col rs = divide(ops::rolling_mean(up, period, period), ops::rolling_mean(down, period, period));
    Col out(x.size());
    // With rs = 2 this gives 100 - 100/3, and with rs = 0 it gives exactly 0.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = 100.0 - 100.0 / (1.0 + rs[i]);
    return out;
}

// Mean and sample deviation of each complete window, two passes in long
// double: the truth that the running sums must stay close to.
std::pair<Col, Col> direct_window_stats(const Col& x, std::size_t n) {
    // Rows before the first complete window, and windows that hold a NaN, keep NaN.
    Col mean(x.size(), N), sd(x.size(), N);
    // The first complete window ends at row n - 1; for n = 300 the first value is at row 299.
    for (std::size_t t = n - 1; t < x.size(); ++t) {
        long double sum = 0;
        bool complete = true;
        for (std::size_t i = t + 1 - n; i <= t; ++i) {
            complete = complete && !std::isnan(x[i]);
            sum += x[i];
        }
        // The NaN has already entered sum, but the whole window is skipped, so it never reaches an
        // output.
        if (!complete) continue;
        // Both the mean and the squared deviations are taken in long double from the stored
        // values, so this reference has far less rounding error than a running sum.
        const long double m = sum / n;
        long double q = 0;
        for (std::size_t i = t + 1 - n; i <= t; ++i) q += (x[i] - m) * (x[i] - m);
        mean[t] = static_cast<double>(m);
        // Sample deviation divides by n - 1. For n = 1 it stays NaN, matching the Bollinger bands'
        // missing one-row deviation.
        if (n > 1) sd[t] = static_cast<double>(std::sqrt(q / (n - 1)));
    }
    return {mean, sd};
}

// Elementwise difference. NaN in either input gives NaN, which keeps gaps aligned in the MACD
// references.
Col sub(const Col& a, const Col& b) {
    Col out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
    return out;
}
}  // namespace

// ---- Values over small fixtures -------------------------------------------

struct SeriesCase {
    const char* name;
    std::function<Series(const Series&)> fn;
    Col input;
    Col want;
    // Zero by default, so a case without a tolerance is compared without slack.
    double tol = 0.0;
};

TEST(Indicators, ValuesOnSmallSeries) {
    const Col rising = ramp(1, 1, 20), falling = ramp(100, -1.5, 20);
    // With the default period, the first complete window ends at row 13, so rows 0 to 12 are NaN
    // and every later row is 100 for rising prices and 0 for falling ones.
    Col rsi_rising(20, 100.0), rsi_falling(20, 0.0);
    for (int i = 0; i < 13; ++i) rsi_rising[i] = rsi_falling[i] = N;
    // Period 2 over changes +1, -0.5: mean gain 0.5 over mean loss 0.25 gives rs = 2.
    const double two_to_one = 100.0 - 100.0 / 3.0;
    // With factor 0.1, the mean after 1 then 101.37 is 0.9 * 1 + 0.1 * 101.37 = 11.037.
    const double mean_after_step = (1.0 - 0.1) * 1.0 + 0.1 * 101.37;

    const std::vector<SeriesCase> cases = {
        {"SMA", [](const Series& s) { return ind::SMA(s, 2); }, {1, 2, 3, 4}, {N, 1.5, 2.5, 3.5}},
        {"SMA gap", [](const Series& s) { return ind::SMA(s, 2); }, {1, N, 3, 4}, {N, N, N, 3.5}},
        {"SMA short", [](const Series& s) { return ind::SMA(s, 5); }, {1, 2, 3}, {N, N, N}},
        // The gap is weighted as two steps: (0.25*1 + 0.5*3) / 0.75.
        {"EMA gap", [](const Series& s) { return ind::EMA(s, 3); }, {1, N, 3}, {1, 1, 7.0 / 3.0}, 1e-15},
        {"EMA", [](const Series& s) { return ind::EMA(s, 3); }, {10, 20, 30}, {10, 15, 22.5}},
        {"EMA leading gap", [](const Series& s) { return ind::EMA(s, 3); }, {N, N, 4, 8}, {N, N, 4, 6}},
        {"EMA period 1", [](const Series& s) { return ind::EMA(s, 1); }, {3, -1, 7.5, 2}, {3, -1, 7.5, 2}},
        // alpha wins and the period plays no part, even one that has no factor.
        {"EMA alpha", [](const Series& s) { return ind::EMA(s, -1, 0.5); }, {10, 20, 30}, {10, 15, 22.5}},
        // A value equal to the mean keeps it exactly, also as the second of a
        // pair of rows (where two steps are taken at once).
        {"EMA value equal to mean", [](const Series& s) { return ind::EMA(s, 5, 0.1); },
         {1, 101.37, mean_after_step, mean_after_step, mean_after_step},
         {1, mean_after_step, mean_after_step, mean_after_step, mean_after_step}},
        {"RSI rising", [](const Series& s) { return ind::RSI(s); }, rising, rsi_rising},
        {"RSI falling", [](const Series& s) { return ind::RSI(s); }, falling, rsi_falling},
        {"RSI constant", [](const Series& s) { return ind::RSI(s); }, repeat(7, 20), repeat(N, 20)},
        // Changes +1, -0.5, +1: the first window counts row 0's change as none.
        {"RSI mixed", [](const Series& s) { return ind::RSI(s, 2); }, {1, 2, 1.5, 2.5}, {N, 100, two_to_one, two_to_one}},
        // A missing price zeroes both changes around it.
        {"RSI gap", [](const Series& s) { return ind::RSI(s, 2); }, {1, 2, N, 4, 5}, {N, 100, 100, N, 100}},
        {"RSI period 1", [](const Series& s) { return ind::RSI(s, 1); }, {1, 2, 2, 1}, {N, 100, N, 0}},
        // An infinite gain is a gain: 100. With an infinite loss beside it
        // the ratio is inf / inf, missing; once both have left, plain again.
        {"RSI infinite change", [](const Series& s) { return ind::RSI(s, 2); }, {1, 2, INFINITY, 3, 4, 5},
         {N, 100, 100, N, 0, 100}},
        {"RSI longest period", [](const Series& s) { return ind::RSI(s, INT64_MAX); }, {1, 2, 3}, {N, N, N}},
        {"SMA longest period", [](const Series& s) { return ind::SMA(s, INT64_MAX); }, {1, 2, 3}, {N, N, N}},
        {"Bollinger longest period", [](const Series& s) { return ind::BollingerBands(s, INT64_MAX).upper; },
         {1, 2, 3}, {N, N, N}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each input is wrapped in a Series named "close", and only the Float64 values of the
        // result are compared.
        expect_column(c.fn(Series(c.input, "close")).f64(), c.want, c.tol);
    }
}

TEST(Indicators, MacdStartsAtZeroAndVanishesOnConstants) {
    // A constant run and a series with a leading gap and an inner gap. Both the fast and the slow
    // mean start at the first present value, so their difference starts at exactly 0.
    for (const Col& x : {repeat(42.5, 50), Col{N, N, 10, 11, N, 9, 12}}) {
        const auto [macd, signal, hist] = ind::MACD(Series(x));
        std::size_t first = 0;
        while (std::isnan(x[first])) ++first;
        for (const Series* s : {&macd, &signal, &hist}) {
            for (std::size_t i = 0; i < first; ++i) EXPECT_TRUE(std::isnan(s->f64()[i]));
            EXPECT_EQ(s->f64()[first], 0.0);
        }
        // Only the constant input must stay at zero throughout. The gappy one moves after its
        // first value.
        if (x.size() == 50)
            for (const Series* s : {&macd, &signal, &hist}) expect_column(s->f64(), repeat(0.0, 50));
    }
}

TEST(Indicators, BollingerBandsAroundTheSma) {
    const auto [upper, middle, lower] = ind::BollingerBands(Series(Col{1, 2, 3, N, 5}), 2, 2.0);
    // The window {1, 2} has deviations of plus and minus 0.5, a sample variance of 0.5 / 1 and a
    // deviation of sqrt(0.5). The bands sit two deviations from the mean.
    const double band = 2.0 * std::sqrt(0.5);
    // Rows 3 and 4 are NaN because both of their two-row windows include the missing row 3.
    expect_column(middle.f64(), {N, 1.5, 2.5, N, N});
    expect_column(upper.f64(), {N, 1.5 + band, 2.5 + band, N, N}, 1e-15);
    expect_column(lower.f64(), {N, 1.5 - band, 2.5 - band, N, N}, 1e-15);

    // Period 1: the middle is the data, and a one-row deviation does not exist.
    const Col x{4, 5.5, N, 2};
    const auto one = ind::BollingerBands(Series(x), 1);
    expect_column(one.middle.f64(), x);
    expect_column(one.upper.f64(), repeat(N, 4));
    expect_column(one.lower.f64(), repeat(N, 4));
}

TEST(Indicators, VwapRunningTotals) {
    struct Case {
        const char* name;
        Col price, volume, want;
    };
    // Each case is cumulative price times volume over cumulative volume; "plain" gives (10 + 60) /
    // (1 + 3) = 17.5.
    const std::vector<Case> cases = {
        {"plain", {10, 20}, {1, 3}, {10, 17.5}},
        // 0/0 on the first row, then the running totals.
        {"zero first volume", {10, 20, 30}, {0, 2, 2}, {N, 20, 25}},
        // The missing price's volume still counts: (10 + 60) / (1 + 1 + 2).
        {"missing price", {10, N, 30}, {1, 1, 2}, {10, N, 17.5}},
        {"missing volume", {10, 20, 30}, {1, N, 1}, {10, N, 20}},
        // Nothing traded yet: 0 / 0.
        {"zero volumes", {10, 20}, {0, 0}, {N, N}},
        // Volumes that cancel out: a non-zero total over 0 is infinite.
        {"cancelling volumes", {10, 20}, {1, -1}, {10, -INFINITY}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const core::Frame df({{"price", c.price}, {"volume", c.volume}});
        expect_column(ind::VWAP(df).f64(), c.want);
    }
    // Other column names, whole-number volumes, and the frame's row labels.
    core::Frame df({{"close", Col{10, 20}}, {"qty", core::Int64Column{1, 3}}});
    df.set_labels(core::Int64Column{7, 9}, "bar");
    const Series v = ind::VWAP(df, "close", "qty");
    expect_column(v.f64(), {10, 17.5});
    ASSERT_TRUE(v.labels());
    EXPECT_EQ(std::get<core::Int64Column>(*v.labels()), (core::Int64Column{7, 9}));
    EXPECT_EQ(v.name(), "");
}

TEST(Indicators, VwapNamesBothColumnsWhenOneIsMissing) {
    const core::Frame df({{"close", Col{1}}, {"volume", Col{1}}});
    struct Case {
        std::string price, volume, message;
    };
    for (const auto& c : std::vector<Case>{
             {"price", "volume", "DataFrame must have 'price' and 'volume' columns"},
             {"close", "qty", "DataFrame must have 'close' and 'qty' columns"},
         }) {
        try {
            ind::VWAP(df, c.price, c.volume);
            // Reached only when the call returns normally.
            ADD_FAILURE() << "no error for " << c.price;
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
    }
}

// ---- Long series against the column operations ------------------------------

TEST(Indicators, LongSeriesMatchDirectComputations) {
    Col x = walk(20000, 11);
    // A stretch of losses only and then of gains only, after the running sums
    // have been through thousands of rows: RSI must reach 0 and 100 exactly.
    double p = 300.0;
    // Forty falling rows from 299.63 down, then forty rising rows.
    for (int i = 0; i < 40; ++i) x.push_back(p -= 0.37);
    for (int i = 0; i < 40; ++i) x.push_back(p += 0.11);
    // Index of the last falling row; falling_end + 40 is the last rising row. For periods under
    // 40, both windows hold only one kind of change.
    const std::size_t falling_end = x.size() - 41;
    // A flat stretch: mean exactly the price, deviation exactly 0.
    for (int i = 0; i < 320; ++i) x.push_back(101.37);
    const Series s(x, "close");

    for (std::int64_t period : {2, 14, 300}) {
        SCOPED_TRACE(period);
        const Col rsi = ind::RSI(s, period).f64();
        // Compared with a tolerance because the running sums accumulate rounding over 20,000 rows.
        expect_column(rsi, reference_rsi(x, period), 1e-9);
        // A period of 300 would reach back past the stretch into the random walk, so only shorter
        // periods check for exact 0 and 100.
        if (period < 40) {
            EXPECT_EQ(rsi[falling_end], 0.0);
            EXPECT_EQ(rsi[falling_end + 40], 100.0);
        }

        const auto [mean, sd] = direct_window_stats(x, static_cast<std::size_t>(period));
        const Col sma = ind::SMA(s, period).f64();
        expect_column(sma, mean, 1e-10);
        const auto bb = ind::BollingerBands(s, period, 1.5);
        // The middle band must be the SMA itself, not just close to it.
        expect_column(bb.middle.f64(), sma);
        Col up(x.size()), lo(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // A NaN deviation in an incomplete window makes both reference bands NaN there.
            up[i] = sma[i] + sd[i] * 1.5;
            lo[i] = sma[i] - sd[i] * 1.5;
        }
        expect_column(bb.upper.f64(), up, 1e-8);
        expect_column(bb.lower.f64(), lo, 1e-8);
        EXPECT_EQ(sma.back(), 101.37);
        // The flat window's deviation is exactly 0, so the upper band equals the price with no
        // rounding.
        EXPECT_EQ(bb.upper.f64().back(), 101.37);
    }

    // The exponential means take two rows per step on present stretches; they
    // stay within rounding of the one-row recurrence, gaps included.
    for (auto [fast, slow, sig] : {std::tuple{12, 26, 9}, std::tuple{5, 3, 1}, std::tuple{2, 2, 4}}) {
        SCOPED_TRACE(fast);
        const auto m = ind::MACD(s, fast, slow, sig);
        // Each period p becomes the factor 2 / (p + 1); period 12 gives 2/13.
        const Col line = sub(ops::ewm_mean(x, 2.0 / (fast + 1)), ops::ewm_mean(x, 2.0 / (slow + 1)));
        const Col signal = ops::ewm_mean(line, 2.0 / (sig + 1));
        expect_column(m.macd_line.f64(), line, 1e-9);
        expect_column(m.signal_line.f64(), signal, 1e-9);
        expect_column(m.histogram.f64(), sub(line, signal), 1e-9);
        // And exactly what the public EMA gives for the same factors.
        const Col ema_line = sub(ind::EMA(s, fast).f64(), ind::EMA(s, slow).f64());
        // No tolerance: the MACD line must equal the difference of two public EMAs exactly.
        expect_column(m.macd_line.f64(), ema_line);
        expect_column(m.signal_line.f64(), ind::EMA(Series(ema_line), sig).f64());
    }
    // The period of 1 is passed only to be overridden by alpha. The factors include 1 and a small
    // one.
    for (double alpha : {2.0 / 21.0, 0.5, 1.0, 0.013}) {
        SCOPED_TRACE(alpha);
        expect_column(ind::EMA(s, 1, alpha).f64(), ops::ewm_mean(x, alpha), 1e-9);
    }
    // Factor 1: the data itself, on a long stretch of present values.
    Col present;
    // Missing rows are dropped so that the factor-1 check runs on an unbroken present series.
    for (double v : x)
        if (!std::isnan(v)) present.push_back(v);
    // Period 1 gives the factor 2 / 2 = 1, so each output must equal its input exactly.
    expect_column(ind::EMA(Series(present), 1).f64(), present);
}

// Strategies mix the indicators with the column operations, so the two must
// give identical numbers, not merely close ones.
TEST(Indicators, SameNumbersAsTheColumnOperations) {
    const Col x = walk(3000, 5);
    const Series s(x, "close");
    for (std::int64_t period : {2, 20}) {
        SCOPED_TRACE(period);
        // The reference uses the same column operations as strategies, and every comparison below
        // has no tolerance.
        const Col sma = ops::rolling_mean(x, period, period), sd = ops::rolling_std(x, period, period);
        expect_column(ind::SMA(s, period).f64(), sma);
        const auto bb = ind::BollingerBands(s, period, 1.5);
        Col up(x.size()), lo(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            up[i] = sma[i] + sd[i] * 1.5;
            lo[i] = sma[i] - sd[i] * 1.5;
        }
        expect_column(bb.upper.f64(), up);
        expect_column(bb.lower.f64(), lo);
    }
    expect_column(ind::EMA(s, 12).f64(), ops::ewm_mean(x, 2.0 / 13.0));
    // The factors 2/13 and 2/27 are those of periods 12 and 26.
    expect_column(ind::MACD(s).macd_line.f64(), ops::ewm_mean_diff(x, 2.0 / 13.0, 2.0 / 27.0));
}

// ---- Inputs, names and labels ------------------------------------------------

TEST(Indicators, KeepNameAndLabelsAndLeaveTheInputAlone) {
    // One shared label object. The EXPECT_EQ checks below compare the pointers, so the outputs
    // must carry this same object.
    const auto labels = std::make_shared<const core::ColumnData>(core::Int64Column{10, 11, 12, 13});
    const Series whole(core::ColumnData(core::Int64Column{1, 2, 4, 3}), "close", labels);
    // The same values stored as whole numbers and as Float64; every output must be Float64 and
    // equal for both.
    const Series real(core::ColumnData(Col{1, 2, 4, 3}), "close", labels);

    const auto outputs = [](const Series& s) {
        const auto m = ind::MACD(s);
        const auto b = ind::BollingerBands(s, 2);
        return std::vector<Series>{ind::SMA(s, 2), ind::EMA(s, 2), ind::RSI(s, 2), m.macd_line, m.signal_line,
                                   m.histogram, b.upper, b.middle, b.lower};
    };
    const auto from_whole = outputs(whole), from_real = outputs(real);
    for (std::size_t i = 0; i < from_whole.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(from_whole[i].name(), "close");
        EXPECT_EQ(from_whole[i].labels(), labels);
        EXPECT_EQ(from_whole[i].dtype(), core::DType::Float64);
        expect_column(from_whole[i].f64(), from_real[i].f64());
    }
    // Neither input may be changed by any indicator.
    EXPECT_EQ(std::get<core::Int64Column>(whole.data()), (core::Int64Column{1, 2, 4, 3}));
    EXPECT_EQ(real.f64(), (Col{1, 2, 4, 3}));
}

// ---- Errors ------------------------------------------------------------------

TEST(Indicators, BadPeriodsAndFactors) {
    const Series s(Col{1, 2, 3});
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const char* bad_alpha = "alpha must satisfy 0 < alpha <= 1";
    // A period p gives the factor 2 / (p + 1): period 0 gives 2 and period -2 gives -2, both out
    // of range.
    const std::vector<Case> value_errors = {
        {"EMA period 0", [&] { ind::EMA(s, 0); }, bad_alpha},
        {"EMA period -2", [&] { ind::EMA(s, -2); }, bad_alpha},
        {"EMA alpha 0", [&] { ind::EMA(s, 5, 0.0); }, bad_alpha},
        {"EMA alpha 1.5", [&] { ind::EMA(s, 5, 1.5); }, bad_alpha},
        {"EMA alpha NaN", [&] { ind::EMA(s, 5, NAN); }, bad_alpha},
        {"EMA on no rows", [&] { ind::EMA(Series(Col{}), 0); }, bad_alpha},
        // The fast mean is taken first, so its error wins over the slow one's.
        {"MACD fast 0, slow -1", [&] { ind::MACD(s, 0, -1); }, bad_alpha},
        {"MACD signal 0", [&] { ind::MACD(s, 12, 26, 0); }, bad_alpha},
        {"SMA 0", [&] { ind::SMA(s, 0); }, "window must be a positive integer"},
        {"RSI -3", [&] { ind::RSI(Series(Col{}), -3); }, "window must be a positive integer"},
        {"Bollinger 0", [&] { ind::BollingerBands(s, 0); }, "window must be a positive integer"},
    };
    for (const auto& c : value_errors) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Period -1 makes the factor 2 / 0, which is reported as a division error, not a range error.
    const std::vector<Case> zero_divisions = {
        {"EMA -1", [&] { ind::EMA(s, -1); }, "float division"},
        {"MACD slow -1", [&] { ind::MACD(s, 12, -1); }, "float division"},
        {"MACD signal -1", [&] { ind::MACD(s, 12, 26, -1); }, "float division"},
    };
    for (const auto& c : zero_divisions) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const core::ZeroDivisionError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// ---- Parameters given by name -------------------------------------------------

TEST(IndicatorsByName, ConvertLikeTheTypedForms) {
    const Series s(walk(400, 3), "close");
    // A whole-number volume column of 7 on every row.
    const core::Frame df({{"close", walk(50, 4)}, {"qty", core::Int64Column(50, 7)}});
    struct Case {
        const char* name;
        Col got, want;
    };
    const std::vector<Case> cases = {
        {"SMA 20.9", ind::kw::SMA(s, {{"period", 20.9}}).f64(), ind::SMA(s, 20).f64()},
        {"EMA 3.7, alpha None", ind::kw::EMA(s, {{"period", 3.7}, {"alpha", nullptr}}).f64(), ind::EMA(s, 3).f64()},
        {"EMA alpha", ind::kw::EMA(s, {{"alpha", 1}, {"period", 0}}).f64(), ind::EMA(s, 0, 1.0).f64()},
        {"RSI default", ind::kw::RSI(s).f64(), ind::RSI(s).f64()},
        {"RSI 5.99", ind::kw::RSI(s, {{"period", 5.99}}).f64(), ind::RSI(s, 5).f64()},
        {"MACD slow 30.5", ind::kw::MACD(s, {{"slow_period", 30.5}}).signal_line.f64(),
         ind::MACD(s, 12, 30, 9).signal_line.f64()},
        {"Bollinger 10.2, 1", ind::kw::BollingerBands(s, {{"std_dev", 1}, {"period", 10.2}}).lower.f64(),
         ind::BollingerBands(s, 10, 1.0).lower.f64()},
        {"VWAP columns", ind::kw::VWAP(df, {{"price_col", "close"}, {"volume_col", "qty"}}).f64(),
         ind::VWAP(df, "close", "qty").f64()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_column(c.got, c.want);
    }
    // Truncation goes toward zero: -1.9 is -1, whose default factor divides by zero.
    EXPECT_THROW(ind::kw::EMA(s, {{"period", -1.9}}), core::ZeroDivisionError);
}

TEST(IndicatorsByName, WrongKindsAndNamesAreTypeErrors) {
    const Series s(Col{1, 2, 3});
    const core::Frame df({{"price", Col{1}}, {"volume", Col{1}}});
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // The messages use the names str, int, None and list for the kinds of JSON value.
    const std::vector<Case> cases = {
        {[&] { ind::kw::SMA(s, {{"period", "20"}}); }, "period must be a number, not str"},
        {[&] { ind::kw::EMA(s, {{"period", 3}, {"alpha", "0.5"}}); }, "alpha must be a number, not str"},
        {[&] { ind::kw::MACD(s, {{"fast_period", nullptr}}); }, "fast_period must be a number, not None"},
        // The first wrong parameter in declared order is the one reported.
        {[&] { ind::kw::MACD(s, {{"signal_period", "a"}, {"slow_period", "b"}}); }, "slow_period must be a number, not str"},
        {[&] { ind::kw::BollingerBands(s, {{"std_dev", Json::array({2})}}); }, "std_dev must be a number, not list"},
        {[&] { ind::kw::VWAP(df, {{"price_col", 5}}); }, "price_col must be a str, not int"},
        {[&] { ind::kw::VWAP(df, {{"volume_col", nullptr}}); }, "volume_col must be a str, not None"},
        {[&] { ind::kw::SMA(s, Json::object()); }, "SMA() missing 1 required positional argument: 'period'"},
        {[&] { ind::kw::EMA(s, {{"alpha", 0.5}}); }, "EMA() missing 1 required positional argument: 'period'"},
        {[&] { ind::kw::RSI(s, {{"window", 5}}); }, "RSI() got an unexpected keyword argument 'window'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const core::TypeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}
