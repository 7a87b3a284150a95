/*
 * Tests a SQLite-backed queue of trading signals whose rows are kept apart by bot id and user id
 * inside one shared file. The fixture gives each test a fresh temporary folder holding signals.db,
 * a manual clock fixed at 2024-03-04T04:00:00+00:00, and a capture of the "[Pendbox]" lines the
 * queue prints. A signal goes in through enqueue_signal and is read back or counted by status. It
 * is then marked executed or failed, removed, or purged by age. Results are checked through the
 * queue's own calls and through a second raw SQLite connection that can read or plant rows
 * directly. The tests also cover name checks, ids built from time text, ordering by instant, and
 * writers in several threads and processes.
 */
#include "velmora/trader_core/execution/pendbox.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/crash_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/utils/logger.hpp"

namespace core = velmora::core;
using core::DateTime;
using velmora::trader_core::execution::Pendbox;
using velmora::trader_core::execution::QueuedSignal;
using velmora::utils::LineCapture;

namespace {

// An offset in seconds for DateTime: 5 * 3600 = 18000, which the time text shows as +05:00.
constexpr int kPkt = 5 * 3600;

// The clock is declared before scoped, so it is built first and outlives the ScopedClock that
// installs it.
class PendboxTest : public ::testing::Test {
protected:
    std::filesystem::path db() const { return dir.path() / "signals.db"; }
    // Every box opens the same signals.db; different ids share the file but see only their own
    // rows.
    Pendbox box(const std::string& bot = "b1", const std::string& user = "u1") {
        return Pendbox({.db_path = db(), .bot_id = bot, .user_id = user});
    }
    // The fixed extra fields are vwap 95.1, quantity 100, an empty note, delta 0.4 and label
    // "batch-1"; to_dict later shows them back. Returns the signal id the queue built.
    std::string enqueue(Pendbox& b, const std::string& symbol, DateTime at, double price = 95.5) {
        return b.enqueue_signal(symbol, "BUY", "BUY", "BUY", at, price, 95.1, 100, "", 0.4, "batch-1");
    }
    // A separate connection that bypasses the queue's checks, used to read columns and plant or
    // alter rows.
    core::sqlite::Connection raw() { return core::sqlite::Connection(db()); }
    // Ids come back in the order get_queued_signals lists them, filtered by the given status.
    std::vector<std::string> queued_ids(Pendbox& b, const std::string& status = "queued") {
        std::vector<std::string> out;
        for (const auto& s : b.get_queued_signals(status)) out.push_back(s.signal_id);
        return out;
    }

    velmora::testing::TempDir dir;
    core::ManualClock clock{DateTime::from_fields(2024, 3, 4, 4, 0, 0, 0, 0)};
    core::ScopedClock scoped{clock};
    LineCapture lines;
};

}  // namespace

// Without a db_path, the file goes under user_data/signals in the working folder and is named
// user_bot_signals.db, with "default" standing in for each missing id.
TEST_F(PendboxTest, DefaultFileIsPerUserAndBotUnderTheWorkingFolder) {
    velmora::testing::ScopedCwd cwd(dir.path());
    Pendbox plain;
    // The expected path is built from the canonical folder, so db_path() comes back absolute with
    // links resolved.
    EXPECT_EQ(plain.db_path(), std::filesystem::canonical(dir.path()) / "user_data/signals/default_default_signals.db");
    EXPECT_TRUE(std::filesystem::exists(plain.db_path()));
    Pendbox mine({.bot_id = "b1", .user_id = "u1"});
    EXPECT_EQ(mine.db_path().filename(), "u1_b1_signals.db");
    EXPECT_EQ(mine.count_queued(), 0);

    std::filesystem::remove_all(dir.path() / "user_data");
    // An id that climbs out of the folder, is "..", or is empty is refused with ValueError.
    for (const auto& [bot, user] : {std::pair{"../b", "u"}, {"b", ".."}, {"", "u"}})
        EXPECT_THROW(Pendbox({.bot_id = bot, .user_id = user}), core::ValueError);
    // Ids within the name rule that make the file's name longer than the
    // disk takes.
    const std::string bot(128, 'b'), user(128, 'u');
    // 128 + 1 + 128 + 11 bytes of "_signals.db" make 268, above the 223 this file system allows.
    try {
        Pendbox({.bot_id = bot, .user_id = user});
        ADD_FAILURE() << "a file name of 268 bytes";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "file name '" + user + "_" + bot +
                                             "_signals.db' is 268 bytes, too long for the file system (at most 223 "
                                             "here): shorten the user id or bot id");
    }
    // The length check runs before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "user_data"));  // refused before anything is made
    // The longest name taken: 223 bytes, and the queue works.
    Pendbox longest({.bot_id = bot, .user_id = user.substr(0, 83)});
    // A user id cut to 83 bytes gives 83 + 1 + 128 + 11 = 223, exactly the limit.
    EXPECT_EQ(longest.db_path().filename().string().size(), 223u);
    enqueue(longest, "OGDC", DateTime::from_fields(2024, 3, 4, 4, 0, 0, 0, 0));
    EXPECT_EQ(longest.count_queued(), 1);
    // An explicit path in a folder that does not exist throws, and the folder is not created.
    EXPECT_ANY_THROW(Pendbox({.db_path = dir.path() / "missing" / "q.db"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Every name a signal carries (its bot's and user's ids, its symbol, its
// side) is refused where it comes in when it is no name, with its text
// escaped and cut, and nothing is stored; the longest names the rule takes
// are stored, listed and counted. A row of another writer that holds what
// this one refuses is left out with one line and stays in the file.
TEST_F(PendboxTest, WhatIsStoredIsListedAndNoNameIsStored) {
    box();  // the file exists
    // Five microseconds and a +05:00 offset, so the time text carries both a fraction and an
    // offset.
    const DateTime at = DateTime::from_fields(2024, 3, 4, 9, 15, 0, 5, kPkt);
    const std::string symbol32(32, 'S');
    // Each message escapes the offending characters. An id or symbol that is too long is cut at
    // the limit and followed by its total byte count.
    const struct {
        std::string bot, user, symbol;
        std::optional<std::string> side;
        std::string error;
    } refused[] = {
        {"bot1\u200b", "u1", "OGDC", "BUY", "bot id 'bot1\\u200b' holds control or format characters"},
        {"\ufeffbot1", "u1", "OGDC", "BUY", "bot id '\\ufeffbot1' holds control or format characters"},
        {"bot\u200dx", "u1", "OGDC", "BUY", "bot id 'bot\\u200dx' holds control or format characters"},
        {"bot\x1b[2J", "u1", "OGDC", "BUY", "bot id 'bot\\x1b[2J' holds control or format characters"},
        {std::string(129, 'b'), "u1", "OGDC", "BUY",
         "bot id '" + std::string(128, 'b') + "... (129 bytes in all)' is longer than 128 characters"},
        {"b1", "u1\u2028", "OGDC", "BUY", "user id 'u1\\u2028' holds control or format characters"},
        {"b1", "u1", "OGDC", "BUY\u200b", "side 'BUY\\u200b' holds control or format characters"},
        {"b1", "u1", symbol32 + "S", "BUY",
         "symbol '" + symbol32 + "... (33 bytes in all)' is longer than 32 characters"},
    };
    // The constructor and enqueue_signal both sit inside the try, so a refusal from either one
    // passes.
    for (const auto& c : refused) {
        try {
            Pendbox b({.db_path = db(), .bot_id = c.bot, .user_id = c.user});
            b.enqueue_signal(c.symbol, c.side, "BUY", "BUY", at, 10.0, 10.0, 5);
            ADD_FAILURE() << c.error;
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // None of the refused cases left a row behind.
    EXPECT_EQ(raw().scalar<std::int64_t>("SELECT COUNT(*) FROM pendbox"), 0);

    // 128-character ids and a 32-character symbol are the longest names accepted. Times one minute
    // apart give five distinct ids.
    Pendbox longest({.db_path = db(), .bot_id = std::string(128, 'b'), .user_id = std::string(128, 'u')});
    for (int i = 0; i < 5; ++i)
        longest.enqueue_signal(symbol32, "SELL", "SELL", "SELL", at + std::chrono::minutes(i), 10.0, 10.0, 5);
    EXPECT_EQ(longest.get_queued_signals().size(), 5u);
    EXPECT_EQ(longest.count_queued(), 5);

    // Rows of another writer, beside one of this queue's own.
    auto b = box();
    const std::string kept = enqueue(b, "OGDC", at);
    int later = 0;
    // Rows are planted straight into the table, bypassing the checks. Each call takes the next
    // minute, so times never clash.
    const auto insert = [&](const std::string& id, const std::string& symbol, const std::string& side) {
        const std::string when = (at + std::chrono::minutes(++later)).iso();
        raw().execute(
            "INSERT INTO pendbox (signal_id, bot_id, user_id, symbol, side, strategy_signal, bias, generated_at, "
            "signal_price, vwap, target_qty, status, created_at) "
            "VALUES (?, 'b1', 'u1', ?, ?, 'BUY', 'BUY', ?, 10.0, 10.0, 5, 'queued', ?)",
            id, symbol, side, when, when);
    };
    insert("b1_LONG", symbol32 + "S", "BUY");
    insert("b1_HBL_side", "HBL", "BUY\u200b");
    // Here the id itself is refused, so the log line says "a stored signal" and shows the id only
    // escaped inside the reason.
    insert("b1_\u202eHBL", "HBL", "BUY");
    lines.clear();
    // Only the valid row is listed. Each planted row gets one line, in listing order.
    EXPECT_EQ(queued_ids(b), std::vector<std::string>{kept});
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{
                  "[Pendbox] Left out stored signal b1_LONG: symbol '" + symbol32 +
                      "... (33 bytes in all)' is longer than 32 characters",
                  "[Pendbox] Left out stored signal b1_HBL_side: side 'BUY\\u200b' holds control or format characters",
                  "[Pendbox] Left out a stored signal: signal id 'b1_\\u202eHBL' holds control or format characters",
              }));
    // Counting applies no name check: the kept row plus the three planted ones make 4.
    EXPECT_EQ(b.count_queued(), 4);  // they stay in the file as they are
}

// The id is the bot id, the symbol and the time text exactly as given. A naive time has no offset,
// zero microseconds are left out, and a zero offset prints as +00:00.
TEST_F(PendboxTest, SignalIdsAndLogLinesCarryTheGivenTimeText) {
    auto b = box();
    const struct {
        DateTime at;
        const char* id;
    } cases[] = {
        {DateTime::from_fields(2024, 3, 4, 9, 15), "b1_OGDC_2024-03-04T09:15:00"},
        {DateTime::from_fields(2024, 3, 4, 9, 15, 0, 5), "b1_OGDC_2024-03-04T09:15:00.000005"},
        {DateTime::from_fields(2024, 3, 4, 9, 15, 0, 0, 0), "b1_OGDC_2024-03-04T09:15:00+00:00"},
        {DateTime::from_fields(2024, 3, 4, 9, 15, 0, 0, kPkt), "b1_OGDC_2024-03-04T09:15:00+05:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enqueue(b, "OGDC", c.at), c.id);
        // substr(8) drops the eight characters of "b1_OGDC_", leaving the text stored in
        // generated_at.
        EXPECT_EQ(raw().scalar<std::string>("SELECT generated_at FROM pendbox WHERE signal_id = ?", c.id),
                  std::string(c.id).substr(8));
    }
    // Prices print with two decimals.
    EXPECT_EQ(lines.lines()[0], "[Pendbox] Queued signal: OGDC BUY @ 95.50 (ID: b1_OGDC_2024-03-04T09:15:00)");
    // A missing side prints as None. 1.005 prints as 1.00 because the nearest double lies just
    // below 1.005.
    b.enqueue_signal("HBL", std::nullopt, "HOLD", "NEUTRAL", DateTime::from_fields(2024, 3, 4), 1.005, 1.0, 5);
    EXPECT_EQ(lines.lines().back(), "[Pendbox] Queued signal: HBL None @ 1.00 (ID: b1_HBL_2024-03-04T00:00:00)");
    auto rows = b.get_queued_signals();
    // The naive midnight time is the oldest of all the rows queued here.
    ASSERT_EQ(rows.front().symbol, "HBL");  // midnight: the oldest
    EXPECT_FALSE(rows.front().side);
    EXPECT_EQ(rows.front().note, "");
    EXPECT_FALSE(rows.front().batch_label);
}

TEST_F(PendboxTest, RowsComeBackWithTheirFieldsOldestInstantFirst) {
    auto b = box();
    // 10:00+05:00 is 05:00 UTC: it comes before 06:00 UTC although its text sorts after it.
    enqueue(b, "LATE", DateTime::from_fields(2024, 3, 4, 6, 0, 0, 0, 0));
    // 10:00 at +05:00 is 05:00 UTC, earlier than the 06:00 UTC row, although its text sorts later.
    const std::string early = enqueue(b, "EARLY", DateTime::from_fields(2024, 3, 4, 10, 0, 0, 0, kPkt), 12.0);
    auto rows = b.get_queued_signals();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].signal_id, early);
    // The stored offset survives the round trip; the time is not moved to UTC.
    EXPECT_EQ(rows[0].generated_at.iso(), "2024-03-04T10:00:00+05:00");  // its own offset
    // to_dict keeps this key order, prints the price as a float, and gives a null executed_at
    // while the row is queued.
    EXPECT_EQ(core::to_json_text(rows[0].to_dict()),
              R"({"signal_id": "b1_EARLY_2024-03-04T10:00:00+05:00", "symbol": "EARLY", "side": "BUY", )"
              R"("strategy_signal": "BUY", "bias": "BUY", "generated_at": "2024-03-04T10:00:00+05:00", )"
              R"("signal_price": 12.0, "vwap": 95.1, "target_qty": 100, "note": "", "delta_pct": 0.4, )"
              R"("batch_label": "batch-1", "status": "queued", "executed_at": null})");
    // An unknown status gives an empty list, not an error.
    EXPECT_TRUE(b.get_queued_signals("nothing").empty());
}

TEST_F(PendboxTest, OtherBotsAndUsersInTheSameFileAreNeverTouched) {
    auto mine = box("b1", "u1");
    auto other_user = box("b1", "u2");
    auto other_bot = box("b2", "u1");
    const auto at = DateTime::from_fields(2024, 3, 4, 9);
    const std::string id = enqueue(mine, "OGDC", at);
    // The id begins with the bot id, so the same symbol and time under b2 is a separate row.
    enqueue(other_bot, "OGDC", at);
    EXPECT_EQ(other_user.count_queued(), 0);
    // Marking or removing under another user's id changes nothing, and the note stays empty.
    other_user.mark_executed(id);
    other_user.mark_failed(id, "x");
    other_user.remove_signal(id);
    EXPECT_EQ(queued_ids(mine), std::vector<std::string>{id});
    EXPECT_EQ(other_bot.count_queued(), 1);
    EXPECT_EQ(mine.get_queued_signals()[0].note, "");
}

TEST_F(PendboxTest, EnqueueAgainRefreshesAQueuedRowButNeverRevivesAnExecutedOne) {
    auto b = box();
    const auto at = DateTime::from_fields(2024, 3, 4, 9, 15);
    const std::string id = enqueue(b, "OGDC", at, 10.0);
    // The same symbol and time give the same id, so the queued row is updated in place and stays
    // one row.
    enqueue(b, "OGDC", at, 11.0);
    EXPECT_EQ(b.count_queued(), 1);
    EXPECT_EQ(b.get_queued_signals()[0].signal_price, 11.0);

    b.mark_executed(id);
    lines.clear();
    // A repeat after execution returns the same id, leaves the executed row's price at 11.0, and
    // logs that it was kept.
    EXPECT_EQ(enqueue(b, "OGDC", at, 12.0), id);  // a replay after a restart
    EXPECT_EQ(b.count_queued(), 0);
    auto executed = b.get_queued_signals("executed");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].signal_price, 11.0);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[Pendbox] Kept signal " + id + ": already executed, not queued again"});

    const std::string failed = enqueue(b, "HBL", at);
    b.mark_failed(failed, "rejected");
    // A failed row is likewise not put back in the queue.
    enqueue(b, "HBL", at);
    EXPECT_EQ(queued_ids(b, "failed"), std::vector<std::string>{failed});
}

TEST_F(PendboxTest, MarkingSetsStatusTimeAndNote) {
    auto b = box();
    const std::string id = enqueue(b, "OGDC", DateTime::from_fields(2024, 3, 4, 9, 15));
    b.mark_executed(id);
    EXPECT_EQ(b.count_queued(), 0);
    EXPECT_TRUE(b.get_queued_signals().empty());
    // Without a time, executed_at takes the clock's now: 04:00 UTC.
    EXPECT_EQ(raw().scalar<std::string>("SELECT executed_at FROM pendbox"), "2024-03-04T04:00:00+00:00");
    // Marking again overwrites executed_at with the given time and keeps its offset.
    b.mark_executed(id, DateTime::from_fields(2024, 3, 4, 9, 30, 0, 0, kPkt));
    EXPECT_EQ(b.get_queued_signals("executed")[0].executed_at->iso(), "2024-03-04T09:30:00+05:00");

    // Each failure appends " | Failed: " and the reason to the note; a missing reason leaves just
    // the prefix.
    b.mark_failed(id, "a");
    b.mark_failed(id, "b");
    b.mark_failed(id);
    auto failed = b.get_queued_signals("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].note, " | Failed: a | Failed: b | Failed: ");
    // Failing does not clear the earlier executed_at.
    EXPECT_TRUE(failed[0].executed_at);  // kept

    // A row without a note (written by an older program) keeps the reason.
    const std::string bare = enqueue(b, "HBL", DateTime::from_fields(2024, 3, 4, 9, 15));
    // A NULL note is treated as empty before the reason is appended.
    raw().execute("UPDATE pendbox SET note = NULL WHERE signal_id = ?", bare);
    b.mark_failed(bare, "no price");
    EXPECT_EQ(raw().scalar<std::string>("SELECT note FROM pendbox WHERE signal_id = ?", bare), " | Failed: no price");

    lines.clear();
    // Unknown ids raise nothing. The two marks still log a line; remove_signal logs none.
    b.mark_executed("ghost");
    b.mark_failed("ghost", "why");
    b.remove_signal("ghost");
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[Pendbox] Marked signal ghost as executed",
                                                       "[Pendbox] Marked signal ghost as failed: why"}));
    // Removing the bare failed row leaves only the first one under "failed".
    b.remove_signal(bare);
    EXPECT_TRUE(b.get_queued_signals("failed").size() == 1u);
}

TEST_F(PendboxTest, OldExecutedAndFailedSignalsArePurgedByInstant) {
    auto b = box();
    const auto at = DateTime::from_fields(2024, 3, 4, 9, 15);
    const DateTime now = clock.now();
    const std::string old = enqueue(b, "OLD", at);
    // Eight days before now, past the default seven-day cut-off.
    b.mark_executed(old, now - std::chrono::hours(24 * 8));
    // One hour older than the cut-off as an instant, though its clock digits
    // (+05:00) read four hours newer.
    const std::string zoned = enqueue(b, "ZONED", at);
    // 7 days and 1 hour before now is past the cut-off, although at +05:00 its digits read four
    // hours later.
    b.mark_executed(zoned, (now - std::chrono::hours(24 * 7 + 1)).with_offset(kPkt));
    const std::string fresh = enqueue(b, "FRESH", at);
    // Six days old: inside the window, so it is kept.
    b.mark_executed(fresh, now - std::chrono::hours(24 * 6));
    enqueue(b, "QUEUED", at);
    lines.clear();
    // OLD and ZONED go; FRESH and the queued row stay.
    EXPECT_EQ(b.clear_old_signals(), 2);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[Pendbox] Cleared 2 old signal(s) older than 7 days"});
    EXPECT_EQ(queued_ids(b, "executed"), std::vector<std::string>{fresh});
    lines.clear();
    // When nothing is purged, no line is printed.
    EXPECT_EQ(b.clear_old_signals(), 0);
    EXPECT_TRUE(lines.lines().empty());

    // A signal that failed without ever executing ages from when it was queued.
    const std::string failed = enqueue(b, "FAILED", at);
    b.mark_failed(failed, "no fill");
    // The failed row was queued at the clock's now, so it is not old yet.
    EXPECT_EQ(b.clear_old_signals(), 0);
    clock.advance(std::chrono::hours(24 * 8));
    // Eight days on, both FAILED and FRESH fall past the cut-off.
    EXPECT_EQ(b.clear_old_signals(), 2);  // FRESH is old by now too
    EXPECT_EQ(b.count_queued(), 1);       // queued rows never go
    // Only the queued row is left, so even a negative day count purges nothing and raises nothing.
    EXPECT_EQ(b.clear_old_signals(-1), 0);
    // A day count this large is refused with ValueError.
    EXPECT_THROW(b.clear_old_signals(100'000'000), core::ValueError);
}

// Four threads share one queue object. Each symbol and second is distinct, so all 40 ids differ.
TEST_F(PendboxTest, ThreadsSharingOneQueueAreSerialised) {
    auto b = box();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                enqueue(b, "T" + std::to_string(t), DateTime::from_fields(2024, 3, 4, 9, 0, i));
        });
    for (auto& th : threads) th.join();
    // All 40 rows are stored and each enqueue printed its line.
    EXPECT_EQ(b.count_queued(), 40);
    EXPECT_EQ(lines.lines().size(), 40u);
}

TEST_F(PendboxTest, AFileEmptiedOutsideTheQueueIsNamedInAWarning) {
    // This captures core log records, separate from the "[Pendbox]" lines.
    core::log::LogCapture logs;
    {
        auto b = box();
        enqueue(b, "OGDC", DateTime::from_fields(2024, 3, 4, 9, 15));
    }
    EXPECT_TRUE(logs.records().empty());  // a new file is no news
    // The file is cut to zero bytes behind the queue's back.
    std::filesystem::resize_file(db(), 0);
    auto b = box();
    // Opening it again warns with the path, and counting still works, giving 0.
    EXPECT_TRUE(logs.contains(b.db_path().string() + " is empty (0 bytes)"));
    EXPECT_EQ(b.count_queued(), 0);
}

TEST_F(PendboxTest, TwoProcessesQueueingIntoOneFileAreNeverRefused) {
    // The table is created first, so both children only insert.
    box();  // the table exists before both start
    // 300 signals each, as fast as they go: one process keeps winning the
    // write lock for a while, and the other must wait, not fail.
    EXPECT_TRUE(velmora::testing::all_children_succeed(2, [&](int k) {
        // Child k writes as bot b0 or b1. i / 60 and i % 60 give 300 distinct times, from 09:00:00
        // to 09:04:59.
        auto mine = box("b" + std::to_string(k));
        for (int i = 0; i < 300; ++i)
            enqueue(mine, "OGDC", DateTime::from_fields(2024, 3, 4, 9, i / 60, i % 60));
    }));
    // Every signal of both children was stored, none refused.
    for (const char* bot : {"b0", "b1"}) {
        auto b = box(bot);
        EXPECT_EQ(b.count_queued(), 300) << bot;
    }
}
