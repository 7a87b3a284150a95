#include "velmora/trader_core/execution/simwallet.hpp"

#include <dlfcn.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/crash_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/utils/logger.hpp"

// A seam at the moment a damaged file is moved aside, as another manager of
// the same file would act there, and for file systems that lack a rename
// that replaces nothing, or hard links. The process's rename and link calls
// come here first (the test program's own definitions are found before the
// C library's).
namespace {
struct MoveSeam {
    bool no_noreplace = false;  ///< renameat2 with RENAME_NOREPLACE fails with EINVAL
    int link_errno = 0;         ///< link fails with this errno (EPERM: no hard links)
    std::string on;             ///< the call `before` waits for ("rename", "renameat2", "link"); empty: any
    /// Runs once, before that call to a ".damaged-" name, with that name.
    std::function<void(const std::string&)> before;
};
MoveSeam seam;

void at_move(std::string_view call, const char* to) {
    if (seam.before && (seam.on.empty() || seam.on == call) &&
        std::string_view(to).find(".damaged-") != std::string_view::npos) {
        const auto hook = std::exchange(seam.before, nullptr);
        hook(to);
    }
}
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    at_move("rename", to);
    return real(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(::dlsym(RTLD_NEXT, "renameat2"));
    if (seam.no_noreplace && (flags & RENAME_NOREPLACE) != 0) {
        errno = EINVAL;
        return -1;
    }
    at_move("renameat2", to);
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
    static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "link"));
    if (seam.link_errno != 0) {
        errno = seam.link_errno;
        return -1;
    }
    at_move("link", to);
    return real(from, to);
}

namespace core = velmora::core;
using core::Json;
using velmora::trader_core::execution::SimwalletManager;
using velmora::trader_core::execution::SimwalletState;
using velmora::utils::LineCapture;

namespace {

class SimwalletTest : public ::testing::Test {
protected:
    SimwalletManager manager(const std::string& user = "u1", const std::string& bot = "b1") {
        return SimwalletManager({.user_id = user, .bot_id = bot, .data_dir = dir.path() / "accounts"});
    }
    void write(const SimwalletManager& m, const std::string& text) {
        std::ofstream(m.account_file(), std::ios::binary) << text;
    }
    Json stored(const SimwalletManager& m) { return core::parse_json(core::fs::read_file(m.account_file())); }

    velmora::testing::TempDir dir;
    core::ManualClock clock{core::DateTime::from_fields(2025, 3, 14, 9, 30, 15, 0, 0)};
    core::ScopedClock scoped{clock};
    LineCapture lines;
};

}  // namespace

TEST_F(SimwalletTest, NoFileLoadsNothingSilentlyAndSummaryShowsDefaults) {
    auto m = manager();
    EXPECT_EQ(m.account_file(), dir.path() / "accounts" / "u1-b1.json");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "accounts"));
    EXPECT_FALSE(m.load_account());
    EXPECT_TRUE(lines.lines().empty());
    EXPECT_EQ(core::to_json_text(m.get_account_summary()),
              R"({"user_id": "u1", "cash": 1000000.0, "positions": {}, "equity": 1000000.0, "exists": false})");
}

TEST_F(SimwalletTest, SaveWritesTheExactFileAndLoadsItBack) {
    auto m = manager("us\xc3\xa9r", "b1");
    Json positions = Json::object();
    positions["OGDC"] = {{"qty", 100}, {"avg_cost", 200.5}};
    positions["HBL"] = {{"qty", 10}, {"avg_cost", 95.0}};
    m.save_account(1'000'000, positions, 1'021'000.0);
    EXPECT_EQ(core::fs::read_file(m.account_file()),
              "{\n"
              "  \"user_id\": \"us\\u00e9r\",\n"
              "  \"bot_id\": \"b1\",\n"
              "  \"cash\": 1000000.0,\n"
              "  \"positions\": {\n"
              "    \"OGDC\": {\n"
              "      \"qty\": 100,\n"
              "      \"avg_cost\": 200.5\n"
              "    },\n"
              "    \"HBL\": {\n"
              "      \"qty\": 10,\n"
              "      \"avg_cost\": 95.0\n"
              "    }\n"
              "  },\n"
              "  \"equity\": 1021000.0,\n"
              "  \"last_update\": \"2025-03-14T14:30:15+05:00\",\n"
              "  \"account_id\": null,\n"
              "  \"initial_capital\": null\n"
              "}");
    auto state = m.load_account();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->to_dict(), stored(m));
    EXPECT_EQ(SimwalletState::from_dict(state->to_dict()), *state);
    Json summary = m.get_account_summary();
    EXPECT_EQ(summary["last_update"], "2025-03-14T14:30:15+05:00");
    EXPECT_EQ(summary["exists"], true);
    EXPECT_FALSE(summary.contains("bot_id"));
    // Nothing but the account file is left in the folder.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(m.data_dir())) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(SimwalletTest, FilesThatAreNotAnAccountOfThisBotLoadAsNothingWithAWarning) {
    auto m = manager();
    const std::string base = R"("user_id": "u1", "cash": 1.0, "positions": {}, "equity": 1.0, "last_update": "t")";
    const struct {
        const char* name;
        std::string text;
        const char* warning;  // empty: loads
    } cases[] = {
        {"extra key", "{\"bot_id\": \"b1\", " + base + ", \"x\": 1}", "unexpected keyword argument 'x'"},
        {"missing key", R"({"bot_id": "b1", "cash": 1.0})", "missing 1 required argument: 'user_id'"},
        {"invalid JSON", "{\"bot_id\": ", "Failed to load account state from"},
        {"top-level array", "[1, 2]", "needs a dict, not list"},
        {"wrong kind", "{\"bot_id\": \"b1\", " + base + ", \"account_id\": 5}", "account_id must be a str"},
        {"other bot", "{\"bot_id\": \"b2\", " + base + "}",
         "[WARN] Loaded account state has bot_id=b2, expected b1. State mismatch - returning None."},
        {"other user, same bot", R"({"user_id": "u9", "bot_id": "b1", "cash": 1.0, "positions": {}, "equity": 1.0, "last_update": "t"})", ""},
    };
    for (const auto& c : cases) {
        lines.clear();
        write(m, c.text);
        auto state = m.load_account();
        if (*c.warning == '\0') {
            ASSERT_TRUE(state) << c.name;
            EXPECT_EQ(state->user_id, "u9");
            EXPECT_FALSE(state->account_id);  // keys 7 and 8 may be missing
            EXPECT_FALSE(state->initial_capital);
            EXPECT_TRUE(lines.lines().empty());
            continue;
        }
        EXPECT_FALSE(state) << c.name;
        ASSERT_EQ(lines.lines().size(), 1u) << c.name;
        EXPECT_TRUE(lines.contains(c.warning)) << c.name << ": " << lines.lines()[0];
        if (std::string(c.name) != "other bot") {
            EXPECT_EQ(lines.lines()[0].rfind("[WARN] Failed to load account state from " + m.account_file().string() + ": ", 0), 0u)
                << lines.lines()[0];
        }
    }
}

// The engine's saves name the portfolio store revision they match; the
// key follows the others and is absent from saves that name none.
TEST_F(SimwalletTest, ThePortfolioRevisionIsWrittenLastAndReadBack) {
    auto m = manager();
    m.save_account(5.0, Json::object(), 5.0, std::string("acct-7"), std::nullopt, 42);
    const std::string text = core::fs::read_file(m.account_file());
    EXPECT_NE(text.find("  \"initial_capital\": null,\n  \"portfolio_revision\": 42\n}"), std::string::npos) << text;
    const auto state = m.load_account();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->portfolio_revision, 42);
    EXPECT_EQ(state->account_id, "acct-7");
    m.save_account(5.0, Json::object(), 5.0);
    EXPECT_FALSE(stored(m).contains("portfolio_revision"));
    write(m, R"({"user_id": "u1", "bot_id": "b1", "cash": 1.0, "positions": {}, "equity": 1.0,
                 "last_update": "t", "portfolio_revision": "7"})");
    EXPECT_FALSE(m.load_account());  // a revision is a whole number
}

// What a caller that must tell the cases apart sees, and a damaged file
// moved aside under a name with the UTC time.
TEST_F(SimwalletTest, ReadingTellsTheOutcomeAndADamagedFileCanBeMovedAside) {
    using velmora::trader_core::execution::SimwalletRead;
    auto m = manager();
    EXPECT_EQ(m.read_account().outcome, SimwalletRead::Missing);
    EXPECT_FALSE(m.move_aside());
    write(m, R"({"user_id": "u1", "bot_id": "b1", "cash": 5996)");
    const SimwalletRead torn = m.read_account();
    EXPECT_EQ(torn.outcome, SimwalletRead::Malformed);
    EXPECT_FALSE(torn.reason.empty());
    const auto aside = m.move_aside();
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->filename().string(), "u1-b1.json.damaged-20250314T093015Z");
    EXPECT_EQ(core::fs::read_file(*aside), R"({"user_id": "u1", "bot_id": "b1", "cash": 5996)");
    EXPECT_FALSE(std::filesystem::exists(m.account_file()));
    write(m, "[]");
    EXPECT_EQ(m.move_aside()->filename().string(), "u1-b1.json.damaged-20250314T093015Z-1");
    write(m, R"({"user_id": "u1", "bot_id": "b2", "cash": 1.0, "positions": {}, "equity": 1.0, "last_update": "t"})");
    EXPECT_EQ(m.read_account().outcome, SimwalletRead::OtherBot);
    m.save_account(1.0, Json::object(), 1.0);
    EXPECT_EQ(m.read_account().outcome, SimwalletRead::Loaded);
}

TEST_F(SimwalletTest, InitialCapitalIsCarriedFromSaveToSave) {
    auto m = manager();
    m.save_account(900.0, Json::object(), 900.0, "acc-1", 1000.0);
    m.save_account(800.0, Json::object(), 850.0);  // as the engine saves: no capital given
    EXPECT_EQ(stored(m)["initial_capital"], 1000.0);
    EXPECT_TRUE(stored(m)["account_id"].is_null());
    m.save_account(800.0, Json::object(), 850.0, std::nullopt, 2000.0);  // a given value wins
    EXPECT_EQ(stored(m)["initial_capital"], 2000.0);
    m.save_account(800.0, Json::object(), 850.0, std::nullopt, 0.0);  // a given zero stores no capital
    EXPECT_TRUE(stored(m)["initial_capital"].is_null());

    // Another bot's file: this bot's state replaces it, with no capital.
    write(m, R"({"user_id": "u1", "bot_id": "b2", "cash": 1.0, "positions": {}, "equity": 1.0, "last_update": "t", "initial_capital": 5.0})");
    m.save_account(7.0, Json::object(), 7.0);
    EXPECT_EQ(stored(m)["bot_id"], "b1");
    EXPECT_TRUE(stored(m)["initial_capital"].is_null());

    // A file that parses but is not a valid record is moved aside, and none
    // of it goes into the new file: its initial capital belongs to the
    // account that was lost.
    const std::string damaged = R"({"user_id": "u1", "bot_id": "b1", "cash": "broken", "initial_capital": 750000.0})";
    write(m, damaged);
    lines.clear();
    m.save_account(7.0, Json::object(), 7.0);
    EXPECT_TRUE(stored(m)["initial_capital"].is_null());
    EXPECT_EQ(stored(m)["cash"], 7.0);
    EXPECT_EQ(core::fs::read_file(m.account_file().string() + ".damaged-20250314T093015Z"), damaged);
    const std::string moved = lines.lines().back();
    EXPECT_TRUE(moved.starts_with("[WARN] Paper account file " + m.account_file().string() + " is damaged (")) << moved;
    EXPECT_TRUE(moved.ends_with("; moved it aside to " + m.account_file().string() + ".damaged-20250314T093015Z"))
        << moved;
}

// A damaged file is kept whatever the save is given: a reset, or a caller
// that hands on a capital of its own, moves it aside before writing.
TEST_F(SimwalletTest, ASaveGivenACapitalStillMovesADamagedFileAside) {
    auto m = manager();
    const std::string damaged = R"({"user_id": "u1", "bot_id": "b1", "cash": "oops", "initial_capital": 250000.0})";
    const std::string aside = m.account_file().string() + ".damaged-20250314T093015Z";
    write(m, damaged);
    m.reset_account(1'000'000.0);
    EXPECT_EQ(core::fs::read_file(aside), damaged);
    EXPECT_EQ(stored(m)["initial_capital"], 1'000'000.0);
    write(m, damaged);
    m.save_account(7.0, Json::object(), 7.0, std::nullopt, 500'000.0);
    EXPECT_EQ(core::fs::read_file(aside + "-1"), damaged);
    EXPECT_EQ(stored(m)["initial_capital"], 500'000.0);
    EXPECT_EQ(stored(m)["cash"], 7.0);
}

// Another manager of the same account may act between this one's choice of
// a free name and its move: take that name for its own damaged copy, or move
// the file first. Neither loses a byte: the move replaces no file, and a
// file already moved away is no longer this manager's to move.
TEST_F(SimwalletTest, AMoveAsideThatMeetsAnotherManagerLosesNoBytes) {
    auto m = manager();
    const std::string file = m.account_file().string();
    const std::string aside = file + ".damaged-20250314T093015Z";
    const std::string damaged = R"({"user_id": "u1", "bot_id": "b1", "cash": "torn)";
    const std::string theirs = R"({"user_id": "u1", "bot_id": "b1", "cash": "theirs)";

    write(m, damaged);
    seam.before = [&](const std::string& to) { std::ofstream(to, std::ios::binary) << theirs; };
    m.save_account(7.0, Json::object(), 7.0);
    EXPECT_EQ(core::fs::read_file(aside), theirs);
    EXPECT_EQ(core::fs::read_file(aside + "-1"), damaged);
    EXPECT_TRUE(lines.lines().back().ends_with("; moved it aside to " + aside + "-1")) << lines.lines().back();
    EXPECT_EQ(stored(m)["cash"], 7.0);

    write(m, damaged);
    seam.before = [&](const std::string&) { std::filesystem::rename(file, file + ".theirs"); };
    lines.clear();
    m.save_account(8.0, Json::object(), 8.0);
    EXPECT_EQ(core::fs::read_file(file + ".theirs"), damaged);
    EXPECT_EQ(stored(m)["cash"], 8.0);
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("Failed to save"), std::string::npos) << line;
    EXPECT_FALSE(std::filesystem::exists(aside + "-2"));
}

// On a file system without a rename that replaces nothing the file is
// first taken to a name of the mover's own, then linked to a free name (or,
// without links either, renamed to one seen free): a name another manager
// took is not replaced, and a file another manager saves at the account's
// name meanwhile is not touched. A link that fails otherwise leaves the file
// moved aside under the mover's own name, and says so.
TEST_F(SimwalletTest, WithoutANoReplaceRenameAMoveAsideStillLosesNoBytes) {
    const std::string damaged = R"({"user_id": "u1", "bot_id": "b1", "cash": "torn)";
    const std::string theirs = "theirs";
    struct Case {
        const char* what;
        int link_errno;
        bool taken_before;  ///< the first name is taken before the move
        const char* on;
        std::function<void(const std::string& file, const std::string& to)> meanwhile;
        const char* at_file;      ///< what the account's name holds afterwards; null: nothing
        const char* first_aside;  ///< what the first damaged name holds; null: nothing
    };
    const Case cases[] = {
        {"the name is taken before the link", 0, false, "link",
         [&](const std::string&, const std::string& to) { std::ofstream(to, std::ios::binary) << theirs; }, nullptr,
         "theirs"},
        {"a fresh file is saved at the account's name", 0, false, "link",
         [](const std::string& file, const std::string&) { core::fs::write_file_atomic(file, "fresh"); }, "fresh",
         "damaged"},
        {"no links either", EPERM, false, "", nullptr, nullptr, "damaged"},
        {"no links, the name taken before", EPERM, true, "", nullptr, nullptr, "theirs"},
        {"the link fails", EIO, false, "", nullptr, nullptr, nullptr},
    };
    int bot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = manager("u1", "b" + std::to_string(++bot));
        const std::string file = m.account_file().string();
        const std::string aside = file + ".damaged-20250314T093015Z";
        write(m, damaged);
        if (c.taken_before) std::ofstream(aside, std::ios::binary) << theirs;
        seam = {.no_noreplace = true, .link_errno = c.link_errno, .on = c.on, .before = nullptr};
        if (c.meanwhile) seam.before = [&](const std::string& to) { c.meanwhile(file, to); };
        const auto moved = m.move_aside();
        seam = {};
        if (c.first_aside == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(aside));
        } else {
            EXPECT_EQ(core::fs::read_file(aside), std::string(c.first_aside) == "damaged" ? damaged : c.first_aside);
        }
        ASSERT_TRUE(moved);
        EXPECT_TRUE(moved->string().starts_with(file + ".damaged-")) << *moved;
        EXPECT_EQ(core::fs::read_file(*moved), damaged);
        if (c.at_file) {
            EXPECT_EQ(core::fs::read_file(file), c.at_file);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        // Nothing else is left beside them: the mover's own name is gone, or
        // holds the damaged file when it could not be linked.
        int copies = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "accounts"))
            copies += entry.path().string().starts_with(file + ".damaged-");
        EXPECT_EQ(copies, c.first_aside != nullptr && std::string(c.first_aside) == "theirs" ? 2 : 1);
    }
}

// Ids within the name rule's 128 characters can still make a file name
// longer than the disk takes: they are refused before anything is made. Ids
// that make the longest name allowed keep their account, its temporaries and
// its damaged copies included.
TEST_F(SimwalletTest, IdsMustMakeAFileNameTheDiskTakes) {
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\U0001D400";  // a letter of 4 bytes
    const std::string too_long = " bytes, too long for the file system (at most 223 here): shorten the ";
    const struct {
        std::string user, bot, error;
    } refused[] = {
        {std::string(128, 'u'), std::string(128, 'b'),
         "file name '" + std::string(128, 'u') + "-" + std::string(128, 'b') + ".json' is 262" + too_long +
             "user id or bot id"},
        {"u1", wide, "file name '" + wide + "' is 512" + too_long + "bot id"},
    };
    for (const auto& c : refused) {
        try {
            manager(c.user, c.bot);
            ADD_FAILURE() << c.error;
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "accounts"));

    auto m = manager(std::string(100, 'u'), std::string(117, 'b'));
    ASSERT_EQ(m.account_file().filename().string().size(), 223u);
    m.save_account(5.0, Json::object(), 5.0, std::nullopt, 9.0);
    for (const char* suffix : {"", "-1"}) {
        write(m, "[]");
        m.save_account(6.0, Json::object(), 6.0);
        EXPECT_EQ(core::fs::read_file(m.account_file().string() + ".damaged-20250314T093015Z" + suffix), "[]");
    }
    ASSERT_TRUE(m.load_account());
    EXPECT_EQ(m.load_account()->cash, 6.0);
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("Failed to save"), std::string::npos) << line;
}

// The names of a hand-edited file pass the rule of every other name: a user
// id, account id or position symbol that is no name is left out with a
// warning that shows it escaped, and the rest of the account loads.
TEST_F(SimwalletTest, NamesInTheFileThatAreNoNamesAreLeftOut) {
    auto m = manager();
    Json positions = Json::object();
    positions["OGDC"] = {{"qty", 100}, {"avg_cost", 200.0}};
    positions[std::string(33, 'X')] = {{"qty", 5}, {"avg_cost", 10.0}};
    Json data = Json::object();
    data["user_id"] = "u1\x1b[2J";
    data["bot_id"] = "b1";
    data["cash"] = 5.0;
    data["positions"] = positions;
    data["equity"] = 5.0;
    data["last_update"] = "t";
    data["account_id"] = "acct\u200b";
    data["initial_capital"] = 9.0;
    write(m, core::to_json_text(data));
    const auto state = m.load_account();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->user_id, "u1");
    EXPECT_FALSE(state->account_id);
    EXPECT_EQ(state->positions, (Json{{"OGDC", {{"qty", 100}, {"avg_cost", 200.0}}}}));
    EXPECT_EQ(state->cash, 5.0);
    EXPECT_EQ(state->initial_capital, 9.0);
    const std::string file = "[WARN] Paper account file " + m.account_file().string() + ": ";
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{
                  file + "user id left out: user id 'u1\\x1b[2J' holds control or format characters",
                  file + "account id left out: account id 'acct\\u200b' holds control or format characters",
                  file + "position left out: symbol '" + std::string(32, 'X') +
                      "... (33 bytes in all)' is longer than 32 characters"}));
}

TEST_F(SimwalletTest, ResetStartsOverWithTheGivenOrDefaultCash) {
    auto m = manager();
    auto state = m.reset_account();
    EXPECT_EQ(state.cash, 1'000'000.0);
    EXPECT_EQ(state.initial_capital, 1'000'000.0);
    EXPECT_EQ(stored(m), state.to_dict());
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"[INFO] Reset paper account for u1/b1: cash=1,000,000"});

    state = m.reset_account(0.0);
    EXPECT_EQ(stored(m)["cash"], 0.0);
    EXPECT_EQ(stored(m)["equity"], 0.0);
    EXPECT_TRUE(stored(m)["positions"].empty());
    EXPECT_EQ(lines.lines().back(), "[INFO] Reset paper account for u1/b1: cash=0");
}

TEST_F(SimwalletTest, WriteFailuresAreWarningsAndBadIdsCreateNothing) {
    auto m = manager();
    m.save_account(5.0, Json::object(), 5.0);
    std::filesystem::remove_all(m.data_dir());
    EXPECT_NO_THROW(m.save_account(6.0, Json::object(), 6.0));
    EXPECT_FALSE(std::filesystem::exists(m.data_dir()));  // the folder is not made again
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0].rfind("[WARN] Failed to save account state to " + m.account_file().string() + ": ", 0), 0u);

    for (const auto& [user, bot] : std::vector<std::pair<std::string, std::string>>{
             {"..", "b1"}, {"u1", "../x"}, {"u1", ""}, {"a/b", "b1"}, {"u1", "bot\x1b[2J"}, {"u1\u200b", "b1"},
             {"u1", std::string(129, 'b')}})
        EXPECT_THROW(manager(user, bot), core::ValueError) << user << " " << bot;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "accounts"));
    EXPECT_THROW(m.save_account(1.0, Json::array(), 1.0), core::TypeError);
}

TEST_F(SimwalletTest, AKilledSaveLoopAlwaysLeavesTheLastOrPreviousAccount) {
    auto m = manager();
    m.save_account(0.0, Json::object(), 0.0, std::nullopt, 500'000.0);
    for (std::int64_t kill_after : {1, 7, 40, 150}) {
        const std::int64_t last = velmora::testing::run_and_kill(
            [&](std::int64_t i) {
                Json positions = Json::object();
                for (int k = 0; k < 50; ++k) positions["SYM" + std::to_string(k)] = {{"qty", i}, {"avg_cost", 1.5}};
                m.save_account(static_cast<double>(i), positions, static_cast<double>(i));
            },
            kill_after);
        auto state = m.load_account();
        ASSERT_TRUE(state) << "after kill " << kill_after;
        EXPECT_TRUE(state->cash == last || state->cash == last + 1) << state->cash << " vs " << last;
        EXPECT_EQ(state->positions.size(), 50u);
        EXPECT_EQ(state->initial_capital, 500'000.0);
    }
}

// An account file that is there but cannot be read (a passing fault) must
// not be overwritten by a save that carries the stored capital over: the
// capital would be lost for good. Ways that hold for every user, root
// included, who ignores permissions.
TEST_F(SimwalletTest, ASaveNeverOverwritesAnAccountFileThatCannotBeRead) {
    namespace stdfs = std::filesystem;
    struct Case {
        const char* name;
        void (*make)(const stdfs::path& file);
        bool (*intact)(const stdfs::path& file);
    };
    const Case cases[] = {
        {"a folder in its place",
         [](const stdfs::path& file) {
             stdfs::create_directory(file);
             std::ofstream(file / "keep") << "x";
         },
         [](const stdfs::path& file) { return stdfs::is_directory(file) && stdfs::exists(file / "keep"); }},
        // A link to itself: a rename would replace the link, so a save that
        // went ahead would show.
        {"a link that loops",
         [](const stdfs::path& file) { stdfs::create_symlink(file.filename(), file); },
         [](const stdfs::path& file) { return stdfs::is_symlink(file) && stdfs::read_symlink(file) == file.filename(); }},
    };
    for (const Case& c : cases) {
        auto m = manager();
        c.make(m.account_file());
        lines.clear();
        m.save_account(7.0, Json::object(), 7.0);  // as the engine saves: no capital given
        EXPECT_TRUE(c.intact(m.account_file())) << c.name;
        ASSERT_EQ(lines.lines().size(), 2u) << c.name;
        EXPECT_EQ(lines.lines()[0].rfind("[WARN] Failed to load account state from " + m.account_file().string() + ": ", 0),
                  0u)
            << c.name << ": " << lines.lines()[0];
        EXPECT_EQ(lines.lines()[1], "[WARN] Failed to save account state to " + m.account_file().string() +
                                        ": the stored account could not be read, so it was left as it is")
            << c.name;
        // Nothing else was written beside it.
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(m.data_dir())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{m.account_file().filename().string()}) << c.name;
        EXPECT_FALSE(m.load_account()) << c.name;

        // Once the file reads again, the next save carries its capital over.
        stdfs::remove_all(m.account_file());
        write(m, R"({"user_id": "u1", "bot_id": "b1", "cash": 1.0, "positions": {}, "equity": 1.0, )"
                 R"("last_update": "t", "initial_capital": 750000.0})");
        m.save_account(8.0, Json::object(), 8.0);
        EXPECT_EQ(stored(m)["initial_capital"], 750000.0) << c.name;
        EXPECT_EQ(stored(m)["cash"], 8.0) << c.name;
        stdfs::remove_all(m.account_file());
    }
}
