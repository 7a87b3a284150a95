/*
 * Tests the fill simulation helpers: a price worsened by slippage and spread, a flat commission, a
 * random delay drawn from the shared seeded generator, and execute_market_order, which combines
 * them over a quote. The tests seed velmora::core::random so that delays repeat, and to check that
 * a failed order takes no draw from it. A sleeper callback passed in the order options receives
 * each delay, which lets a test see the delay without waiting for it.
 */
#include "velmora/utils/execution.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/random.hpp"

using velmora::core::Json;
using velmora::core::TypeError;
using velmora::core::ValueError;
namespace rng = velmora::core::random;
using namespace velmora::utils;

namespace {

// True when `delay` seconds is a whole number of milliseconds in [lo, hi] ms.
bool whole_ms_in(double delay, int lo, int hi) {
    // The product with 1000 may not land exactly on an integer in double arithmetic (0.103 s,
    // say), so a whole millisecond is accepted within a 1e-9 tolerance of the nearest integer.
    const double ms = delay * 1000.0;
    return ms >= lo && ms <= hi && std::fabs(ms - std::round(ms)) < 1e-9;
}

}  // namespace

TEST(ExecutionPrice, WorsensBySlippagePlusSpread) {
    // The price is base × (1 ± (slippage + spread)), rounded to cents, with + for a buy and − for
    // a sell; for example 100 × 1.002 = 100.2 and 100 × 0.998 = 99.8. The side is matched without
    // regard to case, and 100 × (1 − 1.5) = −50 for the sell with a total of 1.5.
    const struct { double base; const char* side; double slippage, spread, price; } cases[] = {
        {100.0, "BUY", 0.001, 0.001, 100.2},
        {100.0, "Sell", 0.001, 0.001, 99.8},
        {250.0, "buy", 0.001, 0.001, 250.5},
        {250.0, "SELL", 0.0, 0.0, 250.0},
        // Fractions are not bounded: a negative one improves the price, and a
        // total above 1 turns a sell price negative.
        {100.0, "buy", -0.003, 0.001, 99.8},
        {100.0, "sell", 1.0, 0.5, -50.0},
        // Rounded to the hundredth: 33.333 x 1.002 = 33.399666.
        {33.333, "buy", 0.001, 0.001, 33.4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculate_execution_price(c.base, c.side, c.slippage, c.spread), c.price) << c.base << c.side;
}

TEST(ExecutionPrice, InvalidSideKeepsItsSpelling) {
    // The side is not trimmed, so leading or trailing spaces are refused like empty text and other
    // words, and the message quotes the side exactly as passed.
    for (const char* side : {"Hold", " buy", "buy ", "", "short"}) {
        try {
            calculate_execution_price(100.0, side);
            ADD_FAILURE() << "accepted side '" << side << "'";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid side: ") + side + ". Must be 'buy' or 'sell'");
        }
    }
}

TEST(ExecutionCommission, FlatFeeRoundedAndIndependentOfValue) {
    // The default fee is 0, and the same 15.0 is charged for values of 1.0 and 123456.78.
    EXPECT_EQ(calculate_commission(123456.78), 0.0);
    EXPECT_EQ(calculate_commission(123456.78, 15.0), 15.0);
    EXPECT_EQ(calculate_commission(1.0, 15.0), 15.0);
    EXPECT_EQ(calculate_commission(0.0, 2.675), 2.67);  // the double lies just below the half
}

TEST(ExecutionDelay, WholeMillisecondsInClosedRangeAndReproducible) {
    // Equal bounds leave one choice, 250 ms, which is returned in seconds.
    EXPECT_EQ(simulate_execution_delay(250, 250), 0.25);

    // Seeding first makes the 2000 draws repeatable; the loop also checks that each draw is a
    // whole millisecond in [100, 103] and that both ends appear, which shows the range is closed
    // at both ends.
    rng::seed(7);
    std::vector<double> first;
    bool saw_low = false, saw_high = false;
    for (int i = 0; i < 2000; ++i) {
        const double d = simulate_execution_delay(100, 103);
        ASSERT_TRUE(whole_ms_in(d, 100, 103)) << d;
        saw_low |= d == 0.1;
        saw_high |= d == 0.103;
        first.push_back(d);
    }
    EXPECT_TRUE(saw_low && saw_high) << "both ends of the range are drawn";
    // Reseeding with the same value must replay exactly the same sequence.
    rng::seed(7);
    for (double d : first) ASSERT_EQ(simulate_execution_delay(100, 103), d);

    // With no arguments the range is 100 to 500 ms.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(whole_ms_in(simulate_execution_delay(), 100, 500));
    EXPECT_THROW(simulate_execution_delay(500, 100), ValueError);
}

TEST(ExecuteMarketOrder, FillsFromTheSidesQuote) {
    struct Case {
        Json quote;
        const char* side;
        std::int64_t qty;
        double commission_per_trade;
        double execution_price, commission, total_cost, order_value;
        Json base_price;
    };
    // The expected values follow the default slippage and spread of 0.001 each. A buy at ask 250
    // fills at 250.5, so order_value = 250.5 × 10 = 2505. total_cost adds the commission on a buy
    // (2505 + 15 = 2520) and subtracts it on a sell (249.5 × 10 − 15 = 2480).
    const Case cases[] = {
        {{{"ask", 250.0}, {"bid", 249.0}}, "buy", 10, 0.0, 250.5, 0.0, 2505.0, 2505.0, 250.0},
        {{{"ask", 251.0}, {"bid", 250.0}}, "sell", 10, 15.0, 249.5, 15.0, 2480.0, 2495.0, 250.0},
        {{{"ask", 250.0}}, "BUY", 10, 15.0, 250.5, 15.0, 2520.0, 2505.0, 250.0},
        // A zero or empty side falls back to the last price.
        {{{"ask", 0}, {"last_price", 100.0}}, "buy", 1, 0.0, 100.2, 0.0, 100.2, 100.2, 100.0},
        {{{"ask", nullptr}, {"last_price", 100.0}}, "Buy", 3, 0.0, 100.2, 0.0, 300.6, 300.6, 100.0},
        {{{"bid", 0.0}, {"last_price", 100.0}}, "Sell", 1, 0.0, 99.8, 0.0, 99.8, 99.8, 100.0},
        // The base price is reported as stored: an integer stays an integer.
        {{{"last_price", 100}}, "sell", 2, 1.0, 99.8, 1.0, 198.6, 199.6, 100},
    };
    for (const auto& c : cases) {
        const Json r = execute_market_order(c.quote, c.side, c.qty, {.commission_per_trade = c.commission_per_trade});
        SCOPED_TRACE(c.quote.dump() + " " + c.side);
        // The expected key order is not alphabetical, so this checks that the result keeps its
        // fields in the order they were inserted.
        std::vector<std::string> keys;
        for (const auto& [k, v] : r.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"execution_price", "slippage_applied", "commission", "total_cost",
                                                  "execution_delay", "base_price", "order_value"}));
        EXPECT_EQ(r["execution_price"], c.execution_price);
        EXPECT_EQ(r["slippage_applied"], 0.001);
        EXPECT_EQ(r["commission"], c.commission);
        EXPECT_EQ(r["total_cost"], c.total_cost);
        EXPECT_EQ(r["order_value"], c.order_value);
        EXPECT_EQ(r["base_price"], c.base_price);
        // EXPECT_EQ alone may not tell an integer 100 from 100.0, so the number kind is compared
        // separately.
        EXPECT_EQ(r["base_price"].is_number_integer(), c.base_price.is_number_integer());
        EXPECT_TRUE(whole_ms_in(r["execution_delay"].get<double>(), 100, 500));
    }
}

TEST(ExecuteMarketOrder, OptionsSlippageAndDelayWithInjectedSleeper) {
    // The sleeper records each requested sleep in place of real waiting.
    std::vector<std::chrono::milliseconds> slept;
    rng::seed(11);
    const Json r = execute_market_order({{"ask", 200.0}}, "buy", 5,
                                        {.slippage_pct = 0.004,
                                         .execution_delay_ms = {20, 40},
                                         .sleeper = [&](std::chrono::milliseconds d) { slept.push_back(d); }});
    // Slippage 0.004 plus the fixed spread 0.001: 200 x 1.005.
    EXPECT_EQ(r["execution_price"], 201.0);
    // slippage_applied reports the option's slippage only, without the spread.
    EXPECT_EQ(r["slippage_applied"], 0.004);
    EXPECT_EQ(r["order_value"], 1005.0);
    ASSERT_EQ(slept.size(), 1u);
    // The reported delay is the slept duration converted to seconds.
    EXPECT_EQ(r["execution_delay"], slept[0].count() / 1000.0);
    EXPECT_TRUE(whole_ms_in(r["execution_delay"].get<double>(), 20, 40));
    // The delay is the one draw from the shared generator.
    rng::seed(11);
    EXPECT_EQ(r["execution_delay"], simulate_execution_delay(20, 40));
}

TEST(ExecuteMarketOrder, RefusesBadOrdersBeforeDrawingTheDelay) {
    // Every case must throw before the delay is drawn: the sleeper must not run, and the generator
    // must be at the same point as just after seeding.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Json quote;
        const char* side;
        std::int64_t qty;
        std::pair<std::int64_t, std::int64_t> delay;
        const char* message;  // nullptr: a TypeError, message not pinned
    };
    const char* no_price = "Quote must contain 'last_price', 'bid', or 'ask'";
    // A price message prints the value with a decimal point (0.0, -5.0) even when the quote held
    // an integer 0.
    const Case cases[] = {
        // A buy looks only at the ask and the last price, a sell only at the bid and the last price.
        {{{"bid", 250.0}}, "buy", 10, {100, 500}, no_price},
        {{{"ask", 250.0}}, "sell", 10, {100, 500}, no_price},
        {{{"ask", 0}, {"last_price", nullptr}}, "buy", 10, {100, 500}, no_price},
        {Json::object(), "hold", 10, {100, 500}, no_price},
        // No fill is reported at a price that is not above 0.
        {{{"last_price", 0}}, "buy", 10, {100, 500},
         "quote 'last_price' must be a finite price above 0 to fill a market order, not 0.0"},
        {{{"bid", -5.0}}, "sell", 10, {100, 500},
         "quote 'bid' must be a finite price above 0 to fill a market order, not -5.0"},
        {{{"ask", nan}}, "buy", 10, {100, 500},
         "quote 'ask' must be a finite price above 0 to fill a market order, not nan"},
        // Nor for an empty or negative quantity.
        {{{"ask", 250.0}}, "buy", 0, {100, 500}, "qty must be above 0, not 0"},
        {{{"bid", 250.0}}, "sell", -3, {100, 500}, "qty must be above 0, not -3"},
        {{{"ask", 250.0}, {"bid", 249.0}}, "Hold", 10, {100, 500}, "Invalid side: Hold. Must be 'buy' or 'sell'"},
        {{{"ask", 250.0}}, "buy", 10, {500, 100},
         "execution delay range is inverted: min_ms 500 is above max_ms 100"},
        {Json::array({250.0}), "buy", 10, {100, 500}, nullptr},
        {{{"ask", "250"}}, "buy", 10, {100, 500}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quote.dump() + " " + c.side);
        bool slept = false;
        rng::seed(3);
        try {
            execute_market_order(c.quote, c.side, c.qty,
                                 {.execution_delay_ms = c.delay, .sleeper = [&](auto) { slept = true; }});
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            // A ValueError where a TypeError was expected ends the test here, because ASSERT_*
            // returns from the test function.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        } catch (const TypeError& e) {
            EXPECT_EQ(c.message, nullptr) << e.what();
        }
        EXPECT_FALSE(slept);
        // The generator is where it was: a failed order draws nothing.
        const auto next = rng::bits();
        rng::seed(3);
        EXPECT_EQ(next, rng::bits());
    }
}
