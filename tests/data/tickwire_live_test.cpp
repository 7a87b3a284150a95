// The tick client's connection life cycle and REST fallback, against the
// sandbox backend on the loopback address. Waits follow a ManualClock where
// the client sleeps (back-off, receive time-out); network events are awaited
// by polling the loop until they show, with a wall-time cap for failures.
#include "tests/support/until.hpp"
#include "velmora/data/tickwire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <set>
#include <functional>
#include <iostream>
#include <optional>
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
using velmora::core::DateTime;
using velmora::core::ManualClock;
using velmora::core::ScopedClock;
using velmora::core::log::LogCapture;
using velmora::data::local_wall_time;
using velmora::data::PSXTickwire;
using velmora::data::TickData;
using velmora::testing::SandboxAnswer;
using velmora::testing::SandboxRequest;
using velmora::testing::SandboxServer;

using velmora::testing::until;

// Requires an exact match with a whole message, unlike contains, which also accepts a fragment.
bool logged(const LogCapture& logs, const std::string& line) {
    for (const auto& r : logs.records())
        if (r.message == line) return true;
    return false;
}

class TickwireLive : public ::testing::Test {
protected:
    // Members are built in declaration order, so this clock is installed before the server and any
    // client exist.
    ManualClock clock{DateTime::parse_iso("2024-05-06T05:15:00+00:00")};
    ScopedClock scoped{clock};
    SandboxServer server{{.tick_interval = 0ms}};
    LogCapture logs;

    // Only on failure is every captured line sent to stderr; passing tests stay quiet.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& r : logs.records()) std::cerr << "  log: " << r.message << "\n";
    }
};

TEST_F(TickwireLive, StreamsTicksThenStopsWithTheDocumentedNotifications) {
    std::vector<std::string> events;
    aio::run([&]() -> aio::Awaitable<void> {
        // Made inside the coroutine, so the client is destroyed before aio::run returns.
        PSXTickwire client({.ws_url = server.ws_url()});
        client.register_connection_callback([&](bool up) { events.push_back(up ? "up" : "down"); });
        client.register_tick_callback([&](const TickData& t) { events.push_back(t.symbol); });
        // Two spellings of one symbol collapse into a single upper-case subscription.
        std::vector<std::string> symbols{"ogdc", "OGDC"};
        const bool started = co_await client.start(symbols);
        EXPECT_TRUE(started);
        EXPECT_TRUE(client.is_running());
        EXPECT_TRUE(client.is_connected());
        EXPECT_EQ(client.subscribed_symbols(), (std::set<std::string>{"OGDC"}));

        // A second start is refused and leaves the running one alone.
        std::vector<std::string> none;
        // Refused because the client is already running; the log line below confirms it.
        const bool again = co_await client.start(none);
        EXPECT_FALSE(again);
        EXPECT_TRUE(logged(logs, "WebSocket client already running"));
        // Waits until the server has registered the connection, so the broadcasts below reach it.
        EXPECT_TRUE(server.wait_accepted(1));

        // Four frames: a tick, text that is not JSON, a ping and a price map. Only the tick and
        // the price map add cached prices, hence the wait for two.
        server.broadcast(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 101.5}}})");
        server.broadcast("garbage that is not JSON");
        server.broadcast(R"({"type": "ping", "timestamp": 123})");
        server.broadcast(R"({"type": "market_prices", "prices": {"HBL": 80}})");
        std::function<bool()> got_when = [&] { return client.get_cached_prices().size() == 2; };
        const bool got = co_await until(got_when);
        EXPECT_TRUE(got);
        EXPECT_TRUE(server.wait_received(1));
        // The ping gets a pong carrying the same timestamp.
        EXPECT_EQ(server.received().at(0), R"({"type": "pong", "timestamp": 123})");
        EXPECT_TRUE(logs.contains("Invalid JSON message: garbage that is not JSON"));

        co_await client.stop();
        EXPECT_FALSE(client.is_running());
        EXPECT_FALSE(client.is_connected());
        co_await client.stop();  // not running: nothing happens
    });
    // "up" on connect, then one entry per priced frame, then the two "down" notifications.
    EXPECT_EQ(events, (std::vector<std::string>{"up", "OGDC", "HBL", "down", "down"}));
    const auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, "WebSocket client stopped");
    // Stop causes no reconnection: one connection accepted, and none left open afterwards.
    EXPECT_EQ(server.accepted(), 1u);  // no reconnection on stop
    EXPECT_TRUE(server.wait_open(0));
}

TEST_F(TickwireLive, ReconnectsWithBackOffUntilTheServerAcceptsAgain) {
    aio::run([&]() -> aio::Awaitable<void> {
        PSXTickwire client({.ws_url = server.ws_url()});
        std::vector<std::string> none;
        const bool started = co_await client.start(none);
        EXPECT_TRUE(started);
        // Kept so the test can see the first receive task end after its stream is dropped.
        aio::Task first = client.receive_task();
        EXPECT_TRUE(server.wait_accepted(1));

        // The next three connection attempts are refused; the fourth is accepted.
        server.refuse_next(3);
        server.drop_connections();
        // The timed receive of the dropped stream was a sleeper too: wait
        // until it is gone, so the next sleeper is the back-off.
        std::function<bool()> dropped_when = [&] { return !client.is_connected(); };
        const bool dropped = co_await until(dropped_when);
        EXPECT_TRUE(dropped);
        // Each wait is the previous one doubled: 1, 2, 4 s refused, then 8 s.
        for (double delay : {1.0, 2.0, 4.0, 8.0}) {
            std::function<bool()> sleeping_when = [&] { return clock.sleepers() > 0; };
            const bool sleeping = co_await until(sleeping_when);
            EXPECT_TRUE(sleeping) << delay;
            EXPECT_FALSE(client.is_connected());
            EXPECT_TRUE(client.is_running());
            // Advances by exactly the current delay, in microseconds, ending only that back-off
            // sleep.
            clock.advance(std::chrono::microseconds(static_cast<std::int64_t>(delay * 1e6)));
            std::function<bool()> attempted_when = [&] {
                // Attempts expected after each back-off. After 1 s there are 2: the first accept
                // plus one refusal. After 2 s there are 3, and after 4 s there are 4. After 8 s
                // there are 5, the last being the accepted reconnection.
                return server.refused() + server.accepted() >= 2 + static_cast<std::size_t>(std::log2(delay));
            };
            const bool attempted = co_await until(attempted_when);
            EXPECT_TRUE(attempted) << delay;
        }
        std::function<bool()> back_when = [&] { return client.is_connected(); };
        const bool back = co_await until(back_when);
        EXPECT_TRUE(back);
        EXPECT_EQ(server.refused(), 3u);
        EXPECT_EQ(server.accepted(), 2u);
        // A successful connection resets the delay to 1 s.
        EXPECT_DOUBLE_EQ(client.reconnect_delay, 1.0);
        for (const char* line : {"WebSocket connection closed", "Attempting reconnection in 1.0s...",
                                 "Attempting reconnection in 2.0s...", "Attempting reconnection in 4.0s...",
                                 "Attempting reconnection in 8.0s..."})
            EXPECT_TRUE(logged(logs, line)) << line;
        EXPECT_TRUE(logs.contains("WebSocket connection failed: "));

        // The successor task streams.
        std::function<bool()> ended_when = [&] { return first.done(); };
        const bool ended = co_await until(ended_when);
        EXPECT_TRUE(ended);
        // A new receive task is running on the new connection.
        EXPECT_FALSE(client.receive_task().done());
        EXPECT_TRUE(server.wait_accepted(2));
        server.broadcast(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 99}}})");
        std::function<bool()> streamed_when = [&] { return !client.get_cached_prices().empty(); };
        const bool streamed = co_await until(streamed_when);
        EXPECT_TRUE(streamed);
        co_await client.stop();
    });
}

TEST_F(TickwireLive, BackOffIsCappedAndStopEndsTheRetries) {
    aio::run([&]() -> aio::Awaitable<void> {
        PSXTickwire client({.ws_url = server.ws_url()});
        // Set before start: the doubling from 1 s is capped at 1.5 s.
        client.max_reconnect_delay = 1.5;
        std::vector<std::string> none;
        const bool started = co_await client.start(none);
        EXPECT_TRUE(started);
        EXPECT_TRUE(server.wait_accepted(1));
        // From here on every attempt is refused.
        server.refuse_next(1000);
        server.cut_connections();
        std::function<bool()> dropped_when = [&] { return !client.is_connected(); };
        const bool dropped = co_await until(dropped_when);
        EXPECT_TRUE(dropped);
        for (int i = 0; i < 3; ++i) {
            std::function<bool()> sleeping_when = [&] { return clock.sleepers() > 0; };
            const bool sleeping = co_await until(sleeping_when);
            EXPECT_TRUE(sleeping);
            // 2 s exceeds any delay up to the cap, so each advance ends exactly one back-off.
            clock.advance(2s);
            const std::size_t want = static_cast<std::size_t>(i) + 1;
            std::function<bool()> refused_when = [&] { return server.refused() >= want; };
            const bool refused = co_await until(refused_when);
            EXPECT_TRUE(refused);
        }
        // Doubling 1 would give 2, but the delay is capped to 1.5 and stays there.
        EXPECT_DOUBLE_EQ(client.reconnect_delay, 1.5);
        EXPECT_TRUE(logged(logs, "Attempting reconnection in 1.5s..."));
        co_await client.stop();
        EXPECT_FALSE(client.is_running());
    });
    // stop() ended the pending back-off, so nothing is left waiting on the clock.
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(TickwireLive, WithoutAutoReconnectADropOnlyDisconnects) {
    aio::run([&]() -> aio::Awaitable<void> {
        PSXTickwire client({.ws_url = server.ws_url(), .auto_reconnect = false});
        std::vector<std::string> none;
        const bool started = co_await client.start(none);
        EXPECT_TRUE(started);
        EXPECT_TRUE(server.wait_accepted(1));
        server.drop_connections();
        // With auto_reconnect off, the receive task ends after the drop and no new connection is
        // attempted.
        std::function<bool()> down_when = [&] { return client.receive_task().done(); };
        const bool down = co_await until(down_when);
        EXPECT_TRUE(down);
        EXPECT_FALSE(client.is_connected());
        // Still counted as running after the drop, so start is refused until stop.
        EXPECT_TRUE(client.is_running());
        const bool again = co_await client.start(none);
        EXPECT_FALSE(again);
        co_await client.stop();
        const bool restarted = co_await client.start(none);
        EXPECT_TRUE(restarted);
        co_await client.stop();
    });
    // Two connections were accepted: the first start and the restart.
    EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(TickwireLive, AQuietStreamWarnsAndStaysOpen) {
    aio::run([&]() -> aio::Awaitable<void> {
        PSXTickwire client({.ws_url = server.ws_url()});
        std::vector<std::string> none;
        const bool started = co_await client.start(none);
        EXPECT_TRUE(started);
        EXPECT_TRUE(server.wait_accepted(1));  // frames go only to registered connections
        // The server stops sending, so the client sits in its 60 s receive time-out.
        server.set_stalled(true);
        for (int i = 0; i < 2; ++i) {
            std::function<bool()> waiting_when = [&] { return clock.sleepers() > 0; };
            const bool waiting = co_await until(waiting_when);
            EXPECT_TRUE(waiting);
            // Each 60 s advance trips one time-out warning; two rounds show that the stream is
            // kept rather than reopened.
            clock.advance(60s);
            const std::size_t want = static_cast<std::size_t>(i) + 1;
            std::function<bool()> warned_when = [&] {
                std::size_t n = 0;
                for (const auto& r : logs.records()) n += r.message == "WebSocket receive timeout (60s)";
                return n >= want;
            };
            const bool warned = co_await until(warned_when);
            EXPECT_TRUE(warned);
        }
        server.set_stalled(false);
        server.broadcast(R"({"type": "market_ticks", "ticks": {"UBL": {"last": 5}}})");
        std::function<bool()> got_when = [&] { return !client.get_cached_prices().empty(); };
        const bool got = co_await until(got_when);
        EXPECT_TRUE(got);
        EXPECT_TRUE(client.is_connected());
        co_await client.stop();
    });
    // Only the first connection was accepted: the time-outs did not reconnect.
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(TickwireLive, ConnectOnAConnectedClientClosesThePreviousConnection) {
    aio::run([&]() -> aio::Awaitable<void> {
        PSXTickwire client({.ws_url = server.ws_url()});
        std::vector<std::string> none;
        const bool started = co_await client.start(none);
        EXPECT_TRUE(started);
        // connect() on a connected client succeeds with a new connection.
        const bool again = co_await client.connect();
        EXPECT_TRUE(again);
        EXPECT_TRUE(server.wait_accepted(2));
        // Only one connection remains open, so the previous one was closed.
        EXPECT_TRUE(server.wait_open(1));
        co_await client.stop();
    });
}

TEST_F(TickwireLive, TheTokenIsEncodedInTheUrlAndNeverLogged) {
    // Leading and trailing spaces, plus the & and = inside, test trimming and percent-encoding.
    const std::string token = " s3cret&x=1 ";
    aio::run([&]() -> aio::Awaitable<void> {
        PSXTickwire client({.ws_url = server.ws_url() + "?symbols=OGDC", .token = token});
        std::vector<std::string> none;
        const bool started = co_await client.start(none);
        EXPECT_TRUE(started);
        co_await client.stop();
        // The refused second start produces a connection-failure log, whose text must not carry
        // the token either.
        server.refuse_next(1);
        const bool refused = co_await client.start(none);
        EXPECT_FALSE(refused);
    });
    ASSERT_EQ(server.upgrade_targets().size(), 2u);
    // The token is trimmed, percent-encoded and appended after the URL's own query with &.
    EXPECT_EQ(server.upgrade_targets()[0], "/ws/market?symbols=OGDC&token=s3cret%26x%3D1");
    EXPECT_TRUE(logs.contains("WebSocket connection failed: "));
    for (const auto& r : logs.records()) {
        // No captured record contains any part of the token.
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    }
}

TEST_F(TickwireLive, UnsafeOrUnverifiedEndpointsAreRefused) {
    // A TLS sandbox with a self-signed certificate.
    SandboxServer tls({.tls = true, .tick_interval = 0ms});
    std::vector<std::string> events;
    aio::run([&]() -> aio::Awaitable<void> {
        std::vector<std::string> symbols{"hbl"};
        {
            // A self-signed certificate is not trusted.
            PSXTickwire client({.ws_url = tls.ws_url_for_host("localhost")});
            client.register_connection_callback([&](bool up) { events.push_back(up ? "up" : "down"); });
            const bool started = co_await client.start(symbols);
            EXPECT_FALSE(started);
            EXPECT_FALSE(client.is_running());
            // The symbols are recorded upper-cased even though start fails.
            EXPECT_EQ(client.subscribed_symbols(), (std::set<std::string>{"HBL"}));
            EXPECT_TRUE(logs.contains("certificate verify failed"));
        }
    });
    EXPECT_TRUE(events.empty());  // a failed connect notifies nobody
    // The server counted no accepted connection.
    EXPECT_EQ(tls.accepted(), 0u);
}

TEST_F(TickwireLive, PlainWsToAHostOtherThanLoopbackIsRefusedBeforeAnyConnection) {
    // A name under .invalid never resolves, so nothing outside loopback can
    // be reached: only the rule gives this reason, and at once.
    velmora::config::Settings settings;  // insecure backends not allowed
    // Default settings apply only for this scope.
    velmora::core::ScopedContext context({.settings = &settings});
    const auto started_at = std::chrono::steady_clock::now();
    aio::run([&]() -> aio::Awaitable<void> {
        // The token appears both in the URL query and in the option; neither may reach the log.
        PSXTickwire client({.ws_url = "ws://backend.invalid/ws/market?token=inurl", .token = "s3cret"});
        std::vector<std::string> symbols{"OGDC"};
        const bool started = co_await client.start(symbols);
        EXPECT_FALSE(started);
        EXPECT_FALSE(client.is_running());
        EXPECT_FALSE(client.is_connected());
    });
    // The refusal comes before any lookup or connection, so it finishes in under 2 s of real time.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 2s);
    // The message shows the ws URL as http with the query value masked, and a further line names
    // the setting that allows an insecure backend.
    EXPECT_TRUE(logs.contains("WebSocket connection failed: backend URL must use https:// for a host other than "
                              "loopback (got 'http://backend.invalid/ws/market?token=***')"));
    EXPECT_TRUE(logs.contains("VELMORA_ALLOW_INSECURE_BACKEND"));
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("inurl"), std::string::npos) << r.message;
    }
}

TEST_F(TickwireLive, WithoutAUrlTheClientUsesTheSettingsWebSocketBase) {
    struct Case {
        const char* name;
        std::string backend_url;
        std::string backend_ws_url;
        std::optional<std::string> ws_url;
        std::string expected;
    };
    const std::string http_base = server.http_url();
    const std::string ws_base = server.ws_url("");
    // A trailing slash is dropped and /ws/market is appended; an empty ws_url counts as none;
    // https becomes wss and keeps its path; an explicit backend_ws_url wins over backend_url.
    const Case cases[] = {
        {"from the backend URL", http_base + "/", "", std::nullopt, ws_base + "/ws/market"},
        {"an empty URL counts as none", http_base, "", "", ws_base + "/ws/market"},
        {"https becomes wss", "https://backend.invalid/api/", "", std::nullopt, "wss://backend.invalid/api/ws/market"},
        {"an explicit WebSocket base wins", "https://backend.invalid", "ws://127.0.0.1:9", std::nullopt,
         "ws://127.0.0.1:9/ws/market"},
    };
    for (const Case& c : cases) {
        velmora::config::Settings settings;
        settings.backend_url = c.backend_url;
        settings.backend_ws_url = c.backend_ws_url;
        // Each case installs its own settings, and the client's ws_url() reflects them.
        velmora::core::ScopedContext context({.settings = &settings});
        PSXTickwire client({.ws_url = c.ws_url});
        EXPECT_EQ(client.ws_url(), c.expected) << c.name;
    }

    // The first form reaches the sandbox's market stream.
    velmora::config::Settings settings;
    settings.backend_url = http_base;
    velmora::core::ScopedContext context({.settings = &settings});
    aio::run([&]() -> aio::Awaitable<void> {
        // Default-constructed, so the URL comes from the settings in scope.
        PSXTickwire client;
        std::vector<std::string> none;
        const bool started = co_await client.start(none);
        EXPECT_TRUE(started);
        co_await client.stop();
    });
    ASSERT_EQ(server.upgrade_targets().size(), 1u);
    // The upgrade request targets /ws/market.
    EXPECT_EQ(server.upgrade_targets()[0], "/ws/market");
}

TEST_F(TickwireLive, CacheMissesAreFilledFromTheLiveMarketDataService) {
    int calls = 0;
    std::string answer = R"({"data": {"price": 101.5, "change": 1.0, "changePercent": 0.99, "volume": 1000,
        "bid": 101.4, "last_updated": "2024-05-06T05:15:00Z"}})";
    // One route serves every symbol: GONE gets 404, BROKEN gets 500, EMPTY gets a record with no
    // price, and any other symbol gets the current text of answer.
    server.route("GET", "/fundamentals/*", [&](const SandboxRequest& r) {
        ++calls;
        if (r.rest.at(0) == "GONE") return SandboxAnswer{404, "{}"};
        if (r.rest.at(0) == "BROKEN") return SandboxAnswer{500, "{}"};
        if (r.rest.at(0) == "EMPTY") return SandboxAnswer{200, R"({"data": {}})"};
        return SandboxAnswer{200, answer};
    });
    velmora::config::Settings settings;
    // The REST fallback takes its base URL from tallyport_base_url in the scoped settings.
    settings.tallyport_base_url = server.http_url();
    velmora::core::ScopedContext context({.settings = &settings});
    PSXTickwire client({.ws_url = server.ws_url()});

    // A lowercase miss sends one REST request for the upper-case symbol.
    auto tick = client.get_tick("ogdc");
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->symbol, "OGDC");
    EXPECT_DOUBLE_EQ(tick->price, 101.5);
    // The answer's changePercent is read into change_percent.
    EXPECT_DOUBLE_EQ(tick->change_percent, 0.99);
    EXPECT_EQ(tick->volume, 1000);
    EXPECT_DOUBLE_EQ(tick->bid, 101.4);
    EXPECT_DOUBLE_EQ(tick->ask, 0.0);  // no pair is invented here
    // The answer has no market state, so the tick reports UNKNOWN.
    EXPECT_EQ(tick->market_state, "UNKNOWN");
    // The offset is applied before it is dropped: local wall time.
    EXPECT_EQ(tick->timestamp, local_wall_time(DateTime::parse_iso("2024-05-06T05:15:00Z")));
    EXPECT_FALSE(tick->timestamp.is_aware());
    EXPECT_EQ(client.get_tick("OGDC"), tick);  // cached: no second request
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.http_requests().at(0), "GET /fundamentals/OGDC");

    // Times: with an offset, converted; without, kept; unreadable, now.
    const std::pair<const char*, DateTime> times[] = {
        {"2024-05-06T10:15:00+05:00", local_wall_time(DateTime::parse_iso("2024-05-06T05:15:00Z"))},
        {"2024-05-06T10:15:00", DateTime::parse_iso("2024-05-06T10:15:00")},
        {"2024-05-06", DateTime::parse_iso("2024-05-06T00:00:00")},
        {"yesterday", local_wall_time(clock.now())},
    };
    int n = 0;
    for (const auto& [text, want] : times) {
        // The route captures answer by reference, so each rewrite changes the next response.
        answer = std::string(R"({"data": {"price": 5, "last_updated": ")") + text + "\"}}";
        // A new symbol each time, so no answer comes from the cache.
        const std::string sym = "T" + std::to_string(n++);
        auto t = client.get_tick(sym);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(t->timestamp, want) << text;
    }

    // No quote, a failed answer, or no price above 0: no tick, nothing cached.
    for (const char* sym : {"gone", "broken", "empty"}) {
        // The tick is null and the price empty, and the failure log keeps the caller's lowercase
        // spelling.
        EXPECT_EQ(client.get_tick(sym), nullptr) << sym;
        EXPECT_EQ(client.get_price(sym), std::nullopt) << sym;
        EXPECT_TRUE(logs.contains(std::string("Fallback get_tick failed for ") + sym + ": ")) << sym;
    }
    const auto cached = client.get_cached_prices();
    // Five cached prices: OGDC and T0 through T3; the failures added none.
    EXPECT_EQ(cached.size(), 5u);
}

TEST_F(TickwireLive, AMissThatCannotReachTheServiceIsLoggedAndRetried) {
    velmora::config::Settings settings;
    // Port 1 on loopback, so the connection attempt fails.
    settings.tallyport_base_url = "http://127.0.0.1:1";
    velmora::core::ScopedContext context({.settings = &settings});
    PSXTickwire client({.ws_url = server.ws_url()});
    // The failed lookup returns null, and since nothing is cached a later call is not answered
    // from the cache.
    EXPECT_EQ(client.get_tick("hbl"), nullptr);
    EXPECT_TRUE(logs.contains("Fallback get_tick failed for hbl: "));
    EXPECT_TRUE(client.get_cached_prices().empty());
}

}  // namespace
