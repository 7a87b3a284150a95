/*
 * Tests for the four momentum strategies: how they are built (defaults, validation, keyword
 * parsing, class factories), what columns generate_signals adds to a copy of the caller's frame,
 * and the numbers in those columns. Every strategy works the same way: it derives a per-row state
 * of +1, -1 or 0 from its indicator, and emits that state in "signal" only on rows where the state
 * differs from the previous row's. min_history_bars is fixed at construction from the periods. It
 * is read by generate_signal in the base class, while generate_signals reads the current fields.
 */
#include "velmora/trader_core/strategies/momentum.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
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

// Marks rows where an average or indicator has no value yet.
const double NaN = std::numeric_limits<double>::quiet_NaN();

Frame closes(Float64Column close) { return Frame({{"close", std::move(close)}}); }

// Returns the strategy as a BaseStrategy pointer so that different strategy types can share one
// case table.
template <class S>
std::shared_ptr<BaseStrategy> make(typename S::Options o) {
    return std::make_shared<S>(std::move(o));
}

}  // namespace

TEST(MomentumConstruction, DefaultsAndMinHistoryBars) {
    // The expected counts follow period plus 2, with non-positive periods counted as 0. That gives
    // SMA 20 → 22 and 0 or -5 → 2, Dual slow 26 → 28 and slow 3 → 5, RSI 14 → 16. MACD uses slow
    // plus signal: 26 + 9 = 35 and 6 + 4 = 10.
    const struct { std::shared_ptr<BaseStrategy> s; std::int64_t min_bars; } cases[] = {
        {make<SMAMomentumStrategy>({}), 22},
        {make<SMAMomentumStrategy>({.ma_period = 5}), 7},
        {make<SMAMomentumStrategy>({.ma_period = 0}), 2},
        {make<SMAMomentumStrategy>({.ma_period = -5}), 2},
        {make<DualSMAMomentumStrategy>({}), 28},
        {make<DualSMAMomentumStrategy>({.fast_period = -4, .slow_period = 3}), 5},
        {make<RSIMomentumStrategy>({}), 16},
        {make<RSIMomentumStrategy>({.period = 3}), 5},
        {make<MACDCrossoverStrategy>({}), 35},
        {make<MACDCrossoverStrategy>({.fast_period = 3, .slow_period = 6, .signal_period = 4}), 10},
    };
    for (const auto& c : cases) EXPECT_EQ(c.s->min_history_bars, c.min_bars) << c.s->class_name();

    // Default field values when Options is left empty.
    const SMAMomentumStrategy sma;
    EXPECT_EQ(sma.ma_period, 20);
    EXPECT_EQ(sma.symbol, std::nullopt);
    const DualSMAMomentumStrategy dual;
    EXPECT_EQ(dual.fast_period, 12);
    EXPECT_EQ(dual.slow_period, 26);
    const RSIMomentumStrategy rsi;
    EXPECT_EQ(rsi.period, 14);
    EXPECT_EQ(rsi.lower_threshold, 30.0);
    EXPECT_EQ(rsi.upper_threshold, 70.0);
    const MACDCrossoverStrategy macd;
    EXPECT_EQ(macd.signal_period, 9);
}

// min_history_bars is computed once from the constructor's options. A later field change does not
// update it, so it stays at 3 + 2 = 5.
TEST(MomentumConstruction, FieldChangesKeepMinHistoryBars) {
    SMAMomentumStrategy s({.ma_period = 3});
    s.ma_period = 50;
    EXPECT_EQ(s.min_history_bars, 5);
    // The new period is what generate_signals uses.
    EXPECT_TRUE(std::isnan(s.generate_signals(closes(Float64Column(10, 1.0))).f64("ma").back()));
}

TEST(MomentumConstruction, ValidationMessages) {
    // The pair checks run in the constructor, and from_kwargs fills unnamed fields with defaults
    // before checking. So slow_period 12 alone fails against the default fast 12, and upper 10
    // alone fails against the default lower 30.
    const struct { std::function<void()> build; const char* message; } cases[] = {
        {[] { DualSMAMomentumStrategy({.fast_period = 26, .slow_period = 26}); }, "fast_period must be < slow_period"},
        {[] { DualSMAMomentumStrategy({.fast_period = 30}); }, "fast_period must be < slow_period"},
        {[] { MACDCrossoverStrategy({.fast_period = 30}); }, "fast_period must be < slow_period"},
        {[] { DualSMAMomentumStrategy::from_kwargs({{"slow_period", 12}}); }, "fast_period must be < slow_period"},
        {[] { RSIMomentumStrategy({.lower_threshold = 70.0}); }, "lower_threshold must be < upper_threshold"},
        {[] { RSIMomentumStrategy::from_kwargs({{"upper_threshold", 10}}); },
         "lower_threshold must be < upper_threshold"},
    };
    // A build that returns without throwing is reported as a failure. An exception of another type
    // escapes the catch, and gtest records it as a failure.
    for (const auto& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Numeric keywords are truncated toward zero (7.9 → 7, -2.5 → -2), and min_history_bars uses the
// truncated value: 7 + 2 = 9. An empty Json gives all defaults.
TEST(MomentumConstruction, FromKwargsTruncatesAndRejectsUnknownNames) {
    const auto sma = SMAMomentumStrategy::from_kwargs({{"ma_period", 7.9}, {"symbol", "OGDC"}});
    EXPECT_EQ(sma.ma_period, 7);
    EXPECT_EQ(sma.symbol, "OGDC");
    EXPECT_EQ(sma.min_history_bars, 9);
    EXPECT_EQ(SMAMomentumStrategy::from_kwargs({{"ma_period", -2.5}}).ma_period, -2);
    EXPECT_EQ(SMAMomentumStrategy::from_kwargs(Json()).ma_period, 20);
    const auto rsi = RSIMomentumStrategy::from_kwargs({{"period", 10}, {"lower_threshold", 25}});
    EXPECT_EQ(rsi.period, 10);
    EXPECT_EQ(rsi.lower_threshold, 25.0);
    // Fast 5 leaves slow at its default of 26, and 26 + signal 3 = 29.
    const auto macd = MACDCrossoverStrategy::from_kwargs({{"fast_period", 5}, {"signal_period", 3.0}});
    EXPECT_EQ(macd.min_history_bars, 29);

    // Unknown keywords raise TypeError, not ValueError, with a message naming the class and the
    // keyword.
    const struct { std::function<void()> build; const char* message; } cases[] = {
        {[] { SMAMomentumStrategy::from_kwargs({{"period", 5}}); },
         "SMAMomentumStrategy() got an unexpected keyword argument 'period'"},
        {[] { DualSMAMomentumStrategy::from_kwargs({{"fast_period", 3}, {"slow", 5}}); },
         "DualSMAMomentumStrategy() got an unexpected keyword argument 'slow'"},
        // RSI and MACD carry no symbol.
        {[] { RSIMomentumStrategy::from_kwargs({{"symbol", "HBL"}}); },
         "RSIMomentumStrategy() got an unexpected keyword argument 'symbol'"},
        {[] { MACDCrossoverStrategy::from_kwargs({{"symbol", "HBL"}}); },
         "MACDCrossoverStrategy() got an unexpected keyword argument 'symbol'"},
    };
    for (const auto& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const TypeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(MomentumClasses, FactoriesBuildFromKeywords) {
    // Each factory must report the class name and that it derives BaseStrategy but not Strategy.
    // It must also build an object whose min_history_bars reflects the keywords, e.g. RSI period
    // 10 → 12.
    const struct { const StrategyClass& cls; const char* name; Json kwargs; std::int64_t min_bars; } cases[] = {
        {sma_momentum_class(), "SMAMomentumStrategy", {{"ma_period", 4}}, 6},
        {dual_sma_momentum_class(), "DualSMAMomentumStrategy", Json::object(), 28},
        {rsi_momentum_class(), "RSIMomentumStrategy", {{"period", 10}}, 12},
        {macd_crossover_class(), "MACDCrossoverStrategy", {{"signal_period", 1}}, 27},
    };
    std::vector<const void*> ids;
    for (const auto& c : cases) {
        EXPECT_EQ(c.cls.name, c.name);
        EXPECT_TRUE(c.cls.derives_base_strategy);
        EXPECT_FALSE(c.cls.derives_strategy);
        // Symbols are not a construction parameter of these classes.
        const StrategyPtr made = c.cls.create(c.kwargs, {"OGDC"});
        // The factory returns a StrategyPtr, so the cast checks that the object really is a
        // BaseStrategy.
        const auto* base = dynamic_cast<const BaseStrategy*>(made.get());
        ASSERT_NE(base, nullptr) << c.name;
        EXPECT_EQ(base->class_name(), c.name);
        EXPECT_EQ(base->min_history_bars, c.min_bars);
        ids.push_back(c.cls.id);
    }
    // Class ids must be non-null and pairwise distinct so that the four classes can be told apart.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NE(ids[i], nullptr);
        for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
    }
    // The accessor must return the same object on every call, not a fresh descriptor.
    EXPECT_EQ(&sma_momentum_class(), &sma_momentum_class());
    // Unknown keywords are rejected through the factory as well.
    EXPECT_THROW(sma_momentum_class().create({{"ma", 3}}), TypeError);
}

TEST(MomentumFrames, ColumnsPriceAsCloseAndCallerUntouched) {
    // Intraday bars carry "price" but no "close"; labels must survive too.
    Frame bars({{"ts", Int64Column{1, 2, 3, 4}}, {"price", Float64Column{10, 11, 12, 11}},
                {"volume", Int64Column{5, 6, 7, 8}}});
    // Row labels are set here to check that generate_signals carries them into its output.
    bars.set_labels(Int64Column{40, 41, 42, 43}, "bar");
    const struct { std::shared_ptr<BaseStrategy> s; std::vector<std::string> added; } cases[] = {
        {make<SMAMomentumStrategy>({.ma_period = 2}), {"close", "ma", "signal"}},
        {make<DualSMAMomentumStrategy>({.fast_period = 1, .slow_period = 2}), {"close", "fast_ma", "slow_ma", "signal"}},
        {make<RSIMomentumStrategy>({.period = 2}), {"close", "rsi", "signal"}},
        {make<MACDCrossoverStrategy>({.fast_period = 2, .slow_period = 3, .signal_period = 2}),
         {"close", "ema_fast", "ema_slow", "macd", "macd_signal", "signal"}},
    };
    // Derived columns are appended after the caller's columns in a fixed order. "close" comes
    // first, copied from "price", and "signal" comes last.
    for (const auto& c : cases) {
        const Frame out = c.s->generate_signals(bars);
        std::vector<std::string> want = {"ts", "price", "volume"};
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(out.columns(), want) << c.s->class_name();
        EXPECT_EQ(out.f64("close"), bars.f64("price"));
        ASSERT_NE(out.labels(), nullptr);
        EXPECT_EQ(std::get<Int64Column>(*out.labels()), (Int64Column{40, 41, 42, 43}));
        for (const auto& name : c.added) {
            // "signal" must be Int64. Every indicator column must be Float64.
            const DType want_type = name == "signal" ? DType::Int64 : DType::Float64;
            EXPECT_EQ(out.dtype(name), want_type) << name;
        }
    }
    // generate_signals works on a copy: the caller's frame gains no "close" and keeps its prices.
    EXPECT_EQ(bars.columns(), (std::vector<std::string>{"ts", "price", "volume"}));
    EXPECT_EQ(bars.f64("price"), (Float64Column{10, 11, 12, 11}));
}

TEST(MomentumFrames, EnsureClose) {
    // An existing "close" wins over "price", and no column is added.
    const Frame with_close({{"close", Float64Column{1, 2}}, {"price", Float64Column{7, 8}}});
    EXPECT_EQ(SMAMomentumStrategy::ensure_close(with_close).f64("close"), (Float64Column{1, 2}));
    EXPECT_EQ(SMAMomentumStrategy::ensure_close(with_close).columns(), with_close.columns());
    // "close" copied from an integer "price" keeps its type.
    const Frame ints({{"price", Int64Column{7, 8}}});
    EXPECT_EQ(MACDCrossoverStrategy::ensure_close(ints).i64("close"), (Int64Column{7, 8}));

    // SMA and Dual share one message. RSI and MACD each name themselves in theirs.
    const Frame neither({{"open", Float64Column{1, 2}}, {"volume", Float64Column{1, 1}}});
    const struct { std::shared_ptr<BaseStrategy> s; std::function<void()> ensure; const char* message; } cases[] = {
        {make<SMAMomentumStrategy>({}), [&] { SMAMomentumStrategy::ensure_close(neither); },
         "DataFrame must have 'close' or 'price' column"},
        {make<DualSMAMomentumStrategy>({}), [&] { DualSMAMomentumStrategy::ensure_close(neither); },
         "DataFrame must have 'close' or 'price' column"},
        {make<RSIMomentumStrategy>({}), [&] { RSIMomentumStrategy::ensure_close(neither); },
         "DataFrame must include 'close' column for RSI strategy"},
        {make<MACDCrossoverStrategy>({}), [&] { MACDCrossoverStrategy::ensure_close(neither); },
         "DataFrame must include 'close' column for MACD strategy"},
    };
    for (const auto& c : cases) {
        // Both generate_signals and a direct ensure_close call must raise the same message.
        for (const auto& run : {std::function<void()>([&] { c.s->generate_signals(neither); }), c.ensure}) {
            try {
                run();
                ADD_FAILURE() << c.s->class_name();
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST(MomentumFrames, ExistingColumnsOverwrittenInPlaceAndWorkingColumnDropped) {
    // Columns that already exist keep their position and are overwritten. "signal" even changes
    // from Float64 to Int64.
    const Frame bars({{"signal", Float64Column{9, 9, 9}},
                      {"close", Float64Column{1, 3, 2}},
                      {"signal_change", Float64Column{7, 7, 7}},
                      {"ma", Float64Column{5, 5, 5}}});
    // With closes 1, 3, 2 and period 2, ma is NaN, 2, 2.5. Row 1 has 3 > 2, so the state goes 0 →
    // 1 and the row signals 1. Row 2 has 2 < 2.5, so the state goes to -1 and the row signals -1.
    const Frame sma = SMAMomentumStrategy({.ma_period = 2}).generate_signals(bars);
    EXPECT_EQ(sma.columns(), (std::vector<std::string>{"signal", "close", "ma"}));
    EXPECT_EQ(sma.i64("signal"), (Int64Column{0, 1, -1}));
    expect_column(sma.f64("ma"), {NaN, 2.0, 2.5});

    // The dual filter also leaves the caller's "ma" in place and drops "signal_change".
    const Frame dual = DualSMAMomentumStrategy({.fast_period = 1, .slow_period = 2}).generate_signals(bars);
    EXPECT_EQ(dual.columns(), (std::vector<std::string>{"signal", "close", "ma", "fast_ma", "slow_ma"}));
    // Only the crossing filters drop "signal_change"; the others carry it.
    EXPECT_TRUE(RSIMomentumStrategy().generate_signals(bars).has("signal_change"));
    // The caller's columns keep their types and values.
    EXPECT_EQ(bars.f64("signal"), (Float64Column{9, 9, 9}));
    EXPECT_TRUE(bars.has("signal_change"));
}

// A row whose average is undefined has state 0, as does a close equal to its average. The first
// defined row therefore signals whenever its state is nonzero.
TEST(SMAMomentum, CrossingFilter) {
    const struct { const char* what; std::int64_t period; Float64Column close; Float64Column ma; Int64Column signal; }
        cases[] = {
            // Row 1 crosses from no average to above; a run above signals once;
            // a fall below signals once; the close on the average (row 5) is
            // state 0, so the next row above buys again; a missing close
            // leaves rows 7-8 without an average, and row 9 buys again.
            {"mixed", 2, {10, 12, 14, 13, 11, 11, 13, NaN, 15, 16, 17},
             {NaN, 11, 13, 13.5, 12, 11, 12, NaN, NaN, 15.5, 16.5}, {0, 1, 0, -1, 0, 0, 1, 0, 0, 1, 0}},
            {"first defined row below", 2, {10, 8, 7}, {NaN, 9, 7.5}, {0, -1, 0}},
            {"fewer rows than the period", 5, {1, 2, 3}, {NaN, NaN, NaN}, {0, 0, 0}},
            {"no rows", 3, {}, {}, {}},
            // Period 1: the average is the close itself, state stays 0.
            {"period 1", 1, {3, 4, 2}, {3, 4, 2}, {0, 0, 0}},
        };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Frame out = SMAMomentumStrategy({.ma_period = c.period}).generate_signals(closes(c.close));
        expect_column(out.f64("ma"), c.ma, 1e-12);
        EXPECT_EQ(out.i64("signal"), c.signal);
    }
}

// Row 2: fast 2.5 > slow 2, so the state goes 0 → 1 and buys. Row 4: 1.5 < 2 sells. Row 5 stays
// below and is silent. Row 6: 1.5 > 4/3 buys again.
TEST(DualSMAMomentum, CrossingFilter) {
    const Frame out = DualSMAMomentumStrategy({.fast_period = 2, .slow_period = 3})
                          .generate_signals(closes({1, 2, 3, 2, 1, 1, 2, 3}));
    expect_column(out.f64("fast_ma"), {NaN, 1.5, 2.5, 2.5, 1.5, 1, 1.5, 2.5}, 1e-12);
    expect_column(out.f64("slow_ma"), {NaN, NaN, 2, 7.0 / 3, 2, 4.0 / 3, 4.0 / 3, 2}, 1e-12);
    EXPECT_EQ(out.i64("signal"), (Int64Column{0, 0, 1, 0, -1, 0, 1, 0}));
}

TEST(RSIMomentum, SmoothedRsiAndThresholdCrossings) {
    const Frame out = RSIMomentumStrategy({.period = 3}).generate_signals(
        closes({10, 9, 8, 7, 8, 9, 10, 11, 12, 13, 12, 11}));
    // The expected values smooth gains and losses as avg = (2/3)·prev + (1/3)·new. On row 4, avg
    // gain is 1/3 and avg loss is 2/3, so RSI = 100 − 100/(1 + 0.5) = 33.33. Row 0 has no change
    // and is filled with 50.
    expect_column(out.f64("rsi"),
                  {50.0, 0, 0, 0, 100.0 / 3, 55.5556, 70.3704, 80.2469, 86.8313, 91.2209, 60.8139, 40.5426}, 1e-4);
    // Up through 30 on row 4; the stay above 70 is quiet; down through 70 on row 10.
    EXPECT_EQ(out.i64("signal"), (Int64Column{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0}));
}

// When the average loss is zero, RSI counts as undefined and becomes 50, not 100. The same holds
// for a single row and for missing closes.
TEST(RSIMomentum, UndefinedRsiIsFifty) {
    const struct { const char* what; Float64Column close; Float64Column rsi; } cases[] = {
        {"rising closes have no loss", {1, 2, 3, 5, 8}, {50, 50, 50, 50, 50}},
        {"flat closes", {4, 4, 4}, {50, 50, 50}},
        {"single row", {4}, {50}},
        {"all missing", {NaN, NaN}, {50, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Frame out = RSIMomentumStrategy().generate_signals(closes(c.close));
        expect_column(out.f64("rsi"), c.rsi);
        EXPECT_EQ(out.i64("signal"), Int64Column(c.close.size(), 0));
    }
    // Row 1 compares against the filled 50 of row 0: falling through an
    // upper threshold of 50 sells there.
    const Frame out = RSIMomentumStrategy({.period = 2, .lower_threshold = 10, .upper_threshold = 50})
                          .generate_signals(closes({10, 9}));
    EXPECT_EQ(out.i64("signal"), (Int64Column{0, -1}));
}

// Each EMA starts at the first close and then moves by alpha = 2/(span+1). Fast span 3 gives 0.5,
// so 1 → 1.5 → 2.25. Slow span 6 gives 2/7, so row 1 is 1.2857 and macd is 0.2143. The signal line
// uses span 4 (alpha 0.4), giving 0.0857 on row 1.
TEST(MACDCrossover, FirstRowsAndCrossings) {
    const Frame out = MACDCrossoverStrategy({.fast_period = 3, .slow_period = 6, .signal_period = 4})
                          .generate_signals(closes({1, 2, 3, 4, 5, 6, 5, 4, 3, 2}));
    EXPECT_EQ(out.f64("ema_fast")[0], 1.0);
    EXPECT_EQ(out.f64("ema_slow")[0], 1.0);
    expect_column(out.f64("ema_fast"), {1, 1.5, 2.25, 3.125, 4.0625, 5.03125, 5.015625, 4.5078125, 3.75390625,
                                        2.876953125}, 1e-12);
    expect_column(out.f64("macd"), {0, 0.2143, 0.4745, 0.7139, 0.9117, 1.0664, 0.7550, 0.3217, -0.0933, -0.4425},
                  1e-4);
    expect_column(out.f64("macd_signal"),
                  {0, 0.0857, 0.2412, 0.4303, 0.6229, 0.8003, 0.7822, 0.5980, 0.3215, 0.0159}, 1e-4);
    // Rising from row 0 buys on row 1; the turn sells once.
    EXPECT_EQ(out.i64("signal"), (Int64Column{0, 1, 0, 0, 0, 0, -1, 0, 0, 0}));
}

TEST(MomentumFrames, IntegerClosesAndNonPositivePeriods) {
    // Integer closes are read as numbers; the column stays integer.
    const Frame ints({{"close", Int64Column{10, 8, 7}}});
    // Closes 10, 8, 7 give ma NaN, 9, 7.5. Rows 1 and 2 are both below, so only row 1 sells.
    const Frame out = SMAMomentumStrategy({.ma_period = 2}).generate_signals(ints);
    EXPECT_EQ(out.i64("close"), (Int64Column{10, 8, 7}));
    EXPECT_EQ(out.i64("signal"), (Int64Column{0, -1, 0}));

    const Frame bars = closes({1, 2, 3});
    // Non-positive periods are accepted at construction and fail only in generate_signals. The
    // rolling, smoothing and EMA steps each raise their own message.
    const struct { std::shared_ptr<BaseStrategy> s; const char* message; } cases[] = {
        {make<SMAMomentumStrategy>({.ma_period = 0}), "window must be a positive integer"},
        {make<DualSMAMomentumStrategy>({.fast_period = -1, .slow_period = 3}), "window must be a positive integer"},
        {make<RSIMomentumStrategy>({.period = 0}), "alpha must satisfy 0 < alpha <= 1"},
        {make<MACDCrossoverStrategy>({.fast_period = 0}), "span must satisfy: span >= 1"},
        {make<MACDCrossoverStrategy>({.signal_period = -2}), "span must satisfy: span >= 1"},
    };
    for (const auto& c : cases) {
        try {
            c.s->generate_signals(bars);
            ADD_FAILURE() << c.s->class_name();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.s->class_name();
        }
    }
}

// A close equal to the mean of its window is neither above nor below it, as
// the window's exactly rounded sum over the period says. Summed left to
// right, 0.10 + 0.20 + 0.15 is a little above 0.45, and its third above 0.15.
TEST(SMAMomentum, CloseEqualToItsAverageIsNeitherAboveNorBelow) {
    // A naive left-to-right mean would put ma[2] just above 0.15 and give row 2 a state of -1.
    // Exact rounding gives 0.15 and state 0. Row 3 averages 0.20, 0.15 and 0.15 to about 0.1667,
    // so 0.15 is below it and sells.
    const Frame three = SMAMomentumStrategy({.ma_period = 3}).generate_signals(closes({0.10, 0.20, 0.15, 0.15}));
    EXPECT_EQ(three.f64("ma")[2], 0.15);
    EXPECT_EQ(three.i64("signal"), (Int64Column{0, 0, 0, -1}));

    // A long walk to the paisa in a narrow band, where closes often equal
    // their 20-bar average: every signal as the windows summed alone give.
    std::mt19937_64 gen(12);
    // A fixed seed makes the walk the same on every run. Prices move one paisa at a time within
    // 9.90 to 10.10, so many windows average exactly to their last close.
    std::uniform_int_distribution<int> step(-1, 1);
    Float64Column close(50000);
    long cents = 1000;
    for (double& c : close) {
        cents = std::clamp(cents + step(gen), 990L, 1010L);
        c = static_cast<double>(cents) / 100.0;
    }
    const Frame out = SMAMomentumStrategy({.ma_period = 20}).generate_signals(closes(close));
    Int64Column want(close.size(), 0);
    int ties = 0;
    std::int64_t prev = 0;
    // The reference repeats the filter from row 19, the first full 20-bar window, and leaves
    // earlier rows at 0.
    for (std::size_t t = 19; t < close.size(); ++t) {
        long double sum = 0;
        bool flat = true;
        for (std::size_t i = t - 19; i <= t; ++i) {
            sum += close[i];  // exact: two-decimal prices below 2^12
            flat = flat && close[i] == close[t];
        }
        // A window of identical closes uses the close itself as its average, so a flat window
        // always gives state 0.
        const double ma = flat ? close[t] : static_cast<double>(sum) / 20.0;
        const std::int64_t state = close[t] > ma ? 1 : close[t] < ma ? -1 : 0;
        // Only ties from non-flat windows count, since those are the ones that depend on exact
        // summation.
        ties += state == 0 && !flat;
        want[t] = state != prev ? state : 0;
        prev = state;
    }
    // At least 100 such ties are required so that the comparison really exercises rounding.
    EXPECT_GT(ties, 100);
    EXPECT_EQ(out.i64("signal"), want);
}
