/*
 * Checks how QuoteRecord and OHLCVRecord turn into JSON objects: keys come out in a fixed order,
 * and a quote's bid, ask and volume appear only when they are set.
 */
#include "velmora/data/provider.hpp"

#include <gtest/gtest.h>

namespace data = velmora::data;
using velmora::core::Json;

TEST(ProviderRecords, QuoteCarriesOptionalEntriesOnlyWhenSet) {
    const data::QuoteRecord bare{.symbol = "OGDC", .last_price = 95.5, .datetime = "2024-01-15T09:30:00+05:00"};
    // The unset bid, ask and volume leave no keys at all, not even nulls.
    EXPECT_EQ(bare.to_dict().dump(),
              R"({"symbol":"OGDC","last_price":95.5,"datetime":"2024-01-15T09:30:00+05:00"})");

    const data::QuoteRecord full{.symbol = "PPL",
                                 .last_price = 100.0,
                                 .bid = 99.95,
                                 .ask = 100.05,
                                 .volume = 1200,
                                 .datetime = "2024-01-15T09:30:00+05:00"};
    const Json q = full.to_dict();
    std::vector<std::string> keys;
    for (const auto& [key, value] : q.items()) keys.push_back(key);
    // The optional entries sit between `last_price` and `datetime`, not appended after them.
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "last_price", "bid", "ask", "volume", "datetime"}));
    // Volume stays an integer in the JSON rather than becoming a floating-point number.
    EXPECT_TRUE(q["volume"].is_number_integer());
}

TEST(ProviderRecords, BarHasEveryEntryInOrder) {
    const data::OHLCVRecord bar{.symbol = "OGDC",
                                .datetime = "2024-01-15T09:30:00+05:00",
                                .open = 95.5,
                                .high = 96.0,
                                .low = 95.0,
                                .close = 95.75,
                                .volume = 120000};
    // Whole-valued prices such as 96.0 keep their decimal point, while volume is written as an
    // integer.
    EXPECT_EQ(bar.to_dict().dump(),
              R"({"symbol":"OGDC","datetime":"2024-01-15T09:30:00+05:00","open":95.5,"high":96.0,"low":95.0,)"
              R"("close":95.75,"volume":120000})");
}
