// The telemetry client and the backend client against the sandbox backend.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "velmora/auth.hpp"
#include "velmora/client.hpp"
#include "velmora/telemetry.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::core::Json;
using velmora::telemetry::TelemetryClient;
using velmora::testing::SandboxBackend;
using velmora::testing::SandboxServer;

struct Sandbox {
    SandboxServer server{{.tick_interval = 0ms}};
    SandboxBackend backend{server};
    std::string url() const { return server.http_url(); }
};

TEST(TelemetrySandbox, PostsReachTheBackendWithTheTokenHeaders) {
    Sandbox s;
    TelemetryClient client({.bot_id = "bot-1", .api_token = "sandbox-token", .backend_url = s.url(), .bot_label = "B"});
    client.update_portfolio(10.0, 4.0, Json{{"OGDC", 1}}, {.status = "ok"});
    client.update_performance(10.0, 4.0, 6.0, Json{{"sharpe", 1.0}});
    client.log_trades(Json::parse(R"([{"symbol": "hbl", "side": "SELL"}])"));
    client.log_event("started", {.context = Json{{"cycle", 1}}});

    ASSERT_EQ(s.backend.posts("/portfolio_update").size(), 1u);
    EXPECT_EQ(s.backend.posts("/portfolio_update")[0]["status"], "ok");
    EXPECT_EQ(s.backend.posts("/performance_update")[0]["positions_value"], 6.0);
    EXPECT_EQ(s.backend.posts("/trade_log")[0]["trades"][0]["symbol"], "HBL");
    EXPECT_EQ(s.backend.posts("/log_event")[0]["context"], (Json{{"cycle", 1}}));
    EXPECT_EQ(s.backend.last_header("/log_event", "X-Velmora-Token"), "sandbox-token");
    EXPECT_EQ(s.backend.last_header("/log_event", "x-trading-mode"), "paper");
}

TEST(TelemetrySandbox, BadCredentialsAreRefused) {
    Sandbox s;
    // The token check refuses an unknown token before anything is posted.
    EXPECT_THROW(TelemetryClient({.api_token = "wrong", .backend_url = s.url()}), velmora::auth::TokenError);
    // A bearer token the backend does not know: the post's 401 is mapped.
    TelemetryClient bearer({.backend_url = s.url(), .bearer_jwt = "forged"});
    try {
        bearer.log_event("x");
        FAIL() << "expected a 401";
    } catch (const velmora::net::HttpStatusError& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 401: invalid token for /log_event");
    }
    EXPECT_TRUE(s.backend.posts("/log_event").empty());
}

TEST(TelemetrySandbox, BotSessionLogsInAgainWhenTheBackendForgetsIt) {
    Sandbox s;
    TelemetryClient client({.bot_id = "bot-1", .api_token = "sandbox-token", .account_id = "paper-main",
                            .backend_url = s.url(), .user_id = "user-1"});
    client.log_event("one");
    s.backend.expire_sessions();
    client.log_event("two");
    EXPECT_EQ(s.backend.logins(), 2u);
    EXPECT_EQ(s.backend.posts("/log_event").size(), 2u);
    EXPECT_EQ(s.backend.last_header("/log_event", "Authorization"), "Bearer sandbox-jwt-2");
}

TEST(TelemetrySandbox, BackendClientReadsAndQueues) {
    Sandbox s;
    velmora::client::Velmora client({.bot_id = "bot-1", .api_token = "sandbox-token", .backend_url = s.url()});
    client.create_order("ogdc", "BUY", 50);
    ASSERT_EQ(client.get_orders().size(), 1u);
    EXPECT_EQ(client.get_orders()[0]["symbol"], "OGDC");

    s.backend.add_execution("bot-1", Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 50}, {"price", 101.5},
                                          {"executed_at", "2024-01-02T10:00:00+05:00"}});
    s.backend.add_execution("bot-2", Json{{"symbol", "HBL"}, {"side", "BUY"}, {"quantity", 5}, {"price", 90}});
    const auto executions = client.get_order_executions(std::nullopt, 100);
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0]["price"], 101.5);
    EXPECT_TRUE(client.get_order_executions("2024-01-02T10:00:00+05:00").empty());

    s.backend.set_bot_state("bot-1", Json{{"cash", 500.0}, {"equity", 800.0}, {"positions", Json::array()}});
    EXPECT_EQ(client.get_bot_state()["cash"], 500.0);
    EXPECT_EQ(client.get_portfolio_valuation(std::nullopt, "PAPER", true)["positions_value"], 300.0);
}

}  // namespace
