#include "velmora/dashboard/histview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/dashboard/runtime.hpp"
#include "velmora/dashboard/server.hpp"
#include "velmora/trader_core/execution/runbook.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"

namespace {

using velmora::core::DateTime;
using velmora::core::Json;
using velmora::dashboard::SessionHistview;
using velmora::testing::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SessionHistview, RebuildsWhatTheEngineWroteForTheActiveSession) {
    TempDir tmp;
    velmora::trader_core::execution::Runbook book("bot-1", tmp.path());
    book.start_session("paper", 1'000'000.0, {"OGDC", "HBL"});
    velmora::trader_core::execution::SessionTelemetry sink(book, "bot-1");
    velmora::trader_core::execution::CycleReport report;
    report.bot_id = "bot-1";
    report.timestamp = DateTime::from_fields(2024, 5, 6, 10, 15, 0, 0, 5 * 3600);
    report.equity = 1'000'100.0;
    report.cash = 900'000.0;
    report.positions_value = 100'100.0;
    report.prices = Json{{"OGDC", 100.1}};
    report.trades = Json::parse(R"([{"id": "t1", "symbol": "OGDC", "side": "BUY", "quantity": 1000, "price": 100.1}])");
    sink.publish(report);

    const Json state = SessionHistview("bot-1", tmp.path()).load_latest_session();
    EXPECT_EQ(state["session_id"], book.current_session()->session_id);
    EXPECT_EQ(state["session_info"]["initial_cash"], 1'000'000.0);
    ASSERT_EQ(state["equity_history"].size(), 1u);
    ASSERT_EQ(state["trades"].size(), 1u);
    EXPECT_EQ(state["trades"][0]["quantity"], "1000");  // CSV values stay text
    const Json& snap = state["snapshot"];
    EXPECT_EQ(snap["status"], "restored");
    EXPECT_EQ(snap["bot"], Json::parse(R"({"id": "bot-1", "symbols": ["OGDC", "HBL"]})"));
    EXPECT_EQ(snap["equity"], 1'000'100.0);
    EXPECT_EQ(snap["prices"], (Json{{"OGDC", 100.1}}));
    EXPECT_EQ(snap["updated_at"], "2024-05-06T10:15:00+05:00");
    EXPECT_EQ(snap["last_cycle"]["timestamp"], "2024-05-06T10:15:00+05:00");
}

TEST(SessionHistview, FallbacksAndTheEmptyState) {
    TempDir tmp;
    // No bot folder at all.
    const Json empty = SessionHistview("ghost", tmp.path()).load_latest_session();
    EXPECT_TRUE(empty["session_id"].is_null());
    EXPECT_EQ(empty["snapshot"]["status"], "no_data");
    EXPECT_EQ(empty["snapshot"]["bot"], Json::parse(R"({"id": "ghost", "symbols": []})"));
    EXPECT_TRUE(SessionHistview("ghost", tmp.path()).load_all_sessions().empty());

    // Bot-level files only; pointers that name nothing usable fall back to them.
    const fs::path bot = tmp.path() / "bot-1";
    write(bot / "trades.csv", "timestamp,symbol,side,quantity,price,realized_pnl\n"
                              "2024-01-01T10:00:00,OGDC,BUY,10,100.5,1.25\n"
                              "2024-01-01T11:00:00,HBL,SELL\n"
                              "\"broken,OGDC\n");
    write(bot / "metrics.jsonl", "{\"timestamp\": \"t1\", \"equity\": 5.0, \"extra\": 1}\nnot json\n{\"cash\": 2.0}\n");
    for (const std::string pointer : {"", "{}", R"({"session_id": ""})", "not json"}) {
        write(bot / "active_session.json", pointer);
        const Json state = SessionHistview("bot-1", tmp.path()).load_latest_session();
        EXPECT_EQ(state["session_id"], "file_telemetry") << pointer;
        ASSERT_EQ(state["trades"].size(), 2u) << "rows before a format error are kept";
        EXPECT_EQ(state["trades"][0]["pnl_realized"], "1.25");
        EXPECT_EQ(state["trades"][0]["note"], "");
        EXPECT_TRUE(state["trades"][1]["price"].is_null());
        EXPECT_EQ(state["equity_history"], Json::parse(R"([
            {"timestamp": "t1", "equity": 5.0, "cash": 0.0, "positions_value": 0.0},
            {"timestamp": "", "equity": 0.0, "cash": 2.0, "positions_value": 0.0}])"));
        EXPECT_EQ(state["snapshot"]["cash"], 2.0);
        EXPECT_EQ(state["snapshot"]["status"], "restored");
    }
    // A pointer naming a missing session folder: the empty state.
    write(bot / "active_session.json", R"({"session_id": "gone"})");
    EXPECT_EQ(SessionHistview("bot-1", tmp.path()).load_latest_session()["snapshot"]["status"], "no_data");
    // An id that is not one plain folder name names no folder.
    write(bot / "active_session.json", R"({"session_id": ".."})");
    EXPECT_TRUE(SessionHistview("bot-1", tmp.path()).load_latest_session()["session_id"].is_null());
    // A session id that is not text is a type error.
    write(bot / "active_session.json", R"({"session_id": 5})");
    EXPECT_THROW(SessionHistview("bot-1", tmp.path()).load_latest_session(), velmora::core::TypeError);
}

TEST(SessionHistview, AllSessionsNewestFirstWithTheLimitBeforeTheFilter) {
    TempDir tmp;
    const fs::path bot = tmp.path() / "bot-1";
    std::string registry;
    for (int i = 1; i <= 12; ++i) {
        const std::string id = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        const std::string start = "2024-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "T10:00:00+00:00";
        registry += R"({"session_id": ")" + id + R"(", "start_time": ")" + start + "\"}\n";
        registry += R"({"session_id": ")" + id + R"(", "start_time": "9999", "end_time": "x"})" "\n";
        if (i != 12) write(bot / id / "equity_history.jsonl", "{\"equity\": " + std::to_string(i) + "}\n");
        else write(bot / id / "session_info.json", "{}");
    }
    registry += "garbage\n";
    write(bot / "sessions.jsonl", registry);
    const SessionHistview view("bot-1", tmp.path());

    // The newest (s12) has no points: nine states, s11 first; s02 does not
    // take its place.
    const auto states = view.load_all_sessions();
    ASSERT_EQ(states.size(), 9u);
    EXPECT_EQ(states.front()["session_id"], "s11");
    EXPECT_EQ(states.back()["session_id"], "s03");
    EXPECT_TRUE(view.load_all_sessions(0).empty());
    // A negative limit drops that many of the oldest: s12 and s11 stay, and
    // only s11 has points.
    const auto last_two = view.load_all_sessions(-10);
    ASSERT_EQ(last_two.size(), 1u);
    EXPECT_EQ(last_two[0]["session_id"], "s11");
}

// The registry gains two lines a session (its start and its end) for the
// bot's whole life, and the dashboard reads it on its only I/O thread. The
// bound is far above a linear read of these 40,000 lines in a sanitizer build
// on a slow machine (under a second here), and far below a duplicate check
// that compares each line with every id seen before (15 s here).
TEST(SessionHistview, ALargeRegistryIsReadInLinearTime) {
    TempDir tmp;
    std::string registry;
    for (int i = 0; i < 20'000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "{\"session_id\": \"s%08d\"}\n", i);
        registry += std::string(line) + line;
    }
    write(tmp.path() / "bot-1" / "sessions.jsonl", registry);
    const SessionHistview view("bot-1", tmp.path());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(view.load_all_sessions().empty());  // no session folder holds points
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// A bot id names the folder the loader and the dashboard read: one that is
// not a single folder name is refused before any path is built from it, and
// nothing outside the log folder is read.
TEST(SessionHistview, RefusesBotIdsThatAreNoFolderName) {
    TempDir tmp;
    write(tmp.path() / "x" / "active_session.json", R"({"session_id": "s1"})");
    write(tmp.path() / "x" / "s1" / "equity_history.jsonl", "{\"equity\": 1.0}\n");
    const fs::path logs = tmp.path() / "logs";
    for (const std::string bad : {"../x", "a/b", "", "..", ".", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SessionHistview(bad, logs), velmora::core::ValueError);
        EXPECT_THROW(velmora::dashboard::DashboardServer({.bot_id = bad, .port = 0, .log_dir = logs}),
                     velmora::core::ValueError);
        EXPECT_THROW(velmora::dashboard::DashboardHandle({.bot_id = bad, .host = "127.0.0.1", .port = 0,
                                                          .log_dir = logs}),
                     velmora::core::ValueError);
    }
    try {
        SessionHistview("../x", logs);
        ADD_FAILURE() << "expected a ValueError";
    } catch (const velmora::core::ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid bot id: '../x'");
    }
}

}  // namespace
