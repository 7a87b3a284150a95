#include "velmora/core/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/crash_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace core = velmora::core;
namespace stdfs = std::filesystem;

namespace {

// Takes the lock a writer holds on its temporary from creation to rename.
bool hold_write_lock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Writes `path` `times` times; the number of writes that failed.
int failed_writes(const stdfs::path& path, int times) {
    int failed = 0;
    for (int i = 0; i < times; ++i) {
        try {
            core::fs::write_file_atomic(path, fmt::format("{{\"write\": {}, \"pid\": {}}}", i, ::getpid()));
        } catch (const core::OSError&) {
            ++failed;
        }
    }
    return failed;
}

std::set<std::string> names_in(const stdfs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

// An id that names a folder is one path component and a name.
TEST(SafeComponent, AcceptsPlainNamesRejectsPathTricksAndWhatIsNoName) {
    for (const std::string ok : {"bot-1", "OGDC", "a.b", "..x", "user_42"})
        EXPECT_EQ(core::fs::safe_component(ok, core::text::kBotId), ok);
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../etc", "a\\b", std::string("a\0b", 3)})
        EXPECT_THROW(core::fs::safe_component(bad, core::text::kBotId), core::ValueError) << bad;
    const std::pair<std::string, std::string> cases[] = {
        {"../x", "invalid session id: '../x'"},
        {"s\x1b[2J", "session id 's\\x1b[2J' holds control or format characters"},
        {std::string(129, 's'), "session id '" + std::string(128, 's') + "... (129 bytes in all)' is longer than 128 characters"},
    };
    for (const auto& [in, message] : cases) {
        try {
            core::fs::safe_component(in, core::text::kSessionId);
            ADD_FAILURE() << message;
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// A name formed from ids must fit one name on disk with room for the
// longest name given beside it (a damaged copy moved aside): 223 bytes.
// Bytes count, not characters: 128 letters of 4 bytes are 512.
TEST(CheckFileName, ANameFormedFromIdsLeavesRoomForItsCopies) {
    velmora::testing::TempDir dir;
    const std::string longest(core::fs::kMaxFormedNameBytes, 'n');
    EXPECT_NO_THROW(core::fs::check_file_name(longest, "bot id"));
    core::fs::write_file_atomic(dir.path() / longest, "x");
    std::ofstream(dir.path() / (longest + ".damaged-20250314T093015Z-999999")) << "x";
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    try {
        core::fs::check_file_name(longest + "n", "user id or bot id");
        ADD_FAILURE() << "224 bytes";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "file name '" + longest +
                                             "n' is 224 bytes, too long for the file system (at most 223 here): "
                                             "shorten the user id or bot id");
    }
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\U0001D400";  // a letter of 4 bytes
    ASSERT_FALSE(core::text::name_fault(core::text::kBotId, wide));
    try {
        core::fs::safe_component(wide, core::text::kBotId);
        ADD_FAILURE() << "512 bytes";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "file name '" + wide +
                                             "' is 512 bytes, too long for the file system (at most 223 here): "
                                             "shorten the bot id");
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

// A file made only while its name is free: of two creators racing for one
// name, one makes it, whole, and the other leaves it as it is; a file that
// is there already is never replaced; no temporary is left behind.
TEST(CreateFileAtomic, MakesAFileOnlyWhileItsNameIsFree) {
    velmora::testing::TempDir dir;
    const auto target = dir.path() / "store.db";
    EXPECT_TRUE(core::fs::create_file_atomic(target, "first"));
    EXPECT_FALSE(core::fs::create_file_atomic(target, "second"));
    EXPECT_EQ(core::fs::read_file(target), "first");
    for (int round = 0; round < 50; ++round) {
        const auto name = dir.path() / fmt::format("race-{}.db", round);
        const std::string a(4096, 'a'), b(4096, 'b');
        bool made[2] = {false, false};
        std::thread other([&] { made[1] = core::fs::create_file_atomic(name, b); });
        made[0] = core::fs::create_file_atomic(name, a);
        other.join();
        EXPECT_NE(made[0], made[1]) << round;
        EXPECT_EQ(core::fs::read_file(name), made[0] ? a : b) << round;
    }
    for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_THROW(core::fs::create_file_atomic(dir.path() / "gone" / "a.db", "x", /*create_parents=*/false),
                 core::OSError);
}

// A creator killed at any moment leaves no name but the file's, and the file
// whole: the content has no name until it is linked in whole. Where the file
// system has no unnamed files, the next creation clears what a kill left.
TEST(CreateFileAtomic, AKilledCreatorLeavesNoOtherName) {
    velmora::testing::TempDir dir;
    const stdfs::path target = dir.path() / "store.db";
    const std::string content(4096, 's');
    const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    const bool unnamed = probe >= 0;
    if (unnamed) ::close(probe);
    for (int round = 0; round < 16; ++round) {
        velmora::testing::run_and_kill(
            [&](std::int64_t) {
                (void)core::fs::create_file_atomic(target, content);
                ::unlink(target.c_str());
            },
            1, std::chrono::microseconds(150 * round));
        const std::set<std::string> left = names_in(dir.path());
        if (left.count("store.db") > 0) {
            EXPECT_EQ(core::fs::read_file(target), content) << round;
        }
        if (unnamed) {
            EXPECT_TRUE(left.empty() || left == std::set<std::string>{"store.db"}) << fmt::format("{}", fmt::join(left, " "));
        }
        (void)core::fs::create_file_atomic(target, content);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"store.db"}) << round;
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
        const std::string tmp = target.string() + fmt::format(".{:08x}00000000.tmp", static_cast<unsigned>(::getpid()));
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || !hold_write_lock(fd)) ::_exit(1);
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

TEST(WriteFileAtomic, TwoThreadsWritingOneFileKeepEachOthersTemporaries) {
    // However the path is spelled, the temporaries are compared as names in
    // their folder, and a thread's temporary in flight is never stale.
    velmora::testing::TempDir dir;
    velmora::testing::ScopedCwd cwd(dir.path());
    stdfs::create_directory("d");
    for (const std::string spelling : {"d/acct.json", "./acct.json", "acct.json", "d//acct.json"}) {
        int failed[2] = {0, 0};
        std::thread a([&] { failed[0] = failed_writes(spelling, 400); });
        std::thread b([&] { failed[1] = failed_writes(spelling, 400); });
        a.join();
        b.join();
        EXPECT_EQ(failed[0] + failed[1], 0) << "failed writes of 800 to " << spelling;
        const stdfs::path folder = stdfs::path(spelling).parent_path().empty() ? "." : stdfs::path(spelling).parent_path();
        for (const auto& name : names_in(folder)) EXPECT_TRUE(name == "acct.json" || name == "d") << name;
    }
}

TEST(WriteFileAtomic, TwoProcessesWritingOneFileKeepEachOthersTemporaries) {
    velmora::testing::TempDir dir;
    const stdfs::path target = dir.path() / "acct.json";
    EXPECT_TRUE(velmora::testing::all_children_succeed(2, [&](int) {
        if (const int failed = failed_writes(target, 300); failed > 0)
            throw std::runtime_error(fmt::format("{} of 300 writes failed", failed));
    }));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"acct.json"});
}

namespace {

constexpr int kNoPidNamespace = 77;

// Forks a child that starts a PID namespace of its own and runs `work` there
// as its process 1; the exit code is work's result, or kNoPidNamespace when
// the namespace cannot be made. Two containers sharing a volume look like
// this to each other: the other's process ids mean nothing.
pid_t spawn_in_new_pid_namespace(const std::function<int()>& work) {
    const pid_t outer = ::fork();
    if (outer != 0) return outer;
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoPidNamespace);
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(1);
    if (inner == 0) ::_exit(::getpid() == 1 ? work() : 1);
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(WriteFileAtomic, WritersInOtherPidNamespacesKeepEachOthersTemporaries) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a PID namespace needs root";
    if (exit_code(spawn_in_new_pid_namespace([] { return 0; })) == kNoPidNamespace)
        GTEST_SKIP() << "this machine does not let a process start a PID namespace";
    velmora::testing::TempDir dir;
    const stdfs::path target = dir.path() / "acct.json";
    const auto writer = [&] { return std::min(failed_writes(target, 600), 100); };

    // A host process and one in a namespace of its own.
    const pid_t guest = spawn_in_new_pid_namespace(writer);
    const int host_failed = failed_writes(target, 600);
    EXPECT_EQ(host_failed, 0) << "host writes failed";
    EXPECT_EQ(exit_code(guest), 0) << "failed writes in the namespace";

    // Two writers that are both process 1, each in its own namespace.
    const pid_t first = spawn_in_new_pid_namespace(writer);
    const pid_t second = spawn_in_new_pid_namespace(writer);
    EXPECT_EQ(exit_code(first), 0);
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"acct.json"});
}

TEST(RemoveStaleTemporaries, ClearsAWholeFolderButWhatAWriterHolds) {
    velmora::testing::TempDir dir;
    const auto touch = [](const stdfs::path& p) { std::ofstream(p) << "{"; };
    const stdfs::path left = core::fs::temporary_path_for(dir.path() / "session_info.json");
    const stdfs::path other = core::fs::temporary_path_for(dir.path() / "equity.csv");
    touch(left);
    touch(other);
    const stdfs::path held = core::fs::temporary_path_for(dir.path() / "session_info.json");
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(hold_write_lock(fd));
    stdfs::create_directory(dir.path() / "sub");
    const stdfs::path nested = core::fs::temporary_path_for(dir.path() / "sub" / "a.json");
    touch(nested);
    touch(dir.path() / "notes.tmp");

    core::fs::remove_stale_temporaries(dir.path());

    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{held.filename().string(), "sub", "notes.tmp"}));
    EXPECT_TRUE(stdfs::exists(nested)) << "subfolders are not walked";
    ::close(fd);
    core::fs::remove_stale_temporaries(dir.path());
    EXPECT_FALSE(stdfs::exists(held)) << "once its writer lets go, it is stale";
}
