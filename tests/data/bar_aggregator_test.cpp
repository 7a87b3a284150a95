// Bars of the live stream on the exchange's grid.

#include "velmora/data/bar_aggregator.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "velmora/core/errors.hpp"

namespace velmora::data {
namespace {

using core::DateTime;

// Builds a DateTime for a clock time on a fixed day at offset +05:00, so ticks read as
// exchange-local times while the aggregator keeps them as UTC instants.
DateTime pkt(const char* hhmmss) { return DateTime::parse_iso(std::string("2024-01-15T") + hhmmss + "+05:00"); }

class BarAggregatorTest : public ::testing::Test {
protected:
    // Fifteen-minute bars on a grid aligned to local time at +05:00, so a tick at 09:31 local
    // falls in the 09:30 to 09:45 bar.
    BarAggregator bars{{.bar_minutes = 15, .utc_offset_seconds = 5 * 3600}};
    std::vector<AggregatedBar> closed;
    void SetUp() override {
        // Collects each closed bar in order, so tests can count closes and inspect the fields of
        // each one.
        bars.on_bar_close([this](const AggregatedBar& b) { closed.push_back(b); });
    }
};

TEST_F(BarAggregatorTest, TicksBecomeBarsOnTheExchangeGrid) {
    bars.add_tick("OGDC", pkt("09:31:00"), 100.0, 10);
    bars.add_tick("OGDC", pkt("09:40:00"), 103.0, 5);
    bars.add_tick("HBL", pkt("09:44:59"), 50.0, 1);
    // A microsecond before 09:45 still belongs to the first bar; this tick sets its low and its
    // close to 99, and the volumes add up to 10+5+1 = 16.
    bars.add_tick("OGDC", pkt("09:44:59.999999"), 99.0, 1);
    EXPECT_TRUE(closed.empty());
    bars.add_tick("OGDC", pkt("09:45:00"), 101.0, 2);  // first tick of the next bar closes the last
    ASSERT_EQ(closed.size(), 1u);
    // Stamped with its close time (the next bar's start), in UTC.
    EXPECT_EQ(closed[0], (AggregatedBar{"OGDC", pkt("09:45:00"), 100.0, 103.0, 99.0, 99.0, 16.0}));
    // 09:45 at +05:00 is 04:45 in UTC, which is how the stamp prints.
    EXPECT_EQ(closed[0].timestamp.iso(), "2024-01-15T04:45:00+00:00");

    // A quiet symbol's bar closes when the clock passes its end.
    bars.close_due(pkt("09:44:59"));
    EXPECT_EQ(closed.size(), 1u);
    // At exactly the bar end the quiet HBL bar closes, so the end bound is exclusive; OGDC's bar
    // opened at 09:45 is not yet due and stays open.
    bars.close_due(pkt("09:45:00"));
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1].symbol, "HBL");

    // A gap of several bars gives one bar, stamped with its own close.
    bars.add_tick("OGDC", pkt("10:31:00"), 104.0, 1);
    ASSERT_EQ(closed.size(), 3u);
    // The OGDC bar opened at 09:45 closes at 10:00, even though the tick that closes it comes at
    // 10:31; the empty bars in between yield no bars.
    EXPECT_EQ(closed[2].timestamp, pkt("10:00:00"));
    const core::Frame history = bars.get_bar_history("OGDC");
    // Only the two closed OGDC bars (ending 09:45 and 10:00) are in history; the bar opened at
    // 10:30 is not.
    EXPECT_EQ(history.rows(), 2u);
    EXPECT_EQ(history.columns(), (std::vector<std::string>{"timestamp", "open", "high", "low", "close", "volume"}));
    EXPECT_EQ(bars.latest_price("OGDC"), 104.0);
    // One latest price for each symbol that has ticked: OGDC and HBL.
    EXPECT_EQ(bars.latest_prices().size(), 2u);
    EXPECT_TRUE(bars.get_bar_history("PSO").empty());
}

TEST_F(BarAggregatorTest, BadAndLateTicksAreDropped) {
    bars.add_tick("OGDC", pkt("10:01:00"), 100.0, 1);
    struct Case {
        const char* what;
        DateTime ts;
        double price, volume;
    };
    // Each case is refused with false and counted as dropped; the late tick at 09:59:59 lies
    // before the start of the open 10:00 bar.
    for (const auto& c : {Case{"zero price", pkt("10:02:00"), 0.0, 1}, Case{"NaN price", pkt("10:02:00"), NAN, 1},
                          Case{"negative volume", pkt("10:02:00"), 100.0, -1},
                          Case{"late (closed bar)", pkt("09:59:59"), 100.0, 1}})
        EXPECT_FALSE(bars.add_tick("OGDC", c.ts, c.price, c.volume)) << c.what;
    EXPECT_EQ(bars.dropped(), 4u);
    bars.close_all();
    ASSERT_EQ(closed.size(), 1u);
    // Only the first tick counts, so the volume stays 1 and no refused price moved the low.
    EXPECT_EQ(closed[0].volume, 1.0);
    EXPECT_EQ(closed[0].low, 100.0);
}

TEST_F(BarAggregatorTest, AFailingCallbackLosesNoTick) {
    BarAggregator b({.bar_minutes = 15, .utc_offset_seconds = 5 * 3600});
    // The consumer always throws, so every close raises.
    b.on_bar_close([](const AggregatedBar&) { throw core::RuntimeError("consumer broke"); });
    b.add_tick("OGDC", pkt("10:01:00"), 100.0, 1);
    // Closing the 10:00 bar throws from the callback, yet the closed bar is kept and the 10:16
    // tick is applied before the error leaves.
    EXPECT_THROW(b.add_tick("OGDC", pkt("10:16:00"), 101.0, 1), core::RuntimeError);
    EXPECT_EQ(b.bars("OGDC").size(), 1u);
    EXPECT_EQ(b.latest_price("OGDC"), 101.0);
    EXPECT_THROW(b.close_all(), core::RuntimeError);
    // close_all still raises, but the bar opened at 101 has already been stored as the last bar.
    EXPECT_EQ(b.bars("OGDC").back().open, 101.0);
}

TEST(BarAggregatorOptionsTest, BarLengthMustBePositive) {
    // A zero bar length is refused when the aggregator is built.
    EXPECT_THROW(BarAggregator({.bar_minutes = 0}), core::ValueError);
}

}  // namespace
}  // namespace velmora::data
