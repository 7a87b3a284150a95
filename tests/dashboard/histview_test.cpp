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
    // An id that is not one plain folder name names no folder: a parent, a
    // path, a NUL byte that would cut the name short.
    write(bot / "s" / "equity_history.jsonl", "{\"equity\": 1.0}\n");
    for (const char* id : {R"("..")", R"("s/..")", R"("s\u0000x")"}) {
        write(bot / "active_session.json", std::string(R"({"session_id": )") + id + "}");
        EXPECT_TRUE(SessionHistview("bot-1", tmp.path()).load_latest_session()["session_id"].is_null()) << id;
    }
    // One that is no name names its folder for the plain call (an earlier
    // version may have written it); given a list, it names none.
    write(bot / "s\x1b[2J" / "equity_history.jsonl", "{\"equity\": 1.0}\n");
    write(bot / "active_session.json", R"({"session_id": "s\u001b[2J"})");
    EXPECT_EQ(SessionHistview("bot-1", tmp.path()).load_latest_session()["session_id"], "s\x1b[2J");
    std::vector<velmora::dashboard::Unreadable> unreadable;
    EXPECT_TRUE(SessionHistview("bot-1", tmp.path()).load_latest_session(&unreadable)["session_id"].is_null());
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

namespace {

// What the loader left out, as "<what>: <reason>" lines.
std::vector<std::string> named(const std::vector<velmora::dashboard::Unreadable>& unreadable) {
    std::vector<std::string> out;
    for (const auto& u : unreadable) out.push_back(u.what + ": " + u.reason);
    return out;
}

std::vector<std::string> ids_of(const std::vector<Json>& states) {
    std::vector<std::string> out;
    for (const Json& s : states) out.push_back(s["session_id"]);
    return out;
}

// A session record as the session writer stores it.
Json record(const std::string& id, const std::string& start, const Json& symbols) {
    return Json{{"session_id", id}, {"bot_id", "bot-1"}, {"start_time", start}, {"end_time", nullptr},
                {"mode", "paper"}, {"initial_cash", 1e6}, {"symbols", symbols}, {"config", Json::object()}};
}

}  // namespace

// Given a list for them, what cannot be read is left out and named there, and
// everything else is read: a registry line, the registry as a whole, one file
// of the active session. Without the list the call fails as before.
TEST(SessionHistview, GivenAListWhatCannotBeReadIsLeftOutAndNamed) {
    TempDir tmp;
    const fs::path bot = tmp.path() / "bot-1";
    for (const std::string id : {"s1", "s2"}) {
        write(bot / id / "equity_history.jsonl", R"({"timestamp": "a", "equity": 5.0})" "\n");
    }
    const std::string good = R"({"session_id": "s1", "start_time": "2024-05-01"})" "\n"
                             R"({"session_id": "s2", "start_time": "2024-05-02"})" "\n";
    struct Case {
        std::string line;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"session_id": 7, "start_time": "2024-05-09"})", "session_id must be text, not int"},
             {"[]", "a session registry line must be a mapping, not list"},
             {"null", "a session registry line must be a mapping, not None"},
             {"{\"session_id\": \"s9\", \"mode\": \"\xff\"}", "invalid UTF-8 byte 0xff at offset 30"}}) {
        SCOPED_TRACE(c.line);
        // However many lines are bad, they are named as one, by the first.
        std::string bad;
        for (int i = 0; i < 5000; ++i) bad += c.line + "\n";
        write(bot / "sessions.jsonl", good + bad + "\n");
        const SessionHistview view("bot-1", tmp.path());
        EXPECT_ANY_THROW(view.load_all_sessions());
        std::vector<velmora::dashboard::Unreadable> unreadable;
        EXPECT_EQ(ids_of(view.load_all_sessions(10, &unreadable)), (std::vector<std::string>{"s2", "s1"}));
        EXPECT_EQ(named(unreadable),
                  std::vector<std::string>{"line 3 of sessions.jsonl: " + c.reason +
                                           "; 5000 lines of the file left out, the others kept"});
    }

    // A registry that cannot be read at all (an I/O error on every read).
    fs::remove(bot / "sessions.jsonl");
    fs::create_symlink("/proc/self/mem", bot / "sessions.jsonl");
    std::vector<velmora::dashboard::Unreadable> unreadable;
    EXPECT_TRUE(SessionHistview("bot-1", tmp.path()).load_all_sessions(10, &unreadable).empty());
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].what, "sessions.jsonl");
    EXPECT_THROW(SessionHistview("bot-1", tmp.path()).load_all_sessions(), velmora::core::OSError);

    // The active session keeps what can be read when one of its files cannot.
    write(bot / "active_session.json", R"({"session_id": "s1"})");
    write(bot / "s1" / "trades.csv", "\xff\xfesymbol,side\n");
    write(bot / "s1" / "positions_snapshot.jsonl", R"({"positions": [{"symbol": "OGDC", "qty": 3}]})" "\n");
    const SessionHistview view("bot-1", tmp.path());
    EXPECT_ANY_THROW(view.load_latest_session());
    unreadable.clear();
    const Json state = view.load_latest_session(&unreadable);
    EXPECT_EQ(state["session_id"], "s1");
    EXPECT_EQ(state["trades"], Json::array());
    EXPECT_EQ(state["equity_history"].size(), 1u);
    EXPECT_EQ(state["snapshot"]["equity"], 5.0);
    EXPECT_EQ(state["snapshot"]["positions"], Json::parse(R"([{"symbol": "OGDC", "qty": 3}])"));
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].what, "trades.csv of session 's1'");
    EXPECT_NE(unreadable[0].reason.find("invalid UTF-8 byte 0xff"), std::string::npos) << unreadable[0].reason;
}

// Given a list, a line of a JSON-lines file that holds no mapping, or is
// not UTF-8, costs only itself: the other lines are kept, the snapshot is
// built from the last valid point and positions record, and the first bad
// line of each file is named with how many there were.
TEST(SessionHistview, GivenAListLinesOfTheWrongShapeCostOnlyThemselves) {
    TempDir tmp;
    const fs::path bot = tmp.path() / "bot-1";
    write(bot / "sessions.jsonl", R"({"session_id": "s3", "start_time": "2024-04-29"})" "\n"
                                  R"({"session_id": "s0", "start_time": "2024-04-30"})" "\n"
                                  R"({"session_id": "s1", "start_time": "2024-05-01"})" "\n"
                                  R"({"session_id": "s2", "start_time": "2024-05-02"})" "\n");
    write(bot / "active_session.json", R"({"session_id": "s2"})");
    // A past session left out whole for another file is named for that
    // alone: none of its lines is said to be kept.
    write(bot / "s0" / "equity_history.jsonl", R"({"timestamp": "a", "equity": 5.0})" "\n[1]\n");
    write(bot / "s0" / "trades.csv", "\xffsymbol\n");
    // Nor is a session that is not shown, having no valid point.
    write(bot / "s3" / "equity_history.jsonl", "null\n");
    write(bot / "s1" / "equity_history.jsonl", "null\n" R"({"timestamp": "a", "equity": 5.0})" "\n\"x\"\n");
    write(bot / "s2" / "equity_history.jsonl", R"({"timestamp": "a", "equity": 1000.0})" "\n"
                                               "{\"timestamp\": \"b\xff\"}\n"
                                               R"({"timestamp": "c", "equity": 1010.0})" "\n"
                                               "null\n");
    write(bot / "s2" / "positions_snapshot.jsonl", R"({"positions": [{"symbol": "OGDC", "qty": 3}]})" "\n[]\n");
    const SessionHistview view("bot-1", tmp.path());
    EXPECT_ANY_THROW(view.load_latest_session());
    EXPECT_ANY_THROW(view.load_all_sessions());

    std::vector<velmora::dashboard::Unreadable> unreadable;
    const Json state = view.load_latest_session(&unreadable);
    EXPECT_EQ(state["equity_history"].size(), 2u);
    EXPECT_EQ(state["snapshot"]["equity"], 1010.0);
    EXPECT_EQ(state["snapshot"]["updated_at"], "c");
    EXPECT_EQ(state["snapshot"]["positions"], Json::parse(R"([{"symbol": "OGDC", "qty": 3}])"));
    const std::vector<std::string> active = {
        "line 2 of equity_history.jsonl of session 's2': invalid UTF-8 byte 0xff at offset 16; 2 lines of the "
        "file left out, the others kept",
        "line 2 of positions_snapshot.jsonl of session 's2': positions_snapshot must be a mapping, not list; 1 "
        "line of the file left out, the others kept"};
    EXPECT_EQ(named(unreadable), active);

    unreadable.clear();
    const auto sessions = view.load_all_sessions(10, &unreadable);
    EXPECT_EQ(ids_of(sessions), (std::vector<std::string>{"s2", "s1"}));
    EXPECT_EQ(sessions[1]["equity_history"], Json::parse(R"([{"timestamp": "a", "equity": 5.0}])"));
    ASSERT_EQ(unreadable.size(), 4u);
    EXPECT_EQ(named({unreadable.begin(), unreadable.begin() + 3}),
              (std::vector<std::string>{active[0], active[1],
                                        "line 1 of equity_history.jsonl of session 's1': an equity point must be a "
                                        "mapping, not None; 2 lines of the file left out, the others kept"}));
    EXPECT_EQ(unreadable[3].what, "past session 's0'");
    EXPECT_NE(unreadable[3].reason.find("invalid UTF-8 byte 0xff"), std::string::npos) << unreadable[3].reason;

    // The bot-level files alike.
    fs::remove(bot / "active_session.json");
    write(bot / "metrics.jsonl", R"({"equity": 1000.0})" "\n7\n" R"({"equity": 1020.0})" "\n");
    EXPECT_ANY_THROW(view.load_latest_session());
    unreadable.clear();
    const Json fallback = view.load_latest_session(&unreadable);
    EXPECT_EQ(fallback["equity_history"].size(), 2u);
    EXPECT_EQ(fallback["snapshot"]["equity"], 1020.0);
    EXPECT_EQ(named(unreadable), std::vector<std::string>{"line 2 of metrics.jsonl: a metrics line must be a "
                                                          "mapping, not int; 1 line of the file left out, the "
                                                          "others kept"});
}

// A caller given a list is held to the session writer's rule for names: a
// registry line whose ids or symbols break it is left out and named, as the
// writer's own list leaves it out, and so is a session whose information
// breaks it. The plain calls read such records as they stand, since an
// earlier version, which had no bound on names, wrote them.
TEST(SessionHistview, RecordsWhoseNamesBreakTheRuleAreLeftOutOfAListingOnly) {
    struct Case {
        std::string id;
        Json symbols;
        std::string fault;
    };
    for (const Case& c : std::vector<Case>{
             {"s2", Json::array({std::string(33, 'X')}), "is longer than 32 characters"},
             {"s2", Json::array({"OGDC\u200b"}), "holds control or format characters"},
             {"s2\x1b[2J", Json::array({"OGDC"}), "holds control or format characters"},
             {"s" + std::string(128, '2'), Json::array({"OGDC"}), "is longer than 128 characters"}}) {
        // The session that breaks the rule is the newer one, then the older.
        for (const bool newer : {true, false}) {
            SCOPED_TRACE(c.fault + (newer ? ", newer" : ", older"));
            TempDir tmp;
            const fs::path bot = tmp.path() / "bot-1";
            const Json good = record("s1", "2024-01-02T10:00:00+00:00", Json::array({"OGDC"}));
            const Json bad = record(c.id, newer ? "2024-01-03T10:00:00+00:00" : "2024-01-01T10:00:00+00:00",
                                    c.symbols);
            for (const Json& r : {good, bad}) {
                const std::string id = r["session_id"];
                write(bot / id / "session_info.json", r.dump());
                write(bot / id / "equity_history.jsonl", R"({"timestamp": "a", "equity": 5.0})" "\n");
            }
            write(bot / "sessions.jsonl", good.dump() + "\n" + bad.dump() + "\n");

            const SessionHistview view("bot-1", tmp.path());
            const auto sessions = view.load_all_sessions();
            const std::vector<std::string> both =
                newer ? std::vector<std::string>{c.id, "s1"} : std::vector<std::string>{"s1", c.id};
            EXPECT_EQ(ids_of(sessions), both);
            for (const Json& state : sessions) {
                if (state["session_id"] == c.id) {
                    EXPECT_EQ(state["session_info"], bad);
                }
            }
            write(bot / "active_session.json", Json{{"session_id", c.id}}.dump());
            EXPECT_EQ(view.load_latest_session()["session_info"], bad);

            std::vector<velmora::dashboard::Unreadable> unreadable;
            EXPECT_EQ(ids_of(view.load_all_sessions(10, &unreadable)), std::vector<std::string>{"s1"});
            ASSERT_EQ(unreadable.size(), 1u);
            EXPECT_EQ(unreadable[0].what, "line 2 of sessions.jsonl");
            EXPECT_NE(unreadable[0].reason.find(c.fault), std::string::npos) << unreadable[0].reason;
            EXPECT_LT(unreadable[0].reason.size(), 1000u);
        }
    }

    // Only the session's information breaks the rule (its registry line was
    // written by hand): the session is left out of the list, and the active
    // session keeps its figures without the information.
    TempDir tmp;
    const fs::path bot = tmp.path() / "bot-1";
    write(bot / "sessions.jsonl", record("s1", "2024-01-01T10:00:00+00:00", Json::array({"OGDC"})).dump() + "\n");
    write(bot / "s1" / "session_info.json",
          record("s1", "2024-01-01T10:00:00+00:00", Json::array({std::string(1 << 12, 'X')})).dump());
    write(bot / "s1" / "equity_history.jsonl", R"({"timestamp": "a", "equity": 5.0})" "\n");
    write(bot / "active_session.json", R"({"session_id": "s1"})");
    const SessionHistview view("bot-1", tmp.path());
    const Json info = record("s1", "2024-01-01T10:00:00+00:00", Json::array({std::string(1 << 12, 'X')}));
    ASSERT_EQ(view.load_all_sessions().size(), 1u);
    EXPECT_EQ(view.load_all_sessions()[0]["session_info"], info);
    EXPECT_EQ(view.load_latest_session()["snapshot"]["bot"]["symbols"], info["symbols"]);
    std::vector<velmora::dashboard::Unreadable> unreadable;
    EXPECT_TRUE(view.load_all_sessions(10, &unreadable).empty());
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].what, "past session 's1'");
    unreadable.clear();
    const Json latest = view.load_latest_session(&unreadable);
    EXPECT_EQ(latest["session_info"], Json::object());
    EXPECT_EQ(latest["snapshot"]["bot"]["symbols"], Json::array());
    EXPECT_EQ(latest["snapshot"]["equity"], 5.0);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].what, "session_info.json of session 's1'");
    EXPECT_NE(unreadable[0].reason.find("is longer than 32 characters"), std::string::npos);
}
