// The telemetry client and the backend client against the sandbox backend.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// Each read and write of the backend client, for the tables below.
struct ClientCall {
    const char* name;
    std::function<void(velmora::client::Velmora&)> call;
};

const std::vector<ClientCall>& client_calls() {
    static const std::vector<ClientCall> calls = {
        {"create_order", [](velmora::client::Velmora& c) { c.create_order("ogdc", "buy", 5); }},
        {"get_orders", [](velmora::client::Velmora& c) { c.get_orders(); }},
        {"get_order_executions", [](velmora::client::Velmora& c) { c.get_order_executions(); }},
        {"get_portfolio_valuation", [](velmora::client::Velmora& c) { c.get_portfolio_valuation(); }},
        {"get_bot_state", [](velmora::client::Velmora& c) { c.get_bot_state(); }},
    };
    return calls;
}

TEST(TelemetrySandbox, BackendClientWithATokenRevokedLaterGets401AndNeverShowsIt) {
    Sandbox s;
    velmora::client::Velmora client({.bot_id = "bot-1", .api_token = "sandbox-token", .backend_url = s.url()});
    s.backend.revoke_token("sandbox-token");
    for (const ClientCall& c : client_calls()) {
        try {
            c.call(client);
            ADD_FAILURE() << c.name << ": expected a 401";
        } catch (const velmora::net::HttpStatusError& e) {
            EXPECT_EQ(e.status(), 401) << c.name;
            EXPECT_EQ(std::string(e.what()).find("sandbox-token"), std::string::npos) << e.what();
        }
    }
    // Token mode has no session to renew: nothing logged in, nothing queued.
    EXPECT_EQ(s.backend.logins(), 0u);
    EXPECT_TRUE(s.backend.orders().empty());
    // A new client is refused at its token check.
    EXPECT_THROW(velmora::client::Velmora({.api_token = "sandbox-token", .backend_url = s.url()}),
                 velmora::auth::TokenError);
}

TEST(TelemetrySandbox, BackendClientBotSessionLogsInAgainOnItsOwnRequests) {
    Sandbox s;
    velmora::client::Velmora client({.bot_id = "bot-1", .api_token = "sandbox-token", .account_id = "paper-main",
                                     .user_id = "user-1", .backend_url = s.url()});
    EXPECT_EQ(s.backend.logins(), 1u);
    EXPECT_EQ(client.api_token(), "sandbox-token");
    EXPECT_TRUE(client.get_orders().empty());
    // The session's token instead of the token header; the mode header as in
    // every mode of the backend client.
    EXPECT_EQ(s.backend.last_header("/orders", "Authorization"), "Bearer sandbox-jwt-1");
    EXPECT_EQ(s.backend.last_header("/orders", "X-Velmora-Token"), "");
    EXPECT_EQ(s.backend.last_header("/orders", "x-trading-mode"), "paper");

    // Each request that meets an expired session logs in once and is sent
    // again; the refused first try created nothing.
    std::size_t logins = 1;
    for (const ClientCall& c : client_calls()) {
        s.backend.expire_sessions();
        EXPECT_NO_THROW(c.call(client)) << c.name;
        EXPECT_EQ(s.backend.logins(), ++logins) << c.name;
    }
    // The request sent again after the log-in keeps the mode header.
    EXPECT_EQ(s.backend.last_header("/orders", "x-trading-mode"), "paper");
    ASSERT_EQ(s.backend.orders().size(), 1u);
    EXPECT_EQ(s.backend.orders()[0]["symbol"], "OGDC");
    EXPECT_EQ(client.get_orders().size(), 1u);
    EXPECT_EQ(s.backend.last_header("/orders", "Authorization"), "Bearer sandbox-jwt-" + std::to_string(logins));

    // A 401 right after a fresh log-in is the caller's: one log-in, no loop.
    s.backend.refuse_sessions(true);
    try {
        client.get_orders();
        ADD_FAILURE() << "expected a 401";
    } catch (const velmora::net::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(std::string(e.what()).find("sandbox-jwt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.backend.logins(), ++logins);
    s.backend.refuse_sessions(false);

    // A key the backend no longer accepts: the renewed log-in is refused,
    // nothing is sent, and neither the key nor a session token is shown.
    s.backend.revoke_token("sandbox-token");
    s.backend.expire_sessions();
    try {
        client.create_order("HBL", "SELL", 1);
        ADD_FAILURE() << "expected the log-in to be refused";
    } catch (const velmora::auth::TokenError& e) {
        EXPECT_EQ(std::string(e.what()), "Bot login was refused by the backend (HTTP 401)");
    }
    EXPECT_EQ(s.backend.logins(), logins);
    EXPECT_EQ(s.backend.orders().size(), 1u);
}

}  // namespace
