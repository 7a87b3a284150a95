/*
 * Tests for Settingsbook: its defaults and equality, TradingMode compared with strings, and
 * get_store_path, which picks a database file name from an argument or bot_id, checks it, and
 * creates the store folder under VELMORA_STORE_BASE. StorePath points that base at a fresh
 * temporary folder for each test, so every case starts with no store folder.
 */
#include "velmora/settingsbook.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"

using velmora::Settingsbook;
using velmora::TradingMode;
namespace stdfs = std::filesystem;

TEST(Settingsbook, DefaultsAndEquality) {
    const Settingsbook s;
    EXPECT_FALSE(s.queue_orders);
    EXPECT_TRUE(s.check_market_hours);
    EXPECT_FALSE(s.bot_id.has_value());
    EXPECT_EQ(s.user_id, "default");
    EXPECT_EQ(s.mode, TradingMode::PAPER);
    EXPECT_FALSE(s.allow_short);
    // TradingMode compares equal to its own value string.
    EXPECT_TRUE(TradingMode::PAPER == "PAPER");
    EXPECT_FALSE(TradingMode::BACKTEST == "PAPER");
    EXPECT_EQ(Settingsbook{.mode = TradingMode::from_value("PAPER")}, s);
    // Changing allow_short alone makes two books unequal.
    EXPECT_NE(Settingsbook{.allow_short = true}, s);
}

// The store lives at <base>/data/store, with base set to this test's temporary folder.
class StorePath : public ::testing::Test {
protected:
    velmora::testing::TempDir dir;
    velmora::core::env::ScopedEnv base{"VELMORA_STORE_BASE", dir.path().string()};
    stdfs::path store() const { return dir.path() / "data" / "store"; }
};

TEST_F(StorePath, ChoosesIdAndCreatesOnlyTheFolder) {
    const struct {
        std::optional<std::string> field, arg;
        const char* file;
    } cases[] = {
        {std::nullopt, std::nullopt, "default.db"}, {"b1", std::nullopt, "b1.db"}, {"b1", "x", "x.db"},
        {"b1", "", "b1.db"}, {"", std::nullopt, "default.db"}, {std::nullopt, "x", "x.db"},
    };
    // A non-empty argument wins, else a non-empty bot_id, else "default": ("b1", "") gives b1.db
    // and ("", none) gives default.db; user_id and mode play no part.
    for (const auto& c : cases) {
        Settingsbook s{.bot_id = c.field, .user_id = "someone", .mode = TradingMode::BACKTEST};
        EXPECT_EQ(s.get_store_path(c.arg), (store() / c.file).string());
    }
    // The folder is made, but no database file is.
    EXPECT_TRUE(stdfs::is_directory(store()));
    EXPECT_TRUE(stdfs::is_empty(store()));
    // A second call finds the folder in place.
    EXPECT_EQ(Settingsbook{}.get_store_path(), (store() / "default.db").string());
}

// Refused as well: an id that makes "<id>.db" longer than the disk takes,
// though its characters are few (letters of 4 bytes each).
TEST_F(StorePath, IdsThatLeaveTheStoreOrMakeTooLongANameAreRefused) {
    std::string wide;
    // wide plus ".db" is 223 bytes and is accepted below, while "b" plus wide plus ".db" is 224
    // and is refused, so the limit sits right between them.
    for (int i = 0; i < 55; ++i) wide += "\U0001D400";  // 220 bytes
    // Path separators and ".." are refused as well.
    for (const std::string& bad : std::vector<std::string>{"../evil", "a/b", "..", "b" + wide, wide + wide}) {
        EXPECT_THROW(Settingsbook{.bot_id = bad}.get_store_path(), velmora::core::ValueError) << bad;
        EXPECT_THROW(Settingsbook{}.get_store_path(bad), velmora::core::ValueError) << bad;
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "evil.db"));
    EXPECT_FALSE(stdfs::exists(store()));  // refused before the folder is made
    EXPECT_EQ(Settingsbook{}.get_store_path(wide), (store() / (wide + ".db")).string());
}

TEST_F(StorePath, FileInTheWayIsAnError) {
    // A plain file at data/store blocks the folder, which gives OSError rather than ValueError.
    stdfs::create_directories(dir.path() / "data");
    { std::ofstream(dir.path() / "data" / "store") << "x"; }
    EXPECT_THROW(Settingsbook{}.get_store_path(), velmora::core::OSError);
}

TEST(StoreBase, TwoLevelsAboveTheLibraryFolder) {
    velmora::core::env::ScopedEnv unset("VELMORA_STORE_BASE", std::nullopt);
    // Library files land in <build>/lib, so the base is the folder above the build tree.
    const stdfs::path exe = stdfs::canonical("/proc/self/exe");
    // canonical resolves /proc/self/exe to the test binary's real path; the base is expected three
    // parents above it.
    EXPECT_EQ(stdfs::path(velmora::store_base_folder()), exe.parent_path().parent_path().parent_path());
}
