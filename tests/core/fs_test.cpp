#include "velmora/core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"

namespace core = velmora::core;

TEST(SafeComponent, AcceptsPlainNamesRejectsPathTricks) {
    for (const std::string ok : {"bot-1", "OGDC", "a.b", "..x", "user_42"})
        EXPECT_EQ(core::fs::safe_component(ok, "bot id"), ok);
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../etc", "a\\b", std::string("a\0b", 3)})
        EXPECT_THROW(core::fs::safe_component(bad, "bot id"), core::ValueError) << bad;
    try {
        core::fs::safe_component("../x", "session id");
        FAIL();
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid session id: '../x'");
    }
}

TEST(WriteFileAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
    velmora::testing::TempDir dir;
    const auto target = dir.path() / "state" / "account.json";
    core::fs::write_file_atomic(target, "first");
    core::fs::write_file_atomic(target, "second, longer");
    EXPECT_EQ(core::fs::read_file(target), "second, longer");
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++files;
    EXPECT_EQ(files, 1);
    // A folder in the way: the write fails and reports it.
    std::filesystem::create_directories(dir.path() / "blocked");
    EXPECT_THROW(core::fs::write_file_atomic(dir.path() / "blocked", "x"), core::OSError);
    EXPECT_THROW(core::fs::read_file(dir.path() / "missing.txt"), core::FileNotFoundError);
    // A folder opens but cannot be read: an error, not an empty text.
    try {
        (void)core::fs::read_file(dir.path() / "blocked");
        ADD_FAILURE() << "a folder read as a file";
    } catch (const core::FileNotFoundError&) {
        ADD_FAILURE() << "a folder is there";
    } catch (const core::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

TEST(LibraryFileOf, FindsTheLibraryOfAFunction) {
    const auto file = core::fs::library_file_of(reinterpret_cast<const void*>(&core::fs::read_file));
    EXPECT_NE(file.filename().string().find("libvelmora_core.so"), std::string::npos) << file;
    EXPECT_TRUE(file.is_absolute());
}

TEST(WriteFileAtomic, CanRefuseToCreateAMissingFolder) {
    velmora::testing::TempDir dir;
    EXPECT_THROW(core::fs::write_file_atomic(dir.path() / "gone" / "a.json", "x", /*create_parents=*/false),
                 core::OSError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
}

TEST(WriteFileAtomic, RemovesOnlyStaleTemporariesOfItsOwnFile) {
    namespace stdfs = std::filesystem;
    velmora::testing::TempDir dir;
    const auto target = dir.path() / "bot.json";
    const auto touch = [](const stdfs::path& p) { std::ofstream(p) << "{\"cash\": 59"; };

    // A writer killed between its temporary and its rename: a process that is gone.
    const pid_t gone = ::fork();
    if (gone == 0) {
        std::ofstream(core::fs::temporary_path_for(target)) << "{\"cash\": 59";
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(gone, &status, 0);
    // A writer that is still at work: a live process of its own.
    int hold[2], ready[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t busy = ::fork();
    if (busy == 0) {
        ::close(hold[1]);
        std::ofstream(target.string() + fmt::format(".{:08x}00000000.tmp", static_cast<unsigned>(::getpid()))) << "{";
        char c = 'r';
        (void)::write(ready[1], &c, 1);
        (void)::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const auto busy_tmp = dir.path() / fmt::format("bot.json.{:08x}00000000.tmp", static_cast<unsigned>(busy));
    ASSERT_TRUE(stdfs::exists(busy_tmp));

    // This process's own leftover, an old one of the 8-digit form, a fresh
    // one of that form, and names that are not temporaries of this file.
    touch(core::fs::temporary_path_for(target));
    const auto old8 = dir.path() / "bot.json.0badf00d.tmp";
    touch(old8);
    stdfs::last_write_time(old8, stdfs::file_time_type::clock::now() - std::chrono::hours(2));
    const std::vector<std::string> kept = {"bot.json.1234abcd.tmp", "other.json.0badf00d.tmp", "bot.json.xyz.tmp",
                                           "bot.json.0badf00d.tmp.bak", "bot.json.0BADF00D.tmp"};
    for (const auto& name : kept) touch(dir.path() / name);

    core::fs::write_file_atomic(target, "{}");

    std::set<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert("bot.json");
    expected.insert(busy_tmp.filename().string());
    EXPECT_EQ(left, expected);

    ::close(hold[1]);
    ::waitpid(busy, &status, 0);
}
