// The stream provider against the sandbox backend's market stream: ticks in,
// bars out on the exchange grid, closed by the clock.

#include "tests/support/until.hpp"
#include "velmora/data/websocket_stream_provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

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

TEST(WebSocketStreamProviderTest, RefusedConnectionIsAConnectionError) {
    testing::SandboxServer sandbox({.tick_interval = 0ms});
    sandbox.refuse_next(5);
    WebSocketStreamProvider provider({.symbols = {"OGDC"}, .tickwire = {.ws_url = sandbox.ws_url()}});
    EXPECT_THROW(core::aio::run([&]() -> core::aio::Awaitable<void> { co_await provider.start(); }),
                 StreamConnectionError);
}

}  // namespace
}  // namespace velmora::data
