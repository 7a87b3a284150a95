/*
 * Tests a quote and history provider whose prices random-walk from a per-symbol last price held in
 * its public last_prices table. Every draw comes from the process-wide generator, which SetUp
 * seeds so runs repeat, and timestamps come from a manual clock fixed for the whole test. A quote
 * reads the stored price, or a starting price for a symbol it has not seen, takes one bounded
 * step, floors the result, and writes it back. The quote's bid and ask sit half a 0.1% spread on
 * either side of it. History reads the same table without writing to it.
 */
#include "velmora/data/boardfeed.hpp"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "velmora/core/random.hpp"

namespace core = velmora::core;
namespace data = velmora::data;
using core::Json;

namespace {

// Collects keys in iteration order, so comparing with a vector checks both the field names and
// their order.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
}

class BoardFeed : public ::testing::Test {
protected:
    // Seeds the shared generator before each test, so bounds such as the first OGDC quote lying in
    // [95, 96) hold on every run.
    void SetUp() override { core::random::seed(11); }
    core::ManualClock clock{core::DateTime::parse_iso("2024-01-15T04:30:00Z")};
    // Installs the manual clock as the process clock for the fixture's lifetime; quote timestamps
    // and history dates come from it.
    core::ScopedClock scoped{clock};
    data::PSXDataProvider provider;
};

}  // namespace

TEST_F(BoardFeed, QuoteWalksFromTheSeedOrFromOneHundred) {
    const Json ogdc = provider.get_quote("OGDC");
    EXPECT_EQ(keys_of(ogdc), (std::vector<std::string>{"symbol", "last_price", "bid", "ask", "timestamp"}));
    EXPECT_EQ(ogdc["timestamp"], "2024-01-15T04:30:00+00:00");
    const double first = ogdc["last_price"];
    EXPECT_GE(first, 95.0);
    EXPECT_LT(first, 96.0);
    // The quoted price is written back to the table, so the next quote steps from it.
    EXPECT_EQ(provider.last_prices.at("OGDC"), first);

    // Symbols are taken as written: lower case is another symbol at 100.
    const double lower = provider.get_quote("ogdc")["last_price"];
    EXPECT_GE(lower, 99.5);
    EXPECT_LT(lower, 100.5);
    // The table now holds two entries, one for each spelling, because the lookup key is the symbol
    // exactly as given.
    EXPECT_EQ(provider.last_prices.size(), 2u);

    // Each further quote moves by less than half a rupee from the last one.
    double last = first;
    for (int i = 0; i < 200; ++i) {
        const Json q = provider.get_quote("OGDC");
        const double p = q["last_price"];
        EXPECT_LE(std::fabs(p - last), 0.5);
        // The spread is 0.1% of the price, split evenly: at a price of 100, the bid is 99.95 and
        // the ask is 100.05.
        EXPECT_DOUBLE_EQ(q["bid"].get<double>(), p - p * 0.001 / 2);
        EXPECT_DOUBLE_EQ(q["ask"].get<double>(), p + p * 0.001 / 2);
        last = p;
    }
    // Two hundred OGDC quotes left the lower-case entry untouched.
    EXPECT_EQ(provider.last_prices.at("ogdc"), lower);
}

TEST_F(BoardFeed, QuoteIsFlooredAtOneRupee) {
    int floored = 0;
    for (int i = 0; i < 200; ++i) {
        // Resets the price before each draw, so every iteration is one step from 1.2 and either
        // hits the floor or stays below 1.7.
        provider.last_prices["TINY"] = 1.2;
        const Json q = provider.get_quote("TINY");
        const double p = q["last_price"];
        if (p == 1.0) {
            ++floored;
            // At the floor, the half spread is 0.0005 on either side of 1.0.
            EXPECT_DOUBLE_EQ(q["bid"].get<double>(), 0.9995);
            EXPECT_DOUBLE_EQ(q["ask"].get<double>(), 1.0005);
        } else {
            EXPECT_GT(p, 1.0);
            EXPECT_LT(p, 1.7);
        }
    }
    // A step of -0.2 or less comes three times in ten.
    EXPECT_GT(floored, 20);
}

TEST_F(BoardFeed, HistoryDrawsHundredRowsAroundTheStoredPrice) {
    const std::vector<Json> rows = provider.get_history("OGDC");
    ASSERT_EQ(rows.size(), 100u);
    for (const Json& row : rows) {
        EXPECT_EQ(keys_of(row), (std::vector<std::string>{"date", "open", "high", "low", "close", "volume"}));
        EXPECT_EQ(row["date"], "2024-01-15");
        const double open = row["open"];
        // Opens lie within 2% of the stored OGDC price of 95.5, so each row is drawn around the
        // table's price and not walked from the previous row.
        EXPECT_GE(open, 95.5 * 0.98);
        EXPECT_LT(open, 95.5 * 1.02);
        EXPECT_EQ(row["close"].get<double>(), open);
        EXPECT_EQ(row["high"].get<double>(), open * 1.01);
        EXPECT_EQ(row["low"].get<double>(), open * 0.99);
        ASSERT_TRUE(row["volume"].is_number_integer());
        // Volumes are whole numbers between 100000 and 1000000, inclusive at both ends.
        EXPECT_GE(row["volume"].get<std::int64_t>(), 100000);
        EXPECT_LE(row["volume"].get<std::int64_t>(), 1000000);
    }
    // History only reads the table, also for a symbol it does not know; the
    // range is accepted and changes nothing.
    const auto before = provider.last_prices;
    const auto unknown = provider.get_history("NEW", core::DateTime::parse_iso("2024-01-01"),
                                              core::DateTime::parse_iso("2024-01-31"));
    EXPECT_EQ(unknown.size(), 100u);
    // An unknown symbol is drawn around 100, so its opens are at least 100 × 0.98.
    EXPECT_GE(unknown.front()["open"].get<double>(), 98.0);
    EXPECT_EQ(provider.last_prices, before);
}

TEST_F(BoardFeed, SeedingTheProcessGeneratorRepeatsAWalk) {
    // Two separate instances behind the base interface; only the shared generator ties their
    // output together.
    std::unique_ptr<data::BaseDataProvider> a = std::make_unique<data::PSXDataProvider>();
    std::unique_ptr<data::BaseDataProvider> b = std::make_unique<data::PSXDataProvider>();
    core::random::seed(5);
    const Json qa = a->get_quote("HBL");
    core::random::seed(5);
    // Reseeding with the same value makes a fresh provider give the identical quote, timestamp
    // included, so no randomness is held per instance.
    EXPECT_EQ(b->get_quote("HBL"), qa);
}
