/*
 * Tests of Streamer, run against a SandboxServer on the loopback address. They check four things:
 * how the market WebSocket address is worked out from settings and an optional URL; that run()
 * throws ConnectionError when the client cannot start; that ticks reach on_tick across a dropped
 * and re-made connection; and that stop() or cancelling run() both end it normally. ScopedContext
 * installs the settings or the ManualClock for a test's scope. `until` is awaited inside the
 * coroutine for a predicate to hold, and its result is checked with EXPECT_TRUE.
 */
#include "tests/support/until.hpp"
#include "velmora/streamer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sandbox_server.hpp"
#include "velmora/config.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/log.hpp"

namespace {

using namespace std::chrono_literals;
namespace aio = velmora::core::aio;
using velmora::ConnectionError;
using velmora::Streamer;
using velmora::core::DateTime;
using velmora::core::ManualClock;
using velmora::core::ScopedContext;
using velmora::core::log::LogCapture;
using velmora::data::TickData;
using velmora::testing::SandboxServer;

using velmora::testing::until;

TEST(Streamer, WorksOutTheMarketAddress) {
    velmora::config::Settings settings;
    // Both settings end in slashes, so the fallback cases also exercise the slash handling.
    settings.backend_ws_url = "ws://paper.invalid/api/";
    settings.backend_live_ws_url = "wss://live.invalid//";
    ScopedContext context({.settings = &settings});
    struct Case {
        std::optional<std::string> ws_url;
        bool paper;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, true, "ws://paper.invalid/api/ws/market"},
        {"", true, "ws://paper.invalid/api/ws/market"},
        {"   ", true, "ws://paper.invalid/api/ws/market"},
        {std::nullopt, false, "wss://live.invalid/ws/market"},
        {" ws://h:1/ws/market ", true, "ws://h:1/ws/market"},
        {"ws://h:1/feed/ws/custom?x=1", false, "ws://h:1/feed/ws/custom?x=1"},
        {"ws://h:1/api/", false, "ws://h:1/api/ws/market"},
        {"ws://h:1//", true, "ws://h:1/ws/market"},
        {"ws://h:1/ws", true, "ws://h:1/ws/ws/market"},
    };
    for (const Case& c : cases) {
        // Each case builds its own Streamer; only the derived address is compared.
        Streamer streamer({.ws_url = c.ws_url, .paper = c.paper});
        // The streamed text names the input and mode, so a failing row can be identified.
        EXPECT_EQ(streamer.client().ws_url(), c.expected) << c.ws_url.value_or("<none>") << " paper=" << c.paper;
    }
}

TEST(Streamer, RunFailsWithAConnectionErrorWhenTheClientDoesNotStart) {
    SandboxServer server({.tick_interval = 0ms});
    // The server turns away exactly one connection attempt, which is enough for run() to throw.
    server.refuse_next(1);
    LogCapture logs;
    Streamer streamer({.token = "t", .ws_url = server.ws_url()});
    try {
        aio::run(streamer.run());
        // Reached only if run() returned instead of throwing.
        FAIL() << "expected ConnectionError";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "Streamer failed to connect to backend WebSocket");
    }
    // A failed start must not log the connected message.
    EXPECT_FALSE(logs.contains("Streamer connected"));
    aio::run(streamer.stop());  // never ran: nothing to do
}

TEST(Streamer, DeliversTicksFollowsReconnectionsAndReturnsOnStop) {
    // The client's reconnection back-off sleeps on this clock, so the test decides when the
    // reconnect happens by advancing it.
    ManualClock clock(DateTime::parse_iso("2024-05-06T05:15:00+00:00"));
    ScopedContext context({.clock = &clock});
    SandboxServer server({.tick_interval = 0ms});
    LogCapture logs;
    std::vector<std::string> seen;
    Streamer streamer({.ws_url = server.ws_url()});
    // Symbols are recorded as the broadcast payload spells them, upper case here, although "ogdc"
    // was subscribed.
    streamer.on_tick([&](const TickData& t) { seen.push_back(t.symbol); });
    bool second_run_refused = false;
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<std::string> symbols{"ogdc"};
        // run() is spawned as a separate task so that the test can act while it waits.
        aio::Task running = aio::spawn(ex, streamer.run(symbols), "streamer");
        // Exactly one accepted connection shows that no reconnect has happened yet.
        std::function<bool()> pred1 = [&] { return server.accepted() == 1 && streamer.client().is_connected(); };
        const bool ok1 = co_await until(pred1);
        EXPECT_TRUE(ok1);
        EXPECT_TRUE(logs.contains("Streamer connected; waiting for backend pulses\u2026"));

        // A second run while the first waits is refused; the first goes on.
        try {
            // run() is refused while another run is active; the flag is checked after aio::run
            // returns.
            aio::Awaitable<void> second = streamer.run();
            co_await std::move(second);
        } catch (const ConnectionError&) {
            second_run_refused = true;
        }
        server.broadcast(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 100}}})");
        std::function<bool()> pred2 = [&] { return seen.size() == 1; };
        const bool ok2 = co_await until(pred2);
        EXPECT_TRUE(ok2);

        // The backend drops the stream once: the client reconnects after its
        // back-off and run() keeps waiting.
        server.drop_connections();
        std::function<bool()> pred3 = [&] { return !streamer.client().is_connected(); };
        const bool ok3 = co_await until(pred3);
        EXPECT_TRUE(ok3);
        // Advancing the clock before the client is sleeping on its back-off would wake nothing, so
        // the test waits for a sleeper first.
        std::function<bool()> pred4 = [&] { return clock.sleepers() > 0; };
        const bool ok4 = co_await until(pred4);
        EXPECT_TRUE(ok4);
        // One second ends the back-off, as the second accepted connection in pred5 shows.
        clock.advance(1s);
        std::function<bool()> pred5 = [&] { return server.accepted() == 2 && streamer.client().is_connected(); };
        const bool ok5 = co_await until(pred5);
        EXPECT_TRUE(ok5);
        EXPECT_TRUE(server.wait_accepted(2));
        // After the reconnect, run() is still waiting rather than finished.
        EXPECT_FALSE(running.done());
        server.broadcast(R"({"type": "market_ticks", "ticks": {"HBL": {"last": 80}}})");
        std::function<bool()> pred6 = [&] { return seen.size() == 2; };
        const bool ok6 = co_await until(pred6);
        EXPECT_TRUE(ok6);

        // stop() makes the spawned run() return normally, so join() finishes with no stored error.
        co_await streamer.stop();
        co_await running.join();
        EXPECT_TRUE(running.error() == nullptr);
    });
    EXPECT_TRUE(second_run_refused);
    // Both ticks arrived, in broadcast order, one before and one after the reconnect.
    EXPECT_EQ(seen, (std::vector<std::string>{"OGDC", "HBL"}));
    EXPECT_FALSE(streamer.client().is_running());
}

// Cancelling the task does not mark it cancelled or failed: run() stops the client and returns
// normally.
TEST(Streamer, CancellingRunStopsTheClientAndReturnsNormally) {
    SandboxServer server({.tick_interval = 0ms});
    Streamer streamer({.ws_url = server.ws_url()});
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        aio::Task running = aio::spawn(ex, streamer.run(), "streamer");
        std::function<bool()> pred7 = [&] { return streamer.client().is_connected(); };
        const bool ok7 = co_await until(pred7);
        EXPECT_TRUE(ok7);
        running.cancel();
        co_await running.join();
        EXPECT_FALSE(running.cancelled());
        EXPECT_TRUE(running.error() == nullptr);
        EXPECT_FALSE(streamer.client().is_running());
    });
    // Once run() has ended, the server is expected to have no open connections left.
    EXPECT_TRUE(server.wait_open(0));
}

}  // namespace
