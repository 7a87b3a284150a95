// The dashboard page in a real browser: headless Chromium loads it from the
// server, runs its script and shows what was published.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/chromium.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/dashboard/server.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::core::Json;
using velmora::testing::chromium;
using velmora::testing::chromium_args;
using velmora::testing::dump_dom;
using velmora::testing::run_program;

// Each test drives headless Chromium against a page served on a free port;
// without Chromium on the machine it is skipped.
class DashboardPage : public ::testing::Test {
protected:
    void SetUp() override {
        exe = chromium();
        if (exe.empty()) GTEST_SKIP() << "no Chromium on this machine (scripts/install-deps.sh installs it)";
    }

    // The dashboard of bot-7, serving.
    velmora::dashboard::DashboardServer& serve() {
        dashboard = std::make_unique<velmora::dashboard::DashboardServer>(velmora::dashboard::DashboardServerOptions{
            .bot_id = "bot-7", .symbols = {"OGDC", "HBL"}, .port = 0, .log_dir = tmp.path()});
        dashboard->start();
        return *dashboard;
    }

    std::string exe;
    velmora::testing::TempDir tmp;
    std::unique_ptr<velmora::dashboard::DashboardServer> dashboard;
};

TEST_F(DashboardPage, ShowsThePublishedStateInABrowser) {
    velmora::dashboard::DashboardServer& server = serve();
    server.publish(Json::parse(R"({"timestamp": "2024-05-06T10:15:00+05:00", "status": "ok",
        "equity": 1234567.0, "cash": 234567.0, "positions_value": 1000000.0,
        "positions": [{"symbol": "OGDC", "qty": 10000, "avg_cost": 99.5, "unrealized_pnl": 5000.0}],
        "prices": {"OGDC": 100.0},
        "trades": [{"timestamp": "2024-05-06T05:15:00.250000+00:00", "symbol": "OGDC", "side": "BUY", "quantity": 10000,
                    "price": 99.5}]})"));
    server.publish(Json{{"timestamp", "2024-05-06T10:15:01.972101+05:00"}, {"type", "status"}, {"status", "running"}});

    const std::string html = dump_dom(exe, tmp.path() / "dom", server.url());
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find(R"(id="equity">1,234,567<)"), std::string::npos) << html.substr(0, 2000);
    EXPECT_NE(html.find(R"(id="cash">234,567<)"), std::string::npos);
    EXPECT_NE(html.find("Velmora - bot-7"), std::string::npos);
    EXPECT_NE(html.find("<td>OGDC</td>"), std::string::npos);
    // The engine's state, and times in exchange time to the second (the
    // trade was stamped in UTC).
    EXPECT_NE(html.find(R"(class="running">running<)"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(id="updated" style="font-size:14px">2024-05-06 10:15:00 )"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>2024-05-06 10:15:00 "), std::string::npos) << html;
    EXPECT_EQ(html.find("972101"), std::string::npos);

    const fs::path shot = tmp.path() / "dashboard.png";
    auto shot_args = chromium_args(exe, tmp.path() / "profile-shot");
    shot_args.push_back("--screenshot=" + shot.string());
    shot_args.push_back(server.url());
    ASSERT_EQ(run_program(shot_args, tmp.path() / "shot.log"), 0);
    ASSERT_TRUE(fs::exists(shot));
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    // Keep a copy for whoever wants to look at the page.
    if (const char* keep = std::getenv("VELMORA_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    server.stop();
}

// A bar report, then a revaluation at other prices, as the engine sends
// them: the revaluation's rows carry their own price and no prices mapping,
// so the last report's prices are of another moment. Each row's mark and P&L
// come from its one price, the P&L's sign agrees with mark minus cost, and
// the rows add up to the account's positions value. Rows as another source
// may send them: one valued by its market value alone (its mark is value
// over quantity, whatever else its price holds), one without a cost (its own
// P&L, at its own price); and a short a little above its cost, whose P&L
// shows as 0, neither -0 nor coloured.
TEST_F(DashboardPage, ARowsMarkAndPnlComeFromOneMoment) {
    velmora::dashboard::DashboardServer& server = serve();
    server.publish(Json::parse(R"({"timestamp": "2024-05-06T10:15:00+05:00", "status": "ok",
        "equity": 1000000.0, "cash": 977248.4, "positions_value": 22751.6,
        "positions": [{"symbol": "OGDC", "qty": 20.0, "avg_cost": 219.85, "current_price": 220.73,
                       "market_value": 4414.6, "unrealized_pnl": 17.6},
                      {"symbol": "HBL", "qty": 100.0, "avg_cost": 183.83, "current_price": 183.37,
                       "market_value": 18337.0, "unrealized_pnl": -46.0}],
        "prices": {"OGDC": 220.73, "HBL": 183.37, "PSO": 195.0, "MCB": 240.0}, "total_fees": 0.0})"));
    server.publish(Json::parse(R"({"timestamp": "2024-05-06T10:15:40+05:00", "type": "revaluation",
        "bot_id": "bot-7", "equity": 1002295.4, "cash": 977248.4, "positions_value": 25046.8,
        "positions": [{"symbol": "OGDC", "qty": 20.0, "avg_cost": 219.85, "price": 219.35,
                       "market_value": 4387.0, "unrealized_pnl": -10.0},
                      {"symbol": "HBL", "qty": 100.0, "avg_cost": 183.83, "price": 184.1,
                       "market_value": 18410.0, "unrealized_pnl": 27.0},
                      {"symbol": "PSO", "qty": 10.0, "avg_cost": 190.0, "price": "n/a", "market_value": 2000.0},
                      {"symbol": "MCB", "qty": 5.0, "price": 250.0, "unrealized_pnl": 25.0},
                      {"symbol": "FFC", "qty": -10.0, "avg_cost": 100.0, "price": 100.02, "market_value": -1000.2}],
        "equity_curve": [], "metrics": {}})"));

    const std::string html = dump_dom(exe, tmp.path() / "dom", server.url());
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find(R"(id="pvalue">25,047<)"), std::string::npos) << html.substr(0, 2000);
    EXPECT_NE(html.find(R"(<td>OGDC</td><td>20</td><td>219.85</td><td>219.35</td><td class="down">-10</td>)"),
              std::string::npos) << html;
    EXPECT_NE(html.find(R"(<td>HBL</td><td>100</td><td>183.83</td><td>184.10</td><td class="up">27</td>)"),
              std::string::npos) << html;
    EXPECT_NE(html.find(R"(<td>PSO</td><td>10</td><td>190.00</td><td>200.00</td><td class="up">100</td>)"),
              std::string::npos) << html;
    EXPECT_NE(html.find(R"(<td>MCB</td><td>5</td><td>-</td><td>250.00</td><td class="up">25</td>)"),
              std::string::npos) << html;
    EXPECT_NE(html.find(R"(<td>FFC</td><td>-10</td><td>100.00</td><td>100.02</td><td>0</td>)"), std::string::npos)
        << html;
    server.stop();
}

// State of the wrong shape (read back from damaged files, or sent by a
// malformed publisher) is passed over where it is met: the page shows every
// value that can be shown, and a value that is no plain text, number or
// true/false (here objects whose toString is no function, which no
// conversion to text or number survives) shows as blank or "-". The page is
// served here by a plain server, since the dashboard's own hands the page
// only values of the right shape.
TEST_F(DashboardPage, ShowsWhatIsValidOfADamagedState) {
    velmora::testing::HttpTestServer server;
    server.on("GET", "/", {.body = velmora::dashboard::dashboard_page(), .content_type = "text/html; charset=utf-8"});
    server.on("GET", "/api/sessions", {.body = R"([null, "x", {"session_id": {"toString": 1}, "points": {"toString": 1},
        "session_info": {"start_time": {"toString": 1}, "mode": {"toString": 1}}, "snapshot": {"equity": {"toString": 1}}},
        {"session_id": "s-ok", "session_info": {"start_time": "2024-05-06T05:15:00+00:00", "mode": "paper"},
         "points": 3, "snapshot": {"equity": 700.0}}])"});
    server.on("GET", "/api/state", {.body = R"({"bot": {"id": "bot-7", "symbols": ["OGDC", {"toString": 1}]},
        "status": {"toString": 1}, "equity": 1234567.0, "cash": "x", "positions_value": null,
        "updated_at": "2024-05-06T05:15:00+00:00",
        "positions": [null, {"symbol": "OGDC", "qty": 3, "avg_cost": 10}, "x",
                      {"symbol": {"toString": 1}, "qty": {"toString": 1}, "avg_cost": {"toString": 1},
                       "unrealized_pnl": {"toString": 1}}],
        "prices": "OGDC",
        "recent_trades": [null, "x", {"timestamp": {"toString": 1}, "symbol": {"toString": 1}, "side": {"toString": 1},
                                      "quantity": {"toString": 1}, "price": {"toString": 1}, "pnl_realized": {"toString": 1}},
                          {"timestamp": "2024-05-06T05:15:00+00:00", "symbol": "HBL", "side": "SELL",
                           "quantity": 5, "price": 10.5}],
        "equity_history": [null, {"timestamp": "a", "equity": 1.0}, 7, {"equity": null}, {"equity": {"toString": 1}},
                           {"timestamp": "c", "equity": 2.0}]})"});

    const std::string html = dump_dom(exe, tmp.path() / "dom", server.url("/"));
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find(R"(id="equity">1,234,567<)"), std::string::npos) << html.substr(0, 2000);
    EXPECT_NE(html.find(R"(id="cash">-<)"), std::string::npos);
    EXPECT_NE(html.find(R"(id="symbols" class="dim">OGDC<)"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(id="updated" style="font-size:14px">2024-05-06 10:15:00 )"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>OGDC</td><td>3</td><td>10.00</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>HBL</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>s-ok</td><td>2024-05-06 10:15:00 "), std::string::npos) << html;
    EXPECT_EQ(html.find("[object Object]"), std::string::npos) << html;
}

}  // namespace
