// The stream provider against the sandbox backend's market stream: ticks in,
// bars out on the exchange grid, closed by the clock.

#include "tests/support/until.hpp"
#include "velmora/data/websocket_stream_provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "tests/support/sandbox_server.hpp"
#include "velmora/config.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/datetime.hpp"

namespace velmora::data {
namespace {

using core::DateTime;
using namespace std::chrono_literals;

/// Waits up to 20 s of real time: these runs start and stop whole engines.
core::aio::Awaitable<bool> until(std::function<bool()> done) {
    return velmora::testing::until(std::move(done), std::chrono::seconds(20));
}

// Waits in a coroutine until `cond` holds, the awaited value built into a
// named local first (the coroutine rules of core/aio.hpp).
#define WAIT_UNTIL(cond, what)                                            \
    do {                                                                  \
        std::function<bool()> wait_cond = [&] { return (cond); };         \
        core::aio::Awaitable<bool> wait_op = until(std::move(wait_cond)); \
        const bool wait_ok = co_await std::move(wait_op);                 \
        EXPECT_TRUE(wait_ok) << what;                                     \
    } while (0)

TEST(WebSocketStreamProviderTest, SandboxTicksBecomeBarsClosedByTheClock) {
    testing::SandboxServer sandbox({.tick_interval = 0ms});
    core::ManualClock clock(DateTime::parse_iso("2024-01-15T10:14:00+05:00"));
    config::Settings settings;
    core::ScopedContext context({.clock = &clock, .settings = &settings});

    WebSocketStreamProvider provider(
        {.symbols = {"ogdc", "HBL"}, .tickwire = {.ws_url = sandbox.ws_url("/ws/market") + "?symbols=OGDC,HBL"}});
    std::vector<AggregatedBar> bars;
    int ticks = 0;
    provider.on_bar_close([&](const AggregatedBar& bar) { bars.push_back(bar); });
    provider.on_raw_tick([&](const core::Json& tick) {
        ++ticks;
        EXPECT_GT(tick.at("price").get<double>(), 0.0);
    });
    EXPECT_EQ(provider.symbols(), (std::vector<std::string>{"OGDC", "HBL"}));

    core::aio::run([&]() -> core::aio::Awaitable<void> {
        co_await provider.start();
        {
            // The server registers the connection on its own thread.
            std::function<bool()> open = [&] { return sandbox.open_connections() >= 1; };
            core::aio::Awaitable<bool> wait = until(std::move(open));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "no connection";
        }
        sandbox.push_round();
        {
            std::function<bool()> cond = [&] { return provider.latest_price_count() >= 2; };
            core::aio::Awaitable<bool> wait = until(std::move(cond));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "provider.latest_price_count() >= 2";
        }
        EXPECT_TRUE(bars.empty());
        clock.set(DateTime::parse_iso("2024-01-15T10:15:00+05:00"));  // the 10:00 bars are over
        {
            std::function<bool()> cond = [&] { return bars.size() >= 2; };
            core::aio::Awaitable<bool> wait = until(std::move(cond));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "bars.size() >= 2";
        }
        sandbox.push_round();
        const int seen = ticks;
        {
            std::function<bool()> cond = [&] { return ticks > seen; };
            core::aio::Awaitable<bool> wait = until(std::move(cond));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "ticks > seen";
        }
        co_await provider.stop();
    });

    ASSERT_EQ(bars.size(), 2u);
    for (const auto& bar : bars) {
        EXPECT_EQ(bar.timestamp, DateTime::parse_iso("2024-01-15T10:15:00+05:00"));  // its close
        EXPECT_EQ(bar.close, bar.open);  // one tick each
        EXPECT_GT(bar.close, 0.0);
    }
    EXPECT_EQ(provider.get_bar_history("OGDC").rows(), 1u);
    EXPECT_EQ(provider.get_latest_prices().size(), 2u);
    EXPECT_EQ(provider.get_mtm_prices().size(), 2u);
    EXPECT_LE(provider.get_mtm_prices().at("OGDC"), *provider.get_latest_price("OGDC"));
}

// A stream of ten symbols, with price-only, heartbeat and kline messages
// between the ticks that carry the day's volume: bars only for the two
// symbols asked for, each bar's volume the growth of the day's volume, and
// the count that starts again on a new exchange day.
TEST(WebSocketStreamProviderTest, BarVolumeIsTheDaysGrowthAndOnlySubscribedSymbolsBecomeBars) {
    testing::SandboxServer sandbox({.tick_interval = 0ms});
    core::ManualClock clock(DateTime::parse_iso("2024-01-15T10:14:00+05:00"));
    config::Settings settings;
    core::ScopedContext context({.clock = &clock, .settings = &settings});
    // No symbols in the URL: the stream is the server's choice.
    WebSocketStreamProvider provider({.symbols = {"OGDC", "HBL"}, .tickwire = {.ws_url = sandbox.ws_url("/ws/market")}});
    std::vector<AggregatedBar> bars;
    std::vector<std::string> raw;
    provider.on_bar_close([&](const AggregatedBar& bar) { bars.push_back(bar); });
    provider.on_raw_tick([&](const core::Json& tick) { raw.push_back(tick.at("symbol").get<std::string>()); });
    const auto tick = [](std::int64_t volume) {
        return fmt::format(R"({{"type":"market_ticks","ticks":{{"OGDC":{{"last":100.0,"volume":{}}}}}}})", volume);
    };
    const std::vector<std::string> first_day = {
        tick(1'000'000),  // the run's first figure: nothing to grow from
        R"({"type":"market_prices","prices":{"OGDC":100.5}})",
        R"({"type":"hb","prices":{"OGDC":100.6}})",
        tick(1'000'700),  // +700
        R"({"type":"kline","symbol":"OGDC","kline":{"close":101.0,"volume":300}})",  // a bar's own volume
        R"({"type":"market_ticks","ticks":{"OGDC":{"last":101.0,"volume":0}}})",
        tick(1'001'200),  // +500
        R"({"type":"market_ticks","ticks":{"UBL":{"last":50.0,"volume":9999999},"HBL":{"last":60.0,"volume":10},)"
        R"("MCB":{"last":70.0,"volume":5}}})",
    };
    core::aio::run([&]() -> core::aio::Awaitable<void> {
        co_await provider.start();
        WAIT_UNTIL(sandbox.open_connections() >= 1, "no connection");
        for (const auto& m : first_day) sandbox.broadcast(m);
        sandbox.broadcast(R"({"type":"market_ticks","ticks":{"OGDC":{"last":101.5,"volume":1001200}}})");
        // Every OGDC message reaches the raw callback.
        WAIT_UNTIL(std::count(raw.begin(), raw.end(), "OGDC") >= 8, "OGDC ticks");
        clock.set(DateTime::parse_iso("2024-01-15T10:15:00+05:00"));
        WAIT_UNTIL(bars.size() >= 2, "first bars");
        // The next exchange day: its first figure is the day's volume so far.
        clock.set(DateTime::parse_iso("2024-01-16T09:40:00+05:00"));
        sandbox.broadcast(tick(300));
        sandbox.broadcast(tick(450));
        WAIT_UNTIL(std::count(raw.begin(), raw.end(), "OGDC") >= 10, "next day's ticks");
        clock.set(DateTime::parse_iso("2024-01-16T09:45:00+05:00"));
        WAIT_UNTIL(bars.size() >= 3, "next day's bar");
        co_await provider.stop();
    });
    std::map<std::string, std::vector<double>> volumes;
    for (const auto& bar : bars) volumes[bar.symbol].push_back(bar.volume);
    ASSERT_EQ(volumes.size(), 2u);  // OGDC and HBL only
    EXPECT_EQ(volumes["OGDC"], (std::vector<double>{1200.0, 450.0}));
    for (const auto& symbol : raw) EXPECT_TRUE(symbol == "OGDC" || symbol == "HBL") << symbol;
    EXPECT_EQ(provider.get_latest_prices().size(), 2u);
    EXPECT_EQ(provider.get_mtm_prices().size(), 2u);
    EXPECT_EQ(provider.get_bar_history("UBL").rows(), 0u);
}

TEST(WebSocketStreamProviderTest, RefusedConnectionIsAConnectionError) {
    testing::SandboxServer sandbox({.tick_interval = 0ms});
    sandbox.refuse_next(5);
    WebSocketStreamProvider provider({.symbols = {"OGDC"}, .tickwire = {.ws_url = sandbox.ws_url()}});
    EXPECT_THROW(core::aio::run([&]() -> core::aio::Awaitable<void> { co_await provider.start(); }),
                 StreamConnectionError);
}

}  // namespace
}  // namespace velmora::data
