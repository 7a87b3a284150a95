/*
 * Checks that each telemetry sink turns one shared CycleReport into the output its readers expect.
 * SessionTelemetry writes into the Runbook's current session directory, and FileTelemetry writes
 * under a per-bot folder. CompositeTelemetry fans calls out to its members, logs each member's
 * failure and goes on to the next. The last two tests cover which chains ask for intraday points
 * and how BackendRelayTelemetry posts a report to an HTTP backend.
 */
#include "velmora/trader_core/execution/telemetry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/csv.hpp"
#include "velmora/core/log.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/runbook.hpp"

namespace {

using velmora::core::DateTime;
using velmora::core::Json;
using namespace velmora::trader_core::execution;
using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;
using velmora::testing::TempDir;

// Builds the one report every test publishes: a single OGDC trade, with equity equal to cash plus
// positions value.
CycleReport report_with_trades() {
    CycleReport r;
    r.bot_id = "bot-1";
    // An offset of 5 * 3600 seconds is why every timestamp asserted below ends in +05:00.
    r.timestamp = DateTime::from_fields(2024, 5, 6, 10, 15, 0, 0, 5 * 3600);
    r.equity = 1'000'500.25;
    r.cash = 900'000.0;
    r.positions_value = 100'500.25;
    r.positions = Json::parse(R"([{"symbol": "OGDC", "qty": 100}])");
    r.prices = Json{{"OGDC", 100.5}};
    // The comma inside strategy_name checks that CSV quoting keeps the field whole.
    r.trades = Json::parse(R"([{"id": "t-1", "timestamp": "2024-05-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY",
        "quantity": 100, "price": 100.5, "cost": 10050.0, "pnl_realized": 0.0, "commission": 15.0,
        "slippage_bps": 2.5, "source": "bot-1", "strategy_name": "SMA, fast", "execution_type": "average_cost"}])");
    return r;
}

// Reads a JSON Lines file into a vector, one parsed document per line, in file order.
std::vector<Json> json_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(velmora::core::parse_json(line));
    return out;
}

TEST(TelemetrySinks, SessionAndFileSinksWriteWhatTheSessionReaderReads) {
    TempDir tmp;
    Runbook book("bot-1", tmp.path());
    // SessionTelemetry writes only while a session is open, so the session starts before anything
    // is published.
    book.start_session("paper", 1'000'000.0, {"OGDC"});
    SessionTelemetry session(book, "bot-1");
    FileTelemetry files(tmp.path(), "bot-1");
    const CycleReport r = report_with_trades();
    // Publishing twice should give two equity lines and two trade rows, not one.
    for (int i = 0; i < 2; ++i) {
        session.publish(r);
        files.publish(r);
    }

    const auto dir = book.get_session_dir(book.current_session()->session_id);
    const auto equity = json_lines(dir / "equity_history.jsonl");
    ASSERT_EQ(equity.size(), 2u);
    EXPECT_EQ(equity[1]["timestamp"], "2024-05-06T10:15:00+05:00");
    EXPECT_EQ(equity[1]["equity"], 1'000'500.25);
    EXPECT_EQ(equity[1]["positions_value"], 100'500.25);
    EXPECT_EQ(json_lines(dir / "positions_snapshot.jsonl").back()["prices"], (Json{{"OGDC", 100.5}}));

    // One header, then a row per trade; the comma in a field survives.
    const auto rows = velmora::core::csv::read_rows(dir / "trades.csv");
    // Three rows: the header, then the one trade from each of the two publishes.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], TRADE_COLUMNS);
    EXPECT_EQ(rows[2][2], "OGDC");
    // Column 11 is strategy_name, read back with its comma intact.
    EXPECT_EQ(rows[2][11], "SMA, fast");

    const auto bot_rows = velmora::core::csv::read_rows(tmp.path() / "bot-1" / "trades.csv");
    ASSERT_EQ(bot_rows.size(), 3u);
    EXPECT_EQ(bot_rows[0], FILE_TRADE_COLUMNS);
    // The file sink writes a narrower row than the session CSV, and keeps one decimal on whole
    // numbers ("0.0", "15.0").
    EXPECT_EQ(bot_rows[1], (std::vector<std::string>{"2024-05-06T10:15:00+05:00", "OGDC", "BUY", "100", "100.5", "0.0",
                                                     "15.0"}));
    const auto metrics = json_lines(tmp.path() / "bot-1" / "metrics.jsonl");
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0]["cash"], 900'000.0);
    // Each metrics line carries figures computed from the report, not only the fields it was
    // given.
    EXPECT_TRUE(metrics[0]["metrics"].contains("sharpe_ratio"));
}

TEST(TelemetrySinks, SessionSinkSkipsWithoutASessionAndFileSinkRefusesUnsafeIds) {
    TempDir tmp;
    Runbook book("bot-1", tmp.path());
    SessionTelemetry session(book, "bot-1");
    session.publish(report_with_trades());
    // No session was started, so the publish above should leave nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "bot-1" / "equity_history.jsonl"));
    // A bot id that climbs out of the base folder is refused when the sink is built.
    EXPECT_THROW(FileTelemetry(tmp.path(), "../escape"), velmora::core::ValueError);
}

// Throws from both publish and close, so each path of the composite's error handling is exercised.
struct Failing final : TelemetrySink {
    void publish(const CycleReport&) override { throw velmora::core::RuntimeError("disk full"); }
    void close() override { throw velmora::core::RuntimeError("close failed"); }
    std::string name() const override { return "Failing"; }
};

TEST(TelemetrySinks, CompositeKeepsGoingPastAFailingSink) {
    std::vector<Json> pushed;
    auto callback = std::make_shared<CallbackTelemetry>([&](const Json& payload) { pushed.push_back(payload); });
    // Failing comes first, so the callback sees payloads only if the chain carries on past the
    // exception.
    CompositeTelemetry chain({std::make_shared<Failing>(), callback});
    // Captures log output so the per-sink error messages can be checked.
    velmora::core::log::LogCapture capture;

    chain.publish(report_with_trades());
    chain.publish_intraday("OGDC", Json::array({Json{{"close", 1.0}}}));
    chain.close();

    // Two payloads reach the callback: the cycle report and the intraday points, each after
    // Failing has thrown.
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0]["bot_id"], "bot-1");
    EXPECT_EQ(pushed[0]["timestamp"], "2024-05-06T10:15:00+05:00");
    EXPECT_EQ(pushed[1]["type"], "intraday");
    EXPECT_TRUE(capture.contains("Failing failed to publish the cycle report: disk full"));
    EXPECT_TRUE(capture.contains("Failing failed to close: close failed"));
    // Members that fail stay in the chain; none is dropped.
    EXPECT_EQ(chain._sinks().size(), 2u);
}

// The engine builds a cycle's intraday points (a whole day of them on the
// first cycle) only when its chain says a sink takes them.
TEST(TelemetrySinks, ChainTakesIntradayPointsOnlyThroughASinkThatUsesThem) {
    TempDir tmp;
    Runbook book("bot-1", tmp.path());
    auto session = std::make_shared<SessionTelemetry>(book, "bot-1");
    auto files = std::make_shared<FileTelemetry>(tmp.path(), "bot-1");
    auto dashboard = std::make_shared<CallbackTelemetry>([](const Json&) {});
    const struct {
        const char* what;
        std::shared_ptr<TelemetrySink> sink;
        bool takes;
    } cases[] = {
        {"files only", std::make_shared<CompositeTelemetry>(std::vector<std::shared_ptr<TelemetrySink>>{session, files}),
         false},
        {"files and dashboard",
         std::make_shared<CompositeTelemetry>(std::vector<std::shared_ptr<TelemetrySink>>{session, files, dashboard}),
         true},
        {"callback without a callable", std::make_shared<CallbackTelemetry>(CallbackTelemetry::Callback{}), false},
        {"null sink", std::make_shared<NullTelemetry>(), false},
        {"a sink of the user's own", std::make_shared<Failing>(), true},
    };
    // A composite takes intraday points when at least one member does. A callback counts only when
    // it holds a callable. Failing does not override takes_intraday, and the test expects true for
    // it.
    for (const auto& c : cases) EXPECT_EQ(c.sink->takes_intraday(), c.takes) << c.what;
}

TEST(TelemetrySinks, BackendRelayPostsTheReportAndItsTrades) {
    HttpTestServer server;
    // Canned replies for each route the client may call, so no real backend is needed.
    server.on("GET", "/auth/verify", CannedResponse{.body = "{}"});
    server.on("POST", "/portfolio_update", CannedResponse{.body = "{}"});
    server.on("POST", "/trade_log", CannedResponse{.body = "{}"});
    auto client = std::make_shared<velmora::telemetry::TelemetryClient>(
        velmora::telemetry::TelemetryClientOptions{.bot_id = "bot-1", .api_token = "t", .backend_url = server.url()});
    BackendRelayTelemetry relay(client);
    relay.publish(report_with_trades());
    ASSERT_EQ(server.count("/portfolio_update"), 1u);
    ASSERT_EQ(server.count("/trade_log"), 1u);
    // Index 1 is the portfolio update, the request whose body carries equity and status.
    const Json body = Json::parse(server.requests()[1].body);
    EXPECT_EQ(body["equity"], 1'000'500.25);
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["timestamp"], "2024-05-06T10:15:00+05:00");
}

}  // namespace
