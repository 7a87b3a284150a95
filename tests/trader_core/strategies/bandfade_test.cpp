/*
 * Tests two signal strategies that read a bar frame and add indicator columns plus an integer
 * signal column. One fades closes outside bands around a rolling mean and standard deviation of
 * the close. The other reverts to a rolling volume-weighted average price. Construction tests
 * cover defaults, the history-bar count, keyword construction and the class records that create
 * instances by name. Signal tests feed small frames with hand-traced expected columns, then check
 * column order and types, that the input frame is left untouched, error messages, and numerical
 * behaviour with zero-volume windows and a huge price spike.
 */
#include "velmora/trader_core/strategies/bandfade.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/columns.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"

using velmora::testing::expect_column;

using velmora::core::DType;
using velmora::core::Float64Column;
using velmora::core::Frame;
using velmora::core::Int64Column;
using velmora::core::Json;
using velmora::core::TypeError;
using velmora::core::ValueError;
using namespace velmora::trader_core::strategies;

namespace {

// Marks a missing value in both input closes and expected columns. The per-row checks below detect
// it with std::isnan, since NaN never compares equal to itself.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Passes only if run throws ValueError with exactly this message. Returning normally is recorded
// as a failure, and any other exception type is not caught here, so it propagates out of the test.
void expect_value_error(const std::function<void()>& run, const char* message) {
    try {
        run();
        ADD_FAILURE() << "no error for: " << message;
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

}  // namespace

TEST(BandfadeConstruction, DefaultsMinHistoryBarsAndKeywords) {
    const BollingerBandfadeStrategy bb;
    EXPECT_EQ(bb.period, 20);
    EXPECT_EQ(bb.std_dev, 2.0);
    EXPECT_EQ(bb.symbol, std::nullopt);
    const VWAPReversionStrategy vw;
    EXPECT_EQ(vw.lookback, 30);
    EXPECT_EQ(vw.threshold_pct, 0.8);

    // The expected counts fit the window truncated toward zero, floored at zero, plus two. For
    // example, 9.7 gives 9 + 2 = 11, -3 and -0.5 give 0 + 2 = 2, and the default 20 gives 22.
    // Out-of-range windows do not throw at construction.
    const struct { std::int64_t got; std::int64_t want; } bars[] = {
        {bb.min_history_bars, 22},
        {vw.min_history_bars, 32},
        {BollingerBandfadeStrategy({.period = -3}).min_history_bars, 2},
        {BollingerBandfadeStrategy({.period = 1}).min_history_bars, 3},
        {VWAPReversionStrategy({.lookback = 0}).min_history_bars, 2},
        {BollingerBandfadeStrategy::from_kwargs({{"period", 9.7}}).min_history_bars, 11},
        {VWAPReversionStrategy::from_kwargs({{"lookback", -0.5}}).min_history_bars, 2},
    };
    for (const auto& b : bars) EXPECT_EQ(b.got, b.want);

    // Keyword values are converted to the field types: the integer 1 becomes threshold_pct 1.0,
    // and the string fills the optional symbol.
    const auto v = VWAPReversionStrategy::from_kwargs({{"threshold_pct", 1}, {"symbol", "LUCK"}});
    EXPECT_EQ(v.threshold_pct, 1.0);
    EXPECT_EQ(v.symbol, "LUCK");
    // An unknown keyword is rejected with a TypeError naming the class and the key, even when the
    // other keywords are valid.
    try {
        BollingerBandfadeStrategy::from_kwargs({{"period", 5}, {"std", 1.5}});
        ADD_FAILURE();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "BollingerBandfadeStrategy() got an unexpected keyword argument 'std'");
    }
    // Creating through the class record applies the same keyword check.
    EXPECT_THROW(vwap_reversion_class().create({{"window", 3}}), TypeError);

    const struct { const StrategyClass& cls; const char* name; } classes[] = {
        {bollinger_bandfade_class(), "BollingerBandfadeStrategy"},
        {vwap_reversion_class(), "VWAPReversionStrategy"},
    };
    // Each record carries its name, a flag for deriving from BaseStrategy and a non-null id.
    // Calling create() with no keywords builds a default instance whose class_name() matches the
    // record.
    for (const auto& c : classes) {
        EXPECT_EQ(c.cls.name, c.name);
        EXPECT_TRUE(c.cls.derives_base_strategy);
        EXPECT_NE(c.cls.id, nullptr);
        const StrategyPtr made = c.cls.create();
        ASSERT_NE(dynamic_cast<const BaseStrategy*>(made.get()), nullptr);
        EXPECT_EQ(made->class_name(), c.name);
    }
    EXPECT_NE(bollinger_bandfade_class().id, vwap_reversion_class().id);
}

TEST(BollingerBandfade, BandsAndSignals) {
    // Expected std is the sample deviation with divisor n-1. In "three rows below", row 5's window
    // is 10,10,10,10,7, with mean 9.4 and squared deviations 4×0.36+5.76=7.2. That gives std
    // sqrt(7.2/4)=1.3416 and a lower band of 8.06, so the close 7 buys. Period 1 gives n-1 = 0, so
    // no deviation ever exists.
    const struct {
        const char* what;
        std::int64_t period;
        double k;
        Float64Column close;
        Float64Column std;
        Int64Column signal;
    } cases[] = {
        {"fewer rows than the period", 5, 2.0, {1, 2, 3}, {NaN, NaN, NaN}, {0, 0, 0}},
        // A band of zero width: the close is on both bands and ends as a sell.
        {"constant closes", 3, 2.0, {5, 5, 5, 5, 5}, {NaN, NaN, 0, 0, 0}, {0, 0, -1, -1, -1}},
        {"period 1 has no deviation", 1, 2.0, {1, 9, 2}, {NaN, NaN, NaN}, {0, 0, 0}},
        // Every row below the lower band buys, not only the first.
        {"three rows below", 5, 1.0, {10, 10, 10, 10, 10, 7, 6, 5},
         {NaN, NaN, NaN, NaN, 0, 1.3416407865, 1.9493588690, 2.3021728866}, {0, 0, 0, 0, -1, 1, 1, 1}},
        {"above the upper band", 5, 1.0, {10, 10, 10, 10, 13}, {NaN, NaN, NaN, NaN, 1.3416407865}, {0, 0, 0, 0, -1}},
        {"missing close empties its windows", 2, 2.0, {1, NaN, 1, 1}, {NaN, NaN, NaN, 0}, {0, 0, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Other fields keep their defaults, and the frame holds only a close column.
        const Frame out = BollingerBandfadeStrategy({.period = c.period, .std_dev = c.k})
                              .generate_signals(Frame({{"close", c.close}}));
        expect_column(out.f64("std"), c.std, 1e-9);
        EXPECT_EQ(out.i64("signal"), c.signal);
        const auto& ma = out.f64("ma");
        for (std::size_t t = 0; t < c.close.size(); ++t) {
            // Bands sit k deviations either side of the mean and are missing
            // without a deviation.
            if (std::isnan(c.std[t])) {
                EXPECT_TRUE(std::isnan(out.f64("upper")[t]) && std::isnan(out.f64("lower")[t])) << "row " << t;
            } else {
                EXPECT_NEAR(out.f64("upper")[t], ma[t] + c.k * c.std[t], 1e-9);
                EXPECT_NEAR(out.f64("lower")[t], ma[t] - c.k * c.std[t], 1e-9);
            }
        }
        // With fewer rows than the period no window is complete, so the mean is missing on every
        // row as well.
        if (c.close.size() < static_cast<std::size_t>(c.period)) expect_column(ma, Float64Column(c.close.size(), NaN));
    }
    // Constant closes: the bands equal the close exactly.
    const Frame flat = BollingerBandfadeStrategy({.period = 3}).generate_signals(Frame({{"close", Float64Column(4, 0.1)}}));
    // Rows 0 and 1 have fewer than three values and stay missing.
    expect_column(flat.f64("upper"), {NaN, NaN, 0.1, 0.1});
    expect_column(flat.f64("lower"), {NaN, NaN, 0.1, 0.1});
}

TEST(BollingerBandfade, ColumnsAndMissingClose) {
    // The frame offers price instead of close, plus an integer column whose name collides with the
    // std output.
    const Frame bars({{"price", Float64Column{1, 2, 3}}, {"std", Int64Column{0, 0, 0}}});
    const Frame out = BollingerBandfadeStrategy({.period = 2}).generate_signals(bars);
    // The close column is appended as a copy of price, and std is overwritten in place as Float64
    // rather than added twice. The caller's frame keeps its two columns.
    EXPECT_EQ(out.columns(), (std::vector<std::string>{"price", "std", "close", "ma", "upper", "lower", "signal"}));
    EXPECT_EQ(out.dtype("std"), DType::Float64);
    EXPECT_EQ(out.dtype("signal"), DType::Int64);
    EXPECT_EQ(bars.columns(), (std::vector<std::string>{"price", "std"}));

    const Frame neither({{"open", Float64Column{1}}});
    // The strategy and its static ensure_close fail with the same message when neither column
    // exists.
    expect_value_error([&] { BollingerBandfadeStrategy().generate_signals(neither); },
                       "DataFrame must have 'close' or 'price' column");
    expect_value_error([&] { BollingerBandfadeStrategy::ensure_close(neither); },
                       "DataFrame must have 'close' or 'price' column");
    // Period 0 is accepted at construction and only rejected once signals are generated.
    expect_value_error([&] { BollingerBandfadeStrategy({.period = 0}).generate_signals(bars); },
                       "window must be a positive integer");
}

TEST(VWAPReversion, ThresholdsWindowsAndIntegerColumns) {
    // Lookback 2. Row 1's negative volume counts as 0, so its VWAP is row 0's
    // close and it sits exactly 0.8 % above it; rows 1-2 have no volume; row 4
    // sits exactly 0.8 % below the VWAP of rows 3-4.
    const Frame bars({{"close", Int64Column{125, 126, 124, 125, 124}}, {"volume", Int64Column{10, -5, 0, 4, 0}}});
    // Touching the threshold counts: row 1's 126 is 1.008 times its VWAP 125 and sells, and row
    // 4's 124 is 0.992 times 125 and buys. Row 3 sits on its VWAP and stays 0.
    const Frame out = VWAPReversionStrategy({.lookback = 2}).generate_signals(bars);
    // Only vwap and signal are appended. The integer close and the raw volume, negative entry
    // included, pass through unchanged.
    EXPECT_EQ(out.columns(), (std::vector<std::string>{"close", "volume", "vwap", "signal"}));
    EXPECT_EQ(out.i64("close"), bars.i64("close"));
    EXPECT_EQ(out.i64("volume"), (Int64Column{10, -5, 0, 4, 0}));
    expect_column(out.f64("vwap"), {NaN, 125, NaN, 125, 125});
    EXPECT_EQ(out.i64("signal"), (Int64Column{0, -1, 0, 0, 1}));

    // In "stays beyond", row 2's VWAP of 100 and 90 is 95 with close 90, and row 3's is 85 with
    // close 80, so both buy. Rows 4 and 5 have VWAPs 100 and 125 under closes 120 and 130, so both
    // sell. In "zero threshold", row 1's zero volume gives no VWAP and no signal.
    const struct { const char* what; std::int64_t lookback; double h; Float64Column close; Float64Column volume;
                   Int64Column signal; } cases[] = {
        // Threshold 0: a close on its VWAP sells.
        {"zero threshold", 1, 0.0, {5, 6, 7}, {1, 0, 2}, {-1, 0, -1}},
        // Every row beyond the threshold signals, not only the first.
        {"stays beyond", 2, 1.0, {100, 100, 90, 80, 120, 130}, {1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, -1, -1}},
        {"missing close", 1, 0.0, {5, NaN}, {1, 1}, {-1, 0}},
        {"fewer rows than the lookback", 4, 0.8, {5, 1, 9}, {1, 1, 1}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Frame got = VWAPReversionStrategy({.lookback = c.lookback, .threshold_pct = c.h})
                              .generate_signals(Frame({{"close", c.close}, {"volume", c.volume}}));
        EXPECT_EQ(got.i64("signal"), c.signal);
    }
}

TEST(VWAPReversion, NeedsCloseAndVolume) {
    // Unlike the band strategy, price does not stand in for close here. Each frame lacks close or
    // volume.
    const struct { Frame bars; } cases[] = {
        {Frame({{"price", Float64Column{1}}, {"volume", Float64Column{1}}})},
        {Frame({{"close", Float64Column{1}}})},
        {Frame({{"volume", Float64Column{1}}})},
    };
    for (const auto& c : cases) {
        // The check comes before anything else, even an invalid lookback.
        expect_value_error([&] { VWAPReversionStrategy({.lookback = 0}).generate_signals(c.bars); },
                           "DataFrame must include 'close' and 'volume'");
    }
    // With both required columns present, validation reaches the lookback and rejects 0.
    const Frame bars({{"signal", Float64Column{3}}, {"close", Float64Column{1}}, {"volume", Float64Column{1}}});
    expect_value_error([&] { VWAPReversionStrategy({.lookback = 0}).generate_signals(bars); },
                       "window must be a positive integer");
    // An existing "signal" is replaced where it stands; the caller keeps its own.
    const Frame out = VWAPReversionStrategy({.lookback = 1}).generate_signals(bars);
    // vwap is appended after the replaced signal column, which becomes Int64. With lookback 1 the
    // row's VWAP is its own close 1, inside the 0.8 % threshold, so the signal is 0.
    EXPECT_EQ(out.columns(), (std::vector<std::string>{"signal", "close", "volume", "vwap"}));
    EXPECT_EQ(out.i64("signal"), (Int64Column{0}));
    EXPECT_EQ(bars.f64("signal"), (Float64Column{3}));
}

// Windows of zero volume after fractional ones: the volume sums are exactly
// 0, so there is no VWAP and no signal, not a VWAP of rounding residue.
TEST(VWAPReversion, ZeroVolumeWindowsAfterFractionalVolumesGiveNoVwap) {
    // Rows 0-9 get fractional volumes, rows 10-39 zero and rows 40-59 0.2, while closes vary
    // slightly around 100.
    Float64Column close, volume;
    const double fractions[] = {0.1, 0.7, 0.3, 1.3, 0.05, 2.9, 0.6, 0.15, 0.45, 1.1};
    for (int i = 0; i < 60; ++i) {
        close.push_back(100.0 + 0.01 * (i % 7));
        volume.push_back(i < 10 ? fractions[i] : (i >= 40 ? 0.2 : 0.0));
    }
    const Frame out = VWAPReversionStrategy({.lookback = 5, .threshold_pct = 0.0})
                          .generate_signals(Frame({{"close", close}, {"volume", volume}}));
    const auto vwap = out.f64("vwap");
    const auto signal = out.i64("signal");
    // These are exactly the rows whose five-row window, t-4 to t, lies wholly inside the
    // zero-volume stretch 10-39.
    for (std::size_t t = 14; t < 40; ++t) {
        EXPECT_TRUE(std::isnan(vwap[t])) << "row " << t << " vwap " << vwap[t];
        EXPECT_EQ(signal[t], 0) << "row " << t;
    }
    // Once volume comes back, so does the VWAP.
    EXPECT_EQ(vwap[44], (close[40] + close[41] + close[42] + close[43] + close[44]) * 0.2 / 1.0);
}

// A bad tick of 1e8 to 1e12 among prices near 100 leaves the bands as soon
// as it leaves the window: the mean exact, the deviation as the window alone
// gives it.
TEST(BollingerBandfade, BandsRecoverAtOnceAfterABadTick) {
    // For one value s among nineteen far smaller ones, the sample deviation is about s/sqrt(20),
    // roughly 0.22 s. That is why row 119, whose window is rows 100-119, must exceed s/10.
    for (double spike : {1e8, 1e10, 1e12}) {
        SCOPED_TRACE(spike);
        Float64Column close;
        // Apart from row 100, closes stay between 100 and 100.22.
        for (int i = 0; i < 400; ++i) close.push_back(100.0 + 0.01 * ((i * 37) % 23));
        close[100] = spike;
        const Frame out = BollingerBandfadeStrategy({.period = 20}).generate_signals(Frame({{"close", close}}));
        const auto ma = out.f64("ma"), sd = out.f64("std");
        // From row 120 the window t-19 to t no longer holds row 100. The reference recomputes each
        // window from scratch in long double with divisor 19.
        for (std::size_t t = 120; t < close.size(); ++t) {
            long double sum = 0;
            for (std::size_t i = t - 19; i <= t; ++i) sum += close[i];
            const long double mean = sum / 20;
            long double q = 0;
            for (std::size_t i = t - 19; i <= t; ++i) q += (close[i] - mean) * (close[i] - mean);
            const double want_sd = static_cast<double>(std::sqrt(q / 19));
            // The mean must match exactly, so no trace of the spike may remain in it. The
            // deviation must match within a relative 4e-16.
            EXPECT_EQ(ma[t], static_cast<double>(sum) / 20.0) << "row " << t;
            EXPECT_NEAR(sd[t], want_sd, 4e-16 * want_sd) << "row " << t;
        }
        // While it is inside, the band is that of the window with it.
        EXPECT_GT(sd[119], spike / 10);
    }
}
