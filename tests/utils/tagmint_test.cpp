#include "velmora/utils/tagmint.hpp"

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/core/datetime.hpp"
#include "velmora/core/random.hpp"

using namespace velmora;

TEST(Tagmint, OrderIdIsUuid4) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(utils::generate_order_id(), form));
}

TEST(Tagmint, TimestampedIdUsesUtcSecond) {
    // 00:30 in Karachi (UTC+05:00) is 19:30 the day before in UTC.
    core::ManualClock clock;
    clock.set(core::DateTime::parse_iso("2025-03-02T00:30:15.999+05:00"));
    core::ScopedClock use(clock);
    const std::regex form("^[0-9]{14}-[0-9a-f]{8}$");
    const auto a = utils::generate_order_id_with_timestamp();
    const auto b = utils::generate_order_id_with_timestamp();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_EQ(a.substr(0, 15), "20250301193015-");
    EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
    EXPECT_NE(a, b);
    clock.advance(std::chrono::seconds(1));
    EXPECT_LT(b, utils::generate_order_id_with_timestamp());
}

TEST(Tagmint, IdsIgnoreTheSeededGeneratorAndLeaveItsSequenceAlone) {
    // A seeded simulation must neither repeat its order ids from run to run
    // nor see its random sequence change because ids were minted in between.
    core::random::seed(42);
    const std::uint64_t untouched = core::random::bits();

    std::vector<std::string> ids;
    for (int run = 0; run < 3; ++run) {
        core::random::seed(42);
        ids.push_back(utils::generate_order_id());
        ids.push_back(utils::generate_order_id_with_timestamp());
        EXPECT_EQ(core::random::bits(), untouched) << "run " << run;
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]) << ids[i];
}
