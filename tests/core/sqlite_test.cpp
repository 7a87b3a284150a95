#include "velmora/core/sqlite.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "tests/support/crash_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"

namespace {

namespace stdfs = std::filesystem;
using velmora::core::RuntimeError;
using velmora::core::ValueError;
using velmora::core::sqlite::Blob;
using velmora::core::sqlite::Connection;
using velmora::core::sqlite::DatabaseFile;
using velmora::core::sqlite::WriterLockedError;

std::int64_t count_rows(Connection& c, const std::string& table) {
    return c.scalar<std::int64_t>("SELECT COUNT(*) FROM " + table).value_or(-1);
}

// Runs `attempt` in a forked child process and returns its exit status: 0
// when it returned normally, 1 when it threw WriterLockedError naming the
// file, 2 for any other failure.
int in_child_process(const stdfs::path& file, const std::function<void()>& attempt) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        try {
            attempt();
        } catch (const WriterLockedError& e) {
            code = std::string(e.what()).find(file.string()) != std::string::npos ? 1 : 2;
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that holds something (a lock) while the test looks on:
// `body(wait)` runs in the child and calls wait() once it holds it; the
// constructor returns then, and wait() returns when the test calls release().
class HoldingChild {
public:
    explicit HoldingChild(const std::function<void(const std::function<void()>& wait)>& body) {
        if (pipe(to_parent_) != 0 || pipe(to_child_) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            close(to_parent_[0]);
            close(to_child_[1]);
            int code = 0;
            try {
                body([&] {
                    // Released when the test closes its end (read returns 0).
                    char byte = 'x';
                    if (write(to_parent_[1], &byte, 1) != 1 || read(to_child_[0], &byte, 1) != 0) code = 2;
                });
            } catch (...) {
                code = 1;
            }
            _exit(code);
        }
        close(to_parent_[1]);
        close(to_child_[0]);
        char byte = 0;
        if (read(to_parent_[0], &byte, 1) != 1) throw std::runtime_error("the child failed before it held anything");
    }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;
    ~HoldingChild() { release(); }

    /// Lets the child go on and end; true when it ended normally.
    bool release() {
        if (pid_ <= 0) return false;
        close(to_child_[1]);  // the child's read returns
        close(to_parent_[0]);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int to_parent_[2] = {-1, -1};
    int to_child_[2] = {-1, -1};
    pid_t pid_ = 0;
};

TEST(SqlitePath, RelativePathsAreFixedAtOpenAndMemoryIsRefused) {
    velmora::testing::TempDir dir;
    stdfs::create_directories(dir.path() / "a");
    stdfs::create_directories(dir.path() / "b");
    std::optional<DatabaseFile> file;
    {
        velmora::testing::ScopedCwd cwd(dir.path() / "a");
        file.emplace("store.db");
    }
    velmora::testing::ScopedCwd cwd(dir.path() / "b");
    file->write([](Connection& c) { c.exec("CREATE TABLE t (x INTEGER)"); });
    EXPECT_EQ(file->file(), stdfs::canonical(dir.path()) / "a" / "store.db");
    EXPECT_TRUE(stdfs::exists(dir.path() / "a" / "store.db"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "b" / "store.db"));

    for (const char* bad : {"", ":memory:"}) {
        EXPECT_THROW(Connection{bad}, ValueError) << bad;
        EXPECT_THROW(DatabaseFile{bad}, ValueError) << bad;
    }
}

TEST(SqlitePath, FoldersAreMadeOnlyWhenAsked) {
    velmora::testing::TempDir dir;
    const stdfs::path file = dir.path() / "x" / "y" / "store.db";
    try {
        Connection c(file);
        FAIL() << "opened a file in a missing folder";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "x"));

    Connection c(file, {.create_folder = true, .folder_permissions = stdfs::perms::owner_all});
    EXPECT_TRUE(stdfs::exists(file));
    for (const stdfs::path& folder : {dir.path() / "x", dir.path() / "x" / "y"})
        EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << folder;

    EXPECT_THROW(Connection(dir.path() / "missing.db", {.create_file = false}), RuntimeError);
    EXPECT_THROW(Connection(dir.path() / "other.db", {.journal_mode = "WAL; DROP TABLE t"}), ValueError);
}

TEST(SqlitePath, AnEmptiedFileIsNamedInAWarningWhenOpened) {
    velmora::testing::TempDir dir;
    const stdfs::path kept = stdfs::canonical(dir.path()) / "kept.db";
    const stdfs::path emptied = stdfs::canonical(dir.path()) / "emptied.db";
    for (const stdfs::path& p : {kept, emptied}) Connection(p).exec("CREATE TABLE t (x INTEGER)");
    stdfs::resize_file(emptied, 0);
    struct Case {
        const char* name;
        std::function<void()> open;
        bool warned;
    };
    const Case cases[] = {
        {"new file", [&] { DatabaseFile(dir.path() / "new.db").write([](Connection& c) { c.exec("CREATE TABLE t (x)"); }); }, false},
        {"file with tables", [&] { DatabaseFile{kept}; }, false},
        {"emptied file, per-call store", [&] { DatabaseFile{emptied}; }, true},
        {"emptied file, connection", [&] { Connection{emptied}; }, true},
        {"emptied file, read only", [&] { Connection(emptied, {.read_only = true}); }, true},
    };
    for (const Case& c : cases) {
        velmora::core::log::LogCapture logs;
        c.open();
        const auto records = logs.records();
        if (!c.warned) {
            EXPECT_TRUE(records.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].level, spdlog::level::warn) << c.name;
        EXPECT_NE(records[0].message.find(emptied.string()), std::string::npos) << records[0].message;
        EXPECT_NE(records[0].message.find("0 bytes"), std::string::npos) << records[0].message;
    }
}

// Two stores opening one new file at the same moment: the second finds a
// database that the first has just made, not an emptied file, so neither
// warns that data is gone, whether the stores open per call or keep one
// connection, and whether they take the writer lock or not.
TEST(SqlitePath, TwoOpenersOfOneNewFileNeverWarnThatItWasEmptied) {
    velmora::testing::TempDir dir;
    const auto schema = [](Connection& c) { c.exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)"); };
    const struct {
        const char* name;
        std::function<void(const stdfs::path&)> open;
    } openers[] = {
        {"per-call store", [&](const stdfs::path& f) { DatabaseFile(f).write(schema); }},
        {"per-call store, writer lock", [&](const stdfs::path& f) { DatabaseFile(f, {.exclusive_writer = true}).write(schema); }},
        {"connection", [&](const stdfs::path& f) { Connection c(f); c.immediate([&] { schema(c); }); }},
        {"connection, writer lock",
         [&](const stdfs::path& f) { Connection c(f, {.exclusive_writer = true}); c.immediate([&] { schema(c); }); }},
    };
    for (const auto& opener : openers) {
        SCOPED_TRACE(opener.name);
        velmora::core::log::LogCapture logs;
        for (int round = 0; round < 50; ++round) {
            const stdfs::path file = dir.path() / (std::string(opener.name) + "-" + std::to_string(round) + ".db");
            std::latch start(2);
            const auto open = [&] {
                start.arrive_and_wait();
                try {
                    opener.open(file);
                } catch (const WriterLockedError&) {
                    // the other opener holds it: refused, as it should be
                }
            };
            std::thread other(open);
            open();
            other.join();
            EXPECT_GT(stdfs::file_size(file), 0u);
        }
        const auto records = logs.records();
        EXPECT_TRUE(records.empty()) << records.size() << " warnings, the first: " << records.front().message;
    }
    // A new file is a database from the moment it has its name.
    DatabaseFile fresh(dir.path() / "fresh.db");
    EXPECT_EQ(fresh.open().user_version(), 0);
    EXPECT_GT(stdfs::file_size(fresh.file()), 0u);
}

// A creator killed while it made the store can leave temporaries beside it:
// one that is a second name of the store (stopped right after the link) or
// one never linked. The next open clears both, also though the store exists,
// and keeps a temporary that a live writer still holds.
TEST(SqlitePath, OpeningAStoreClearsWhatAKilledCreatorLeft) {
    velmora::testing::TempDir dir;
    const stdfs::path file = stdfs::canonical(dir.path()) / "store.db";
    Connection(file).exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)");
    // A store with one name is opened without listing its folder (stores
    // open on every call): a temporary beside it waits for a later clean-up.
    const stdfs::path beside = velmora::core::fs::temporary_path_for(file);
    velmora::core::fs::append_file(beside, "SQLite format 3");
    DatabaseFile(file).with_connection([](Connection&) { return 0; });
    EXPECT_TRUE(stdfs::exists(beside));
    const struct {
        const char* name;
        std::function<void()> open;
    } openers[] = {
        {"connection", [&] { Connection c(file); }},
        {"per-call store", [&] { DatabaseFile(file).with_connection([](Connection&) { return 0; }); }},
    };
    for (const auto& opener : openers) {
        SCOPED_TRACE(opener.name);
        const stdfs::path second_name = velmora::core::fs::temporary_path_for(file);
        ASSERT_EQ(::link(file.c_str(), second_name.c_str()), 0);
        const stdfs::path never_linked = velmora::core::fs::temporary_path_for(file);
        velmora::core::fs::append_file(never_linked, "SQLite format 3");
        const stdfs::path held = velmora::core::fs::temporary_path_for(file);
        const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);

        opener.open();

        EXPECT_FALSE(stdfs::exists(second_name));
        EXPECT_FALSE(stdfs::exists(never_linked));
        EXPECT_TRUE(stdfs::exists(held));
        ::close(fd);
        stdfs::remove(held);
        Connection c(file);
        EXPECT_EQ(c.scalar<std::int64_t>("SELECT x FROM t"), 7);
        EXPECT_EQ(stdfs::hard_link_count(file), 1u);
    }
}

TEST(SqliteWriterLock, OneWriterPerFileInThisAndOtherProcesses) {
    velmora::testing::TempDir dir;
    const stdfs::path file = stdfs::canonical(dir.path()) / "book.db";
    const auto writer = [&] { Connection c(file, {.exclusive_writer = true}); };
    {
        Connection first(file, {.exclusive_writer = true});
        try {
            Connection second(file, {.exclusive_writer = true});
            FAIL() << "a second writer opened the file";
        } catch (const WriterLockedError& e) {
            EXPECT_EQ(e.file(), file);
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        // Another spelling of the same file (through a link) is the same file.
        stdfs::create_directory_symlink(dir.path(), dir.path() / "link");
        EXPECT_THROW(DatabaseFile(dir.path() / "link" / "book.db", {.exclusive_writer = true}), WriterLockedError);
        EXPECT_EQ(in_child_process(file, writer), 1);
        // Readers and stores that do not ask for the lock are not refused.
        Connection reader(file, {.read_only = true});
        EXPECT_EQ(reader.user_version(), 0);
    }
    EXPECT_EQ(in_child_process(file, writer), 0);

    // A writer held by another process refuses this one until it ends.
    HoldingChild holder([&](const std::function<void()>& wait) {
        DatabaseFile held(file, {.exclusive_writer = true});
        wait();
    });
    EXPECT_THROW(writer(), WriterLockedError);
    EXPECT_TRUE(holder.release());
    EXPECT_NO_THROW(writer());
}

TEST(SqliteStatements, ValuesAreBoundAndComeBackInKind) {
    velmora::testing::TempDir dir;
    Connection c(dir.path() / "v.db");
    c.exec("CREATE TABLE v (name TEXT, i INTEGER, r REAL, t TEXT, b BLOB)");
    const std::string hostile = "x'); DROP TABLE v; --";
    const std::vector<std::uint8_t> bytes = {0, 1, 0, 255};
    const std::optional<std::string> none;
    const std::optional<double> some = 2.5;
    c.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", "max", std::numeric_limits<std::int64_t>::max(), -0.125,
              hostile, Blob(bytes));
    c.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", std::string("opt"), true, some, none, std::nullopt);

    struct Row {
        std::string name;
        std::int64_t i;
        double r;
        std::optional<std::string> t;
        std::vector<std::uint8_t> b;
    };
    std::vector<Row> rows;
    const std::size_t n = c.each_row(
        "SELECT name, i, r, t, b FROM v WHERE name <> ? ORDER BY rowid",
        [&](const SQLite::Statement& s) {
            Row row{s.getColumn(0).getString(), s.getColumn(1).getInt64(), s.getColumn(2).getDouble(),
                    std::nullopt, {}};
            if (!s.getColumn(3).isNull()) row.t = s.getColumn(3).getString();
            const auto* data = static_cast<const std::uint8_t*>(s.getColumn(4).getBlob());
            row.b.assign(data, data + s.getColumn(4).getBytes());
            rows.push_back(row);
        },
        std::string_view("nobody"));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(rows[0].i, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(rows[0].r, -0.125);
    EXPECT_EQ(rows[0].t, hostile);
    EXPECT_EQ(rows[0].b, bytes);
    EXPECT_EQ(rows[1].i, 1);
    EXPECT_EQ(rows[1].r, 2.5);
    EXPECT_EQ(rows[1].t, std::nullopt);
    EXPECT_EQ(c.scalar<std::string>("SELECT typeof(t) FROM v WHERE name = ?", "max"), "text");
    EXPECT_EQ(c.scalar<std::string>("SELECT typeof(b) FROM v WHERE name = ?", "opt"), "null");
    EXPECT_EQ(c.scalar<double>("SELECT r FROM v WHERE name = ?", "nobody"), std::nullopt);
    EXPECT_EQ(c.execute("UPDATE v SET i = i - ? WHERE name = ?", 1, "max"), 1);
}

TEST(SqliteTransactions, CommitAfterWorkRollBackAndRethrowOnFailure) {
    velmora::testing::TempDir dir;
    const DatabaseFile file(dir.path() / "t.db");
    file.write([](Connection& c) { c.exec("CREATE TABLE t (x INTEGER PRIMARY KEY)"); });

    EXPECT_EQ(file.write([](Connection& c) { return c.execute("INSERT INTO t VALUES (?)", 1); }), 1);
    EXPECT_THROW(file.write([](Connection& c) {
        c.execute("INSERT INTO t VALUES (?)", 2);
        throw std::out_of_range("caller's own failure");
    }),
                 std::out_of_range);
    // An SQLite failure in the middle: the first insert goes with it.
    EXPECT_THROW(file.write([](Connection& c) {
        c.execute("INSERT INTO t VALUES (?)", 3);
        c.execute("INSERT INTO t VALUES (?)", 1);
    }),
                 SQLite::Exception);

    // Nested: a failing inner part is undone alone when the outer one goes on.
    Connection c = file.open();
    c.immediate([&] {
        c.execute("INSERT INTO t VALUES (?)", 4);
        EXPECT_THROW(c.immediate([&] {
            c.execute("INSERT INTO t VALUES (?)", 5);
            throw std::runtime_error("inner");
        }),
                     std::runtime_error);
        c.immediate([&] { c.execute("INSERT INTO t VALUES (?)", 6); });
    });
    std::vector<std::int64_t> kept;
    c.each_row("SELECT x FROM t ORDER BY x", [&](const SQLite::Statement& s) { kept.push_back(s.getColumn(0).getInt64()); });
    EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 4, 6}));

    // The write lock is taken at the start: another connection waits its busy
    // time-out and fails instead of interleaving with this transaction.
    Connection other(file.file(), {.busy_timeout_ms = 0});
    c.immediate([&] { EXPECT_THROW(other.exec("BEGIN IMMEDIATE"), SQLite::Exception); });
}

TEST(SqliteTransactions, WritersThatKeepLosingTheLockRetryWithinTheWriteWait) {
    velmora::testing::TempDir dir;
    const stdfs::path path = dir.path() / "w.db";
    DatabaseFile(path).write([](Connection& c) { c.exec("CREATE TABLE w (writer INTEGER, n INTEGER)"); });

    // Two processes writing as fast as they can, each giving SQLite's own
    // wait 1 ms: nearly every lost lock would be refused at once without the
    // retries, and none may be.
    EXPECT_TRUE(velmora::testing::all_children_succeed(2, [&](int k) {
        const DatabaseFile file(path, {.busy_timeout_ms = 1});
        for (int i = 0; i < 300; ++i)
            file.write([&](Connection& c) { c.execute("INSERT INTO w VALUES (?, ?)", k, i); });
    }));
    {
        Connection c(path);
        EXPECT_EQ(count_rows(c, "w"), 600);
    }

    // A lock that another process never gives up: refused with SQLite's own
    // error once the write wait is over, not after the busy time-out.
    HoldingChild holder([&](const std::function<void()>& wait) {
        Connection c(path);
        c.exec("BEGIN IMMEDIATE");
        wait();
        c.exec("COMMIT");
    });
    const DatabaseFile waiting(path, {.busy_timeout_ms = 10, .write_wait_ms = 400});
    const auto insert = [&] { waiting.write([](Connection& c) { c.execute("INSERT INTO w VALUES (?, ?)", 9, 0); }); };
    const auto started = std::chrono::steady_clock::now();
    try {
        insert();
        ADD_FAILURE() << "wrote past a lock held by another process";
    } catch (const SQLite::Exception& e) {
        EXPECT_EQ(e.getErrorCode() & 0xff, SQLITE_BUSY);
        EXPECT_STREQ(e.what(), "database is locked");
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_TRUE(holder.release());
    EXPECT_NO_THROW(insert());
}

TEST(SqliteSchema, MigrationStepsRunOnceAndNewerFilesAreRefused) {
    velmora::testing::TempDir dir;
    const stdfs::path file = dir.path() / "s.db";
    std::vector<int> seen;
    const auto v1 = [&](Connection& c, int from) {
        seen.push_back(from);
        if (from < 1) c.exec("CREATE TABLE orders (id TEXT PRIMARY KEY)");
    };
    const auto v2 = [&](Connection& c, int from) {
        v1(c, from);
        if (from < 2) c.exec("ALTER TABLE orders ADD COLUMN qty REAL NOT NULL DEFAULT 0");
    };
    {
        Connection c(file);
        EXPECT_EQ(c.migrate(1, v1), 0);
        EXPECT_EQ(c.migrate(1, v1), 1);
        EXPECT_EQ(c.user_version(), 1);
    }
    {
        // A failing step leaves the file at its old version and schema.
        Connection c(file);
        EXPECT_THROW(c.migrate(2,
                               [&](Connection& cc, int from) {
                                   v2(cc, from);
                                   throw std::runtime_error("step failed");
                               }),
                     std::runtime_error);
        EXPECT_EQ(c.user_version(), 1);
        EXPECT_EQ(c.migrate(2, v2), 1);
        c.execute("INSERT INTO orders (id, qty) VALUES (?, ?)", "a", 5.0);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 1}));
    Connection c(file);
    try {
        c.migrate(1, v1);
        FAIL() << "an older program opened a newer file";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(c.file().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(count_rows(c, "orders"), 1);
}

}  // namespace
