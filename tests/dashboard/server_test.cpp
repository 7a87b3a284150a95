#include "velmora/dashboard/server.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velmora/dashboard/runtime.hpp"
#include "velmora/dashboard/state.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/trader_core/execution/runbook.hpp"

namespace {

using velmora::core::Json;
using velmora::dashboard::DashboardHandle;
using velmora::dashboard::DashboardServer;
using velmora::dashboard::DashboardState;
using velmora::testing::TempDir;

TEST(DashboardState, PayloadsMergeIntoTheShownState) {
    DashboardState state("bot-1", {"OGDC"}, 3, 2);
    state.apply(Json::parse(R"({"bot_id": "bot-1", "timestamp": "t1", "status": "ok", "equity": 100.0, "cash": 60.0,
        "positions_value": 40.0, "positions": [{"symbol": "OGDC", "qty": 4}], "prices": {"OGDC": 10.0},
        "trades": [{"symbol": "OGDC", "side": "BUY"}], "batches": [], "total_fees": 1.5})"));
    state.apply(Json::parse(R"({"type": "intraday", "symbol": "HBL", "rows": [{"price": 7.5}]})"));
    // A revaluation payload: figures and a point, no trades.
    for (const char* t : {"t2", "t3", "t4"}) {
        state.apply(Json{{"timestamp", t}, {"equity", 101.0}, {"cash", 60.0}, {"positions_value", 41.0}});
    }
    state.apply(Json::parse(R"({"trades": [{"symbol": "A"}, {"symbol": "B"}]})"));
    state.apply(Json("not a mapping"));

    const Json s = state.snapshot();
    EXPECT_EQ(s["bot"], Json::parse(R"({"id": "bot-1", "symbols": ["OGDC"]})"));
    EXPECT_EQ(s["status"], "ok");
    EXPECT_EQ(s["equity"], 101.0);
    EXPECT_EQ(s["prices"], Json::parse(R"({"OGDC": 10.0, "HBL": 7.5})"));
    ASSERT_EQ(s["equity_history"].size(), 3u);  // capped, oldest dropped
    EXPECT_EQ(s["equity_history"][0]["timestamp"], "t2");
    EXPECT_EQ(s["recent_trades"], Json::parse(R"([{"symbol": "B"}, {"symbol": "A"}])"));  // newest first, capped
    EXPECT_EQ(s["last_cycle"]["total_fees"], 1.5);
    EXPECT_EQ(s["updated_at"], "t4");
}

TEST(DashboardServer, ServesThePageTheStateAndPastSessions) {
    TempDir tmp;
    {
        velmora::trader_core::execution::Runbook book("bot-1", tmp.path());
        book.start_session("paper", 1000.0, {"OGDC"});
        std::filesystem::create_directories(book.get_session_dir(book.current_session()->session_id));
        std::ofstream(book.get_session_dir(book.current_session()->session_id) / "equity_history.jsonl")
            << R"({"timestamp": "t0", "equity": 999.0, "cash": 999.0, "positions_value": 0.0})" << "\n";
    }
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    // The latest run's state is shown before anything is published.
    EXPECT_EQ(server.state()["equity"], 999.0);
    EXPECT_FALSE(server.is_running());
    server.start();
    ASSERT_TRUE(server.is_running());
    const velmora::net::HttpClient http;

    const auto page = http.get(server.url());
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<canvas"), std::string::npos);
    // Self-contained: no script, style or image is fetched from elsewhere.
    for (const char* outside : {"src=\"http", "href=\"http", "<link", "@import", "//cdn"}) {
        EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
    }

    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&server, w] {
            for (int i = 0; i < 50; ++i) {
                server.publish(Json{{"timestamp", "w" + std::to_string(w) + "-" + std::to_string(i)},
                                    {"equity", 1000.0 + i}, {"status", "running"}});
            }
        });
    }
    for (auto& t : writers) t.join();
    const Json state = http.get_json(server.url() + "api/state");
    EXPECT_EQ(state["status"], "running");
    EXPECT_EQ(state["equity_history"].size(), 201u);

    const Json sessions = http.get_json(server.url() + "api/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["points"], 1);

    // A request naming another host is refused (a rebound name cannot reach it).
    EXPECT_EQ(http.get(server.url() + "api/state", {{"Host", "evil.example:80"}}).status, 403);
    EXPECT_EQ(http.request("POST", server.url() + "api/state", {}, std::string("{}")).status, 405);

    server.stop();
    EXPECT_FALSE(server.is_running());
    server.stop();  // twice is fine
    server.start();  // and it serves again
    EXPECT_EQ(http.get(server.url() + "health").status, 200);
}

TEST(DashboardHandle, StartEnsureRunningAndOwnership) {
    TempDir tmp;
    DashboardHandle handle({.bot_id = "bot-1", .symbols = {"OGDC"}, .host = "127.0.0.1", .port = 0,
                            .log_dir = tmp.path()});
    int opened = 0;
    handle._set_browser_opener([&](const std::string& url) {
        EXPECT_EQ(url, handle.url());
        ++opened;
    });
    EXPECT_FALSE(handle.owned_by_trader());
    handle.close();  // never started: still fine

    handle.start(false);
    EXPECT_TRUE(handle.is_running());
    EXPECT_EQ(opened, 0);
    handle.start(true);  // serving: only the choice is recorded
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(handle._auto_open());

    // Un-owned: a restart never opens the browser and clears the choice.
    handle.close();
    handle.ensure_running();
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(handle._auto_open());

    // Owned after a start that asked for the browser: it opens again.
    handle.mark_owned(true);
    handle.close();
    handle.start(true);
    EXPECT_EQ(opened, 1);
    handle.close();
    handle.ensure_running();
    EXPECT_EQ(opened, 2);

    // An opener that fails does not stop the start.
    handle._set_browser_opener([](const std::string&) { throw std::runtime_error("no display"); });
    handle.close();
    EXPECT_NO_THROW(handle.start(true));
    EXPECT_TRUE(handle.is_running());
    handle.close();
}

struct FakeTrader : velmora::dashboard::DashboardOwner {
    std::shared_ptr<DashboardHandle> handle;
    std::string dashboard_bot_id() const override { return "bot-9"; }
    std::vector<std::string> dashboard_symbols() const override { return {"HBL"}; }
    void set_dashboard_handle(std::shared_ptr<DashboardHandle> h) override { handle = std::move(h); }
};

TEST(DashboardHandle, StartDashboardStoresAnUnownedHandleOnTheTrader) {
    FakeTrader trader;
    auto first = velmora::dashboard::start_dashboard(trader, {.port = 0, .auto_open = false});
    EXPECT_EQ(trader.handle, first);
    EXPECT_TRUE(first->is_running());
    EXPECT_FALSE(first->owned_by_trader());
    EXPECT_EQ(first->server().state()["bot"]["id"], "bot-9");
    auto second = velmora::dashboard::start_dashboard(trader, {.port = 0, .auto_open = false});
    EXPECT_EQ(trader.handle, second);
    EXPECT_TRUE(first->is_running());  // the earlier one is left as it was
    first->close();
    second->close();
}

}  // namespace
