#include "velmora/core/log.hpp"

#include "velmora/core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

// A message that quotes a peer (an error page, a frame) reaches every sink
// escaped, whichever call formatted it: one record is one line on the
// console and in a capture.
TEST(Log, EveryRecordIsOneEscapedLine) {
    auto logger = vlog::get("velmora.test.escape");
    vlog::LogCapture capture(/*quiet=*/false);
    ::testing::internal::CaptureStderr();
    logger->warn("peer said {}", "oops\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\x1b[31m");
    logger->warn("café {} ok", 101.5);
    logger->warn("peer said {}", "total \u202e05.99 ok");
    logger->warn("state: {}", std::string(5'000'000, 'q'));
    std::string tags;
    for (int i = 0; i < 20'000; ++i) tags += "\U000E0001";
    logger->warn("tags: {}", tags);
    const std::string console = ::testing::internal::GetCapturedStderr();

    const auto recs = capture.records();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].message, "peer said oops\\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\\x1b[31m");
    EXPECT_EQ(recs[1].message, "café 101.5 ok");
    EXPECT_EQ(recs[2].message, "peer said total \\u202e05.99 ok");
    // A record of outside text without a bound is cut, saying how long it was.
    EXPECT_EQ(recs[3].message,
              "state: " + std::string(velmora::core::text::kShownChars - 7, 'q') + "... (5000007 bytes in all)");
    // The bound counts what is printed: a text of escapes is cut as short.
    EXPECT_LE(recs[4].message.size(), velmora::core::text::kShownChars + 30);
    EXPECT_TRUE(recs[4].message.ends_with("... (80006 bytes in all)")) << recs[4].message.substr(0, 100);
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 5) << console.substr(0, 400);
    EXPECT_LT(console.size(), 20'000u);
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    EXPECT_NE(console.find("peer said oops\\n2099-01-01"), std::string::npos) << console;
}
