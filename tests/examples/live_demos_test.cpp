// The two live demonstrations, run against the sandbox backend with their
// minute in virtual time.
#include "live_demos.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox_server.hpp"
#include "tests/support/until.hpp"
#include "velmora/config.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/log.hpp"

namespace {

using namespace std::chrono_literals;
namespace aio = velmora::core::aio;
using velmora::core::DateTime;
using velmora::core::ManualClock;
using velmora::core::ScopedContext;
using velmora::testing::SandboxServer;

using velmora::testing::until;

// Splits on newlines with getline, so a trailing newline adds no empty last entry, while a blank
// line inside the text becomes an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets a fresh virtual clock, settings, sandbox server, output buffer and log capture,
// and run_minute wires them together for one demo run.
class LiveDemos : public ::testing::Test {
protected:
    ManualClock clock{DateTime::parse_iso("2024-05-06T05:15:00+00:00")};
    velmora::config::Settings settings;
    SandboxServer server{{.tick_interval = 0ms}};
    std::ostringstream out;
    velmora::core::log::LogCapture logs;  // keeps the console of the test run quiet

    // The captured log records are printed only when the test failed, so passing runs stay quiet.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& r : logs.records()) std::cerr << "  log: " << r.logger << ": " << r.message << "\n";
    }

    // Runs `demo` until its minute is about to end (`ready` holds and
    // `sleepers` waits are parked on the clock), then moves the clock past it.
    void run_minute(aio::Awaitable<void> demo, std::function<bool()> ready, std::size_t sleepers) {
        // The backend address is set before the context is built, so the demo reads the sandbox's
        // port through the settings.
        settings.backend_ws_url = "ws://127.0.0.1:" + std::to_string(server.port());
        ScopedContext context({.clock = &clock, .settings = &settings});
        aio::run([&]() -> aio::Awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            // The demo runs as its own task, so this coroutine can watch it and then move the
            // clock.
            aio::Task task = aio::spawn(ex, std::move(demo), "demo");
            const bool is_ready = co_await until(ready);
            EXPECT_TRUE(is_ready) << out.str();
            // The clock is advanced only once the expected number of waits are parked on it, so
            // the advance reaches each of them.
            std::function<bool()> parked = [&] { return clock.sleepers() >= sleepers; };
            const bool is_parked = co_await until(parked);
            EXPECT_TRUE(is_parked);
            clock.advance(velmora::examples::kDemoRunTime);
            co_await task.join();
            // A null error means the demo ended by itself without an exception.
            EXPECT_TRUE(task.error() == nullptr);
        });
    }
};

TEST_F(LiveDemos, TickMonitorPrintsTicksConnectionChangesAndTheCachedPrices) {
    bool pushed = false;
    // Polled repeatedly by until: the ticks are broadcast once, after exactly one connection was
    // accepted and the demo printed its connection line, and `pushed` stops a second broadcast;
    // the minute is ready once the HBL line is out.
    auto ready = [&] {
        if (!pushed && server.accepted() == 1 && out.str().find("Connected") != std::string::npos) {
            server.wait_accepted(1);
            server.broadcast(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 101.5, "change_percent": 1.234,
                "bid": 101.45, "ask": 101.55}, "HBL": {"last": 80, "change_percent": -0.5}}})");
            pushed = true;
        }
        return out.str().find("HBL") != std::string::npos;
    };
    // Two waits must be parked on the clock before it is advanced.
    run_minute(velmora::examples::tick_monitor({.out = &out}), ready, 2);
    EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{
                                       "🔌 Connected",
                                       "📊 OGDC: Rs. 101.50 (+1.23%) [Bid: 101.45, Ask: 101.55]",
                                       "📊 HBL: Rs. 80.00 (-0.50%) [Bid: 79.96, Ask: 80.04]",
                                       "",
                                       "📈 Cached Prices:",
                                       "  OGDC: Rs. 101.50",
                                       "  HBL: Rs. 80.00",
                                       "🔌 Disconnected",
                                       "🔌 Disconnected",
                                   }));
}

TEST_F(LiveDemos, TickMonitorWithoutABackendStillRunsItsMinute) {
    // Only the first connection attempt is refused; the run is ready once the server counts that
    // refusal.
    server.refuse_next(1);
    run_minute(velmora::examples::tick_monitor({.out = &out}), [&] { return server.refused() == 1; }, 1);
    // With no connection there are no tick lines, and the cached price list has no entries under
    // its heading.
    EXPECT_EQ(lines_of(out.str()), (std::vector<std::string>{"", "📈 Cached Prices:"}));
}

TEST_F(LiveDemos, PriceFeedPrintsPricesThenTheQueueStatistics) {
    // The price feed is pointed at the sandbox's HTTP side.
    settings.tallyport_base_url = server.http_url();
    run_minute(velmora::examples::price_feed({.out = &out}),
               [&] { return out.str().find("📊 ") != std::string::npos; }, 1);
    const auto lines = lines_of(out.str());
    // At least one price line plus the eleven lines of the statistics block: a blank line, the
    // heading and nine keys.
    ASSERT_GE(lines.size(), 12u) << out.str();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(📊 [A-Z]+: Rs\. \d+\.\d\d \([+-]\d+\.\d\d%\))"))) << lines[0];
    const std::vector<std::string> stats(lines.end() - 11, lines.end());
    EXPECT_EQ(stats[0], "");
    EXPECT_EQ(stats[1], "📈 Statistics:");
    const char* keys[] = {"total_requests", "cache_hits", "cache_misses", "rate_limit_hits", "errors",
                          "active_tickers", "cached_prices", "current_interval_ms", "available_tokens"};
    // The keys come in a fixed order; the offset of 2 skips the blank line and the heading.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(stats[i + 2].starts_with(std::string("  ") + keys[i] + ": ")) << stats[i + 2];
    // Index 7 is the sixth key, active_tickers (5 + 2).
    EXPECT_EQ(stats[7], "  active_tickers: 10");
}

}  // namespace
