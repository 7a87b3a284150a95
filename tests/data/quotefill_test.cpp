#include "velmora/data/quotefill.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

using velmora::core::Json;
using velmora::core::TypeError;
using velmora::core::ValueError;
using namespace velmora::data;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(QuotefillSynthetic, RoundsEachSideFromItsExactValue) {
    const struct { double last, bid, ask; } cases[] = {
        {100.0, 99.95, 100.05}, {95.5, 95.45, 95.55}, {50.0, 49.98, 50.02},
        // Exact ties (249.875, 250.125) go to the even hundredth.
        {250.0, 249.88, 250.12},
        // Products just off a halfway point: scaling by 100 and rounding gets these wrong.
        {70.0, 69.97, 70.03}, {90.0, 89.95, 90.05},
        // Rounding closes the spread at low prices.
        {10.0, 10.0, 10.0}, {1.0, 1.0, 1.0}, {0.005, 0.0, 0.01}, {0.004, 0.0, 0.0},
        // No usable price.
        {0.0, 0.0, 0.0}, {-5.0, 0.0, 0.0}, {kNaN, 0.0, 0.0},
        {kInf, kInf, kInf},
    };
    for (const auto& c : cases) {
        const auto [bid, ask] = synthetic_bid_ask_from_last(c.last);
        EXPECT_EQ(bid, c.bid) << c.last;
        EXPECT_EQ(ask, c.ask) << c.last;
    }
    EXPECT_EQ(synthetic_bid_ask_from_last(100), std::make_pair(99.95, 100.05));
}

TEST(QuotefillSynthetic, AgreesWithSharedRoundingAcrossPrices) {
    // The per-tick rounding takes a shortcut away from halfway points and must
    // give exactly what the shared rounding gives, near ties included: prices on
    // a 0.05-paisa grid put many products on or next to a halfway point.
    using velmora::core::text::round_to;
    auto check = [](double last) {
        const auto [bid, ask] = synthetic_bid_ask_from_last(last);
        ASSERT_EQ(bid, round_to(last * 0.9995, 2)) << last;
        ASSERT_EQ(ask, round_to(last * 1.0005, 2)) << last;
    };
    for (int step = 1; step < 400000; step += 3) check(step / 2000.0);
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> wide(0.0, 1e7);
    for (int i = 0; i < 20000; ++i) check(wide(gen));
    for (double big : {1e13, 4.5e13, 1e15, 1e300}) check(big);
}

TEST(QuotefillEnsure, FillsBothSidesWhenEitherIsMissing) {
    const struct { Json in, out; } cases[] = {
        {{{"price", 100.0}}, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        // One missing side replaces the other as well: the given bid is lost.
        {{{"price", 100.0}, {"bid", 99.0}}, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", 100.0}, {"bid", 99.0}, {"ask", 0}}, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", 100.0}, {"bid", nullptr}, {"ask", ""}}, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        // A complete quote, and a quote without a positive price, stay as they are.
        {{{"price", 100.0}, {"bid", 99.0}, {"ask", 101.0}}, {{"price", 100.0}, {"bid", 99.0}, {"ask", 101.0}}},
        {{{"price", 0}, {"bid", 0}}, {{"price", 0}, {"bid", 0}}},
        {{{"price", -3.0}}, {{"price", -3.0}}},
        {{{"price", false}}, {{"price", false}}},
        {Json::object(), Json::object()},
        // Text prices are read as decimals; untouched text sides keep their form.
        {{{"price", "100"}}, {{"price", "100"}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", " +1e2\t"}}, {{"price", " +1e2\t"}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", 100}, {"bid", "99"}, {"ask", "101"}}, {{"price", 100}, {"bid", "99"}, {"ask", "101"}}},
        // Other keys are neither read nor changed.
        {{{"symbol", "OGDC"}, {"price", 50}}, {{"symbol", "OGDC"}, {"price", 50}, {"bid", 49.98}, {"ask", 50.02}}},
    };
    for (const auto& c : cases) {
        Json quote = c.in;
        Json& result = ensure_bid_ask_on_quote(quote);
        EXPECT_EQ(&result, &quote);
        EXPECT_EQ(quote, c.out) << c.in.dump();
    }
}

TEST(QuotefillEnsure, NaNPriceFillsZerosAndNaNSideCountsAsPresent) {
    Json quote = {{"price", kNaN}};
    ensure_bid_ask_on_quote(quote);
    EXPECT_EQ(quote["bid"], 0.0);
    EXPECT_EQ(quote["ask"], 0.0);

    Json kept = {{"price", 100.0}, {"bid", kNaN}, {"ask", 101.0}};
    ensure_bid_ask_on_quote(kept);
    EXPECT_TRUE(std::isnan(kept["bid"].get<double>()));
    EXPECT_EQ(kept["ask"], 101.0);
}

TEST(QuotefillEnsure, UnreadableEntriesRaiseAndWriteNothing) {
    const struct { Json quote; bool type_error; const char* message; } cases[] = {
        {{{"price", "abc"}}, false, "quote[\"price\"] could not be read as a number: 'abc'"},
        {{{"price", "   "}}, false, "quote[\"price\"] could not be read as a number: '   '"},
        {{{"price", "nan"}}, false, "quote[\"price\"] could not be read as a number: 'nan'"},
        {{{"price", "1,000"}}, false, "quote[\"price\"] could not be read as a number: '1,000'"},
        {{{"price", "+-5"}}, false, "quote[\"price\"] could not be read as a number: '+-5'"},
        // The price reads fine; the ask fails after the bid was read: still nothing written.
        {{{"price", 100.0}, {"ask", "x"}}, false, "quote[\"ask\"] could not be read as a number: 'x'"},
        {{{"price", Json::array({1})}}, true, "quote[\"price\"] must be a number or numeric text, not list"},
        {{{"price", 100.0}, {"bid", Json::object()}}, true, "quote[\"bid\"] must be a number or numeric text, not dict"},
    };
    for (const auto& c : cases) {
        Json quote = c.quote;
        try {
            ensure_bid_ask_on_quote(quote);
            ADD_FAILURE() << "no error for " << c.quote.dump();
        } catch (const TypeError& e) {
            EXPECT_TRUE(c.type_error);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const ValueError& e) {
            EXPECT_FALSE(c.type_error);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(quote, c.quote);
    }
}

TEST(QuotefillMarks, QuoteMustBeAnObject) {
    for (Json bad : {Json(nullptr), Json::array({100.0}), Json(100.0), Json("price")}) {
        EXPECT_THROW(ensure_bid_ask_on_quote(bad), TypeError);
        EXPECT_THROW(mark_execution_price(bad, "BUY"), TypeError);
        EXPECT_THROW(mark_to_market_price(bad, 1.0), TypeError);
    }
    Json list = Json::array();
    try {
        mark_execution_price(list, "BUY");
        ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "quote must be a dict, not list");
    }
}

TEST(QuotefillMarks, ExecutionPriceBySide) {
    const struct { Json quote; const char* side; double price; Json after; } cases[] = {
        {{{"price", 100.0}}, "buy", 100.05, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", 100.0}}, "BUY", 100.05, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", 100.0}}, "sell", 99.95, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", 100.0}}, "SHORT", 99.95, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        {{{"price", 100.0}}, "", 99.95, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        // White space is not trimmed: " buy" is not a buy.
        {{{"price", 100.0}}, " buy", 99.95, {{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}},
        // Stored sides are used when there is no price to fill from.
        {{{"price", 0.0}, {"bid", 99.0}, {"ask", 101.0}}, "BUY", 101.0, {{"price", 0.0}, {"bid", 99.0}, {"ask", 101.0}}},
        {{{"bid", "99.5"}, {"ask", 101}}, "sell", 99.5, {{"bid", "99.5"}, {"ask", 101}}},
        // Nothing usable: 0.0, not an error, and no keys added.
        {Json::object(), "BUY", 0.0, Json::object()},
        {{{"price", 0.004}}, "BUY", 0.0, {{"price", 0.004}, {"bid", 0.0}, {"ask", 0.0}}},
        // A NaN side is kept by the fill and refused by the mark: the mid's synthetic side is used.
        {{{"price", 100.0}, {"bid", kNaN}, {"ask", 101.0}}, "SELL", 99.95, {}},
    };
    for (const auto& c : cases) {
        Json quote = c.quote;
        EXPECT_EQ(mark_execution_price(quote, c.side), c.price) << c.quote.dump() << " " << c.side;
        if (!c.after.is_null()) {
            EXPECT_EQ(quote, c.after) << c.quote.dump();
        }
    }
}

TEST(QuotefillMarks, MarkToMarketShortsAtAskOthersAtBid) {
    const struct { Json quote; double qty; double price; } cases[] = {
        {{{"price", 50.0}}, -10, 50.02},
        {{{"price", 50.0}}, 10, 49.98},
        {{{"price", 50.0}}, 0, 49.98},
        {{{"price", 50.0}}, kNaN, 49.98},
        {{{"price", 50.0}, {"bid", 49.0}, {"ask", 51.0}}, -1, 51.0},
        {{{"price", 50.0}, {"bid", 49.0}, {"ask", kNaN}}, -1, 50.02},
        {{{"price", "0"}}, 5, 0.0},
    };
    for (const auto& c : cases) {
        Json quote = c.quote;
        EXPECT_EQ(mark_to_market_price(quote, c.qty), c.price) << c.quote.dump() << " qty " << c.qty;
    }
}
