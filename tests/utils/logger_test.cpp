/*
 * Checks the process-wide line logger. By default each log_line call writes its text and a newline
 * to standard output. A LineCapture swaps in a sink that collects lines and puts back the previous
 * sink when it is destroyed. An exception thrown by a sink does not reach the caller.
 */
#include "velmora/utils/logger.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace velmora::utils;

TEST(LogLine, WritesOneLineToStandardOutputByDefault) {
    ::testing::internal::CaptureStdout();
    log_line("[Pendbox] first");
    velmora::trader_core::utils::log_line("second");  // the engine's name for the same logger
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Pendbox] first\nsecond\n");
}

TEST(LogLine, CapturesNestAndRestoreThePreviousSink) {
    ::testing::internal::CaptureStdout();
    {
        LineCapture outer;
        log_line("a");
        {
            LineCapture inner;
            log_line("b");
            EXPECT_EQ(inner.lines(), std::vector<std::string>{"b"});
        }
        log_line("c");
        EXPECT_EQ(outer.lines(), (std::vector<std::string>{"a", "c"}));
        EXPECT_TRUE(outer.contains("c"));
    }
    // Once both captures have ended, output goes to stdout again, so only "d" is printed; "a" to
    // "c" went only to the captures.
    log_line("d");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "d\n");
}

TEST(LogLine, AFailingSinkNeverFailsTheCaller) {
    // set_line_sink returns the sink it replaced, and that sink is put back so later tests print
    // normally.
    LineSink previous = set_line_sink([](std::string_view) { throw std::runtime_error("broken"); });
    EXPECT_NO_THROW(log_line("x"));
    set_line_sink(std::move(previous));
}
