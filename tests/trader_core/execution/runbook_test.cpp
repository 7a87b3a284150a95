/*
 * Tests a per-bot session log on disk: a folder per bot holding a sessions.jsonl registry, an
 * active_session.json pointer, and one folder per session with session_info.json. start_session
 * writes the info file, appends a registry line and rewrites the pointer, in the order its printed
 * lines show. end_session appends another line and rewrites the info file with the end time.
 * Readers rebuild sessions from the registry, keeping the last line of each id, or follow the
 * pointer to one session's info file. The fixture fixes the clock at 2025-03-14T09:30:15 UTC.
 * Further tests cover id checks, error kinds, files left by killed writers, and cleanup of
 * temporaries.
 */
#include "velmora/trader_core/execution/runbook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/crash_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"

namespace core = velmora::core;
using core::DateTime;
using core::Json;
using velmora::trader_core::execution::Runbook;
using velmora::trader_core::execution::TradingSession;

namespace {

class RunbookTest : public ::testing::Test {
protected:
    std::filesystem::path base() const { return dir.path() / "logs"; }
    // Writes the exact bytes given, so tests can plant hand-made or broken files.
    void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string read(const std::filesystem::path& file) { return core::fs::read_file(file); }
    // A registry line of a session with the given id, start and end texts.
    static std::string line(const std::string& id, const std::string& start, const std::string& end = "null") {
        // The end text is inserted unquoted: the default gives JSON null, and callers pass a
        // quoted string for an end time.
        return R"({"session_id": ")" + id + R"(", "bot_id": "bot-1", "start_time": ")" + start +
               R"(", "end_time": )" + end + R"(, "mode": "m", "initial_cash": 1.0, "symbols": [], "config": {}})";
    }

    velmora::testing::TempDir dir;
    // This instant becomes the 20250314_093015 prefix of new session ids.
    core::ManualClock clock{DateTime::from_fields(2025, 3, 14, 9, 30, 15, 0, 0)};
    core::ScopedClock scoped{clock};
};

}  // namespace

TEST_F(RunbookTest, StartWritesTheThreeFilesInTheirExactForms) {
    Runbook book("bot-1", base());
    // The constructor creates the bot folder before any session exists.
    EXPECT_TRUE(std::filesystem::is_directory(base() / "bot-1"));  // even with no session started
    EXPECT_EQ(book.sessions_file(), base() / "bot-1" / "sessions.jsonl");
    EXPECT_EQ(book.active_pointer(), base() / "bot-1" / "active_session.json");

    ::testing::internal::CaptureStdout();
    TradingSession s = book.start_session("paper-live", 1'000'000, {"OGDC", "M\xc3\x9c"},
                                          Json{{"cycle_minutes", 15}, {"warm_start", false}});
    const std::string out = ::testing::internal::GetCapturedStdout();

    // A session id is the start date and time followed by eight hex digits.
    EXPECT_TRUE(std::regex_match(s.session_id, std::regex("20250314_093015_[0-9a-f]{8}"))) << s.session_id;
    ASSERT_TRUE(book.current_session());
    EXPECT_EQ(*book.current_session(), s);
    const auto session_dir = book.get_session_dir(s.session_id);
    EXPECT_EQ(session_dir, base() / "bot-1" / s.session_id);
    const std::string info = session_dir / "session_info.json";
    // The printed lines fix the order of writes: folder, info file, registry line, pointer.
    EXPECT_EQ(out, "[Runbook] Created session directory: " + session_dir.string() + "\n" +
                       "[Runbook] Wrote session info: " + info + "\n" +
                       "[Runbook] Appended to sessions registry: " + book.sessions_file().string() + "\n" +
                       "[Runbook] Updated active session pointer: " + book.active_pointer().string() + "\n");
    // The info file is indented by two spaces with no final newline. initial_cash is written as a
    // float although an integer was passed.
    EXPECT_EQ(read(info), "{\n"
                          "  \"session_id\": \"" + s.session_id + "\",\n"
                          "  \"bot_id\": \"bot-1\",\n"
                          "  \"start_time\": \"2025-03-14T09:30:15+00:00\",\n"
                          "  \"end_time\": null,\n"
                          "  \"mode\": \"paper-live\",\n"
                          "  \"initial_cash\": 1000000.0,\n"
                          "  \"symbols\": [\n"
                          "    \"OGDC\",\n"
                          "    \"M\\u00dc\"\n"
                          "  ],\n"
                          "  \"config\": {\n"
                          "    \"cycle_minutes\": 15,\n"
                          "    \"warm_start\": false\n"
                          "  }\n"
                          "}");
    // A registry line is compact, with ", " and ": " separators and a closing newline.
    EXPECT_EQ(read(book.sessions_file()),
              R"({"session_id": ")" + s.session_id +
                  R"(", "bot_id": "bot-1", "start_time": "2025-03-14T09:30:15+00:00", "end_time": null, )"
                  R"("mode": "paper-live", "initial_cash": 1000000.0, "symbols": ["OGDC", "M\u00dc"], )"
                  R"("config": {"cycle_minutes": 15, "warm_start": false}})" "\n");
    // The pointer holds only the session id and the time it was written.
    EXPECT_EQ(read(book.active_pointer()), "{\n  \"session_id\": \"" + s.session_id +
                                               "\",\n  \"updated_at\": \"2025-03-14T09:30:15+00:00\"\n}");
}

TEST_F(RunbookTest, FractionsConfigDefaultsAndEndLines) {
    Runbook book("bot-1", base());
    // Half a second shows as .500000 in every time text.
    clock.set(DateTime::from_fields(2025, 3, 14, 9, 30, 15, 500000, 0));
    ::testing::internal::CaptureStdout();
    TradingSession s = book.start_session("m", 5.0, {});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.start_time.iso(), "2025-03-14T09:30:15.500000+00:00");
    EXPECT_EQ(s.config, Json::object());
    EXPECT_EQ(core::parse_json(read(book.active_pointer()))["updated_at"], "2025-03-14T09:30:15.500000+00:00");
    // A config that is not an object is refused with TypeError.
    EXPECT_THROW(book.start_session("m", 1.0, {}, Json::array()), core::TypeError);

    clock.advance(std::chrono::minutes(5));
    book.end_session();
    clock.advance(std::chrono::minutes(5));
    // Each end appends a line and rewrites the info file, so the later end time is what remains
    // there.
    book.end_session();  // a second end: one more line, the later time wins
    const std::string info = read(book.get_session_dir(s.session_id) / "session_info.json");
    EXPECT_NE(info.find("\"end_time\": \"2025-03-14T09:40:15.500000+00:00\""), std::string::npos) << info;
    std::istringstream registry(read(book.sessions_file()));
    int count = 0;
    for (std::string l; std::getline(registry, l);) ++count;
    // One start line plus two end lines.
    EXPECT_EQ(count, 3);
    auto all = book.get_all_sessions();
    // All three lines share one id, so they make one session, taken from the last line.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].end_time->iso(), "2025-03-14T09:40:15.500000+00:00");
    EXPECT_EQ(book.current_session()->end_time, all[0].end_time);

    Runbook idle("bot-2", base());
    // Ending with no current session writes nothing; the registry file is never created.
    idle.end_session();  // nothing current: nothing written
    EXPECT_FALSE(std::filesystem::exists(idle.sessions_file()));
}

TEST_F(RunbookTest, RegistryReadingKeepsTheLastLineOfEachIdNewestFirst) {
    Runbook book("bot-1", base());
    // Skipped lines here: blank, not JSON, not an object, missing keys, a non-text start time, and
    // ids or symbols that fail the name rule. Session a's later line, with an end time, replaces
    // its first.
    write(book.sessions_file(),
          line("a", "2025-01-01T00:00:00+00:00") + "\n\n  \n" +
          "{not json\n[1, 2]\n" +
          R"({"session_id": "x", "bot_id": "b", "start_time": "2025-01-09T00:00:00+00:00", "end_time": null, "initial_cash": 1.0, "symbols": [], "config": {}})" "\n" +
          R"({"session_id": "y", "bot_id": "b"})" "\n" +
          R"({"session_id": "z", "bot_id": "b", "start_time": 5, "end_time": null, "mode": "m", "initial_cash": 1.0, "symbols": [], "config": {}})" "\n" +
          line("c", "2025-01-03T00:00:00+00:00") + "\n" +
          line("b", "2025-01-02T00:00:00+00:00") + "\n" +
          line("a", "2025-01-01T00:00:00+00:00", "\"2025-01-01T05:00:00+00:00\"") + "\n" +
          line("e2", "2025-01-05T00:00:00+00:00") + "\n" +
          line("e1", "2025-01-05T00:00:00+00:00") + "\n" +
          line("e2", "2025-01-05T00:00:00+00:00", "\"2025-01-06T00:00:00+00:00\"") + "\n" +
          // Records whose ids or symbols are no names are no valid records.
          line("s\\u001b[2J", "2025-01-07T00:00:00+00:00") + "\n" +
          line("s\\u200b", "2025-01-07T00:00:00+00:00") + "\n" +
          R"({"session_id": "long", "bot_id": "bot-1", "start_time": "2025-01-08T00:00:00+00:00", "end_time": null, )"
          R"("mode": "m", "initial_cash": 1.0, "symbols": [")" + std::string(33, 'X') + R"("], "config": {}})" "\n" +
          R"({"session_id": "other", "bot_id": "\ufeffbot-1", "start_time": "2025-01-08T00:00:00+00:00", )"
          R"("end_time": null, "mode": "m", "initial_cash": 1.0, "symbols": [], "config": {}})" "\n");
    auto all = book.get_all_sessions();
    std::vector<std::string> ids;
    for (const auto& s : all) ids.push_back(s.session_id);
    // e1 and e2 start together and keep the order of their last lines.
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "c", "b", "a"}));
    EXPECT_EQ(all.back().end_time->iso(), "2025-01-01T05:00:00+00:00");
    // The latest session is the first in newest-first order.
    EXPECT_EQ(book.get_latest_session()->session_id, "e1");

    // Time text that is not ISO 8601 is an error, not a skipped line.
    write(book.sessions_file(), line("a", "yesterday") + "\n");
    // An unreadable time aborts the whole read, unlike the faults above, which only skip a line.
    EXPECT_THROW(book.get_all_sessions(), core::ValueError);
    std::filesystem::remove(book.sessions_file());
    // With no registry there are no sessions and no latest.
    EXPECT_TRUE(book.get_all_sessions().empty());
    EXPECT_FALSE(book.get_latest_session());
}

TEST_F(RunbookTest, ANewManagerFindsThePointedSessionEvenWhenEnded) {
    std::string id;
    {
        Runbook book("bot-1", base());
        ::testing::internal::CaptureStdout();
        id = book.start_session("live-warm", 10.0, {"HBL"}).session_id;
        ::testing::internal::GetCapturedStdout();
        clock.advance(std::chrono::hours(1));
        book.end_session();
    }
    Runbook again("bot-1", base());
    // A new manager follows the pointer, returns the session even though it has ended, and makes
    // it current.
    auto active = again.get_active_session();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->session_id, id);
    EXPECT_TRUE(active->end_time);
    EXPECT_EQ(again.current_session()->session_id, id);
    clock.advance(std::chrono::hours(1));
    again.end_session();  // ends it again: a later end time
    // 09:30:15 plus two hours: the second end replaced the first.
    EXPECT_EQ(again.get_all_sessions().at(0).end_time->iso(), "2025-03-14T11:30:15+00:00");
}

TEST_F(RunbookTest, PointerFaultsGiveNoneOrAClearError) {
    const std::string info_ok = R"({"session_id": "s1", "bot_id": "bot-1", "start_time": "2025-01-01T00:00:00+00:00", "end_time": null, "mode": "m", "initial_cash": 1.0, "symbols": [], "config": {}})";
    // Each pointer or info fault leads to one of four outcomes: no session, TypeError, ValueError,
    // or a found session.
    enum Outcome { None, Type, Value, Found };
    const struct {
        const char* name;
        std::string pointer;
        std::string info;  // written to s1/session_info.json when not empty
        Outcome outcome;
    } cases[] = {
        {"no pointer", "", "", None},
        {"empty id", R"({"session_id": ""})", info_ok, None},
        {"null id", R"({"session_id": null})", info_ok, None},
        {"no info file", R"({"session_id": "s1"})", "", None},
        {"malformed pointer", "{", info_ok, None},
        {"malformed info", R"({"session_id": "s1"})", "{", None},
        {"info without start", R"({"session_id": "s1"})", R"({"session_id": "s1"})", None},
        {"pointer not an object", "[]", info_ok, Type},
        {"id not text", R"({"session_id": 5})", info_ok, Type},
        {"id leaving the folder", R"({"session_id": "../s1"})", info_ok, Value},
        {"id that is no name", R"({"session_id": "s\u200b1"})", info_ok, Value},
        {"info whose symbol is no name", R"({"session_id": "s1"})",
         R"({"session_id": "s1", "bot_id": "bot-1", "start_time": "2025-01-01T00:00:00+00:00", "end_time": null, )"
         R"("mode": "m", "initial_cash": 1.0, "symbols": ["OGDC\u202e"], "config": {}})",
         Value},
        {"info with an extra key", R"({"session_id": "s1"})", info_ok.substr(0, info_ok.size() - 1) + R"(, "x": 1})", Type},
        {"info with a bad time", R"({"session_id": "s1"})", R"({"start_time": "noon"})", Value},
        {"good", R"({"session_id": "s1", "updated_at": "x"})", info_ok, Found},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so no file carries over.
        velmora::testing::TempDir fresh;
        Runbook book("bot-1", fresh.path());
        if (!c.pointer.empty()) write(book.active_pointer(), c.pointer);
        if (!c.info.empty()) {
            // The session folder is made by hand because no session was started.
            std::filesystem::create_directories(book.get_session_dir("s1"));
            write(book.get_session_dir("s1") / "session_info.json", c.info);
        }
        switch (c.outcome) {
            case None: EXPECT_FALSE(book.get_active_session()) << c.name; break;
            case Type: EXPECT_THROW(book.get_active_session(), core::TypeError) << c.name; break;
            case Value: EXPECT_THROW(book.get_active_session(), core::ValueError) << c.name; break;
            case Found: EXPECT_EQ(book.get_active_session()->session_id, "s1") << c.name; break;
        }
    }
}

TEST_F(RunbookTest, IdsThatAreNotOneFileNameOrNoNamesAreRefusedBeforeAnythingIsMade) {
    for (const std::string& bad :
         std::vector<std::string>{"..", "a/b", "", "../../etc", "bot\x1b[2J", "bot\u200b", std::string(129, 'b')})
        EXPECT_THROW(Runbook(bad, base()), core::ValueError) << bad;
    // A refused id creates no folder, not even the base.
    EXPECT_FALSE(std::filesystem::exists(base()));
    Runbook book("bot-1", base());
    // Session ids are checked for leaving the folder too.
    EXPECT_THROW(book.get_session_dir("../other"), core::ValueError);
    // A symbol the registry's readers would skip is not written at all.
    try {
        // One bad symbol refuses the whole start: no current session and no registry line.
        book.start_session("paper-live", 1.0, {"OGDC", "HBL\x1b[2J"});
        ADD_FAILURE();
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "symbol 'HBL\\x1b[2J' holds control or format characters");
    }
    EXPECT_FALSE(book.current_session());
    EXPECT_FALSE(std::filesystem::exists(book.sessions_file()));
}

TEST_F(RunbookTest, FromDictTellsTheFaultKindsApart) {
    // Missing start_time gives KeyError. In the next two dicts session_id is absent too, yet the
    // start_time fault is what gets reported.
    EXPECT_THROW(TradingSession::from_dict(Json{{"session_id", "s"}}), core::KeyError);
    EXPECT_THROW(TradingSession::from_dict(Json{{"start_time", 5}}), core::TypeError);
    EXPECT_THROW(TradingSession::from_dict(Json{{"start_time", "2025-13-01"}}), core::ValueError);
    Json ok = core::parse_json(line("s", "2025-01-01T00:00:00"));
    // Null, false, zero and an empty string all read as no end time.
    for (Json end : {Json(nullptr), Json(false), Json(0), Json("")}) {
        ok["end_time"] = end;
        EXPECT_FALSE(TradingSession::from_dict(ok).end_time) << end;
    }
    TradingSession s = TradingSession::from_dict(ok);
    // A time with no offset stays naive.
    EXPECT_FALSE(s.start_time.is_aware());  // read as it stands
    std::ostringstream text;
    text << s;
    // rfind at position 0 tests that the printed text starts with this prefix.
    EXPECT_EQ(text.str().rfind("TradingSession(session_id='s', bot_id='bot-1', start_time=2025-01-01T00:00:00", 0), 0u);
}

TEST_F(RunbookTest, AKilledStartLoopLeavesWholeFilesAndWholeLines) {
    Runbook book("bot-1", base());
    // The loop runs twice, each time killing the child at a different point in its start and end
    // loop. The files must still parse afterwards.
    for (std::int64_t kill_after : {3, 30}) {
        velmora::testing::run_and_kill(
            [&](std::int64_t) {
                // Sends the child's printed lines to /dev/null so the loop does not flood the test
                // output.
                std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
                (void)quiet;
                book.start_session("paper-live", 1.0, {"OGDC"});
                book.end_session();
            },
            kill_after);
        Runbook reader("bot-1", base());
        auto active = reader.get_active_session();
        ASSERT_TRUE(active);
        std::istringstream registry(read(book.sessions_file()));
        for (std::string l; std::getline(registry, l);)
            EXPECT_NO_THROW(TradingSession::from_dict(core::parse_json(l))) << l;
        EXPECT_FALSE(reader.get_all_sessions().empty());
    }
}

TEST_F(RunbookTest, AStartClearsStaleTemporariesOfEverySessionFolderButLiveOnes) {
    Runbook book("bot-1", base());
    const std::filesystem::path old_session = book.log_dir() / "20250101_093000_0badf00d";
    std::filesystem::create_directories(old_session);
    // Left by writers killed before their rename: nothing holds them.
    const auto stale_info = core::fs::temporary_path_for(old_session / "session_info.json");
    // Temporaries named as a writer would name them. Nothing holds a lock on them, so they count
    // as stale.
    const auto stale_pointer = core::fs::temporary_path_for(book.active_pointer());
    write(stale_info, "{\"session_id\": ");
    write(stale_pointer, "{");
    // One a writer is still at work on: it holds the writer's lock.
    const auto live = core::fs::temporary_path_for(old_session / "session_info.json");
    const int fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open-file-description write lock over the whole file, held for as long as fd stays open.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);

    testing::internal::CaptureStdout();
    book.start_session("paper-live", 1.0, {"OGDC"});
    testing::internal::GetCapturedStdout();

    EXPECT_FALSE(std::filesystem::exists(stale_info));
    EXPECT_FALSE(std::filesystem::exists(stale_pointer));
    // Only the locked temporary survives the start's cleanup.
    EXPECT_TRUE(std::filesystem::exists(live));
    ::close(fd);
}
