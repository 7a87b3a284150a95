#include "velmora/core/log.hpp"

#include <gtest/gtest.h>

namespace vlog = velmora::core::log;

TEST(Log, ModuleLoggersAreSharedAndCaptured) {
    auto a = vlog::get("velmora.test.one");
    EXPECT_EQ(a, vlog::get("velmora.test.one"));
    EXPECT_EQ(a->name(), "velmora.test.one");

    vlog::LogCapture capture;
    a->warn("price {} is stale", 101.5);
    a->debug("below the level");
    vlog::get("velmora.test.two")->error("boom");
    const auto recs = capture.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].logger, "velmora.test.one");
    EXPECT_EQ(recs[0].level, spdlog::level::warn);
    EXPECT_EQ(recs[0].message, "price 101.5 is stale");
    EXPECT_TRUE(capture.contains("boom"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}
