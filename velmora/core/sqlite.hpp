#pragma once
// One small layer over SQLiteCpp for every SQLite store of the library: how a
// file is opened, how many may write it, how its schema is versioned and how
// statements and transactions are run.
//
//   core::sqlite::Connection db("state/orders.db", {.create_folder = true, .exclusive_writer = true});
//   db.migrate(1, [](core::sqlite::Connection& c, int from) {
//       if (from < 1) c.exec("CREATE TABLE orders (id TEXT PRIMARY KEY, qty REAL NOT NULL)");
//   });
//   db.immediate([&] { db.execute("INSERT INTO orders (id, qty) VALUES (?, ?)", id, qty); });
//   db.each_row("SELECT id, qty FROM orders WHERE qty > ?", [](const SQLite::Statement& row) {
//       use(row.getColumn(0).getString(), row.getColumn(1).getDouble());
//   }, 0.0);
//
// Or, for a store that keeps nothing open between calls:
//
//   core::sqlite::DatabaseFile file("orders.db");      // path made absolute now
//   file.write([&](core::sqlite::Connection& c) { c.execute("DELETE FROM orders WHERE id = ?", id); });
//
// Guarantees:
//   * The path is made absolute once, when opened (a DatabaseFile: when
//     built), so a later change of the working folder never opens another
//     file. The in-memory name and the empty path are refused (ValueError):
//     a store that keeps nothing on disk needs no file.
//   * A file that exists with 0 bytes, which SQLite would open as an empty
//     database, is named in a warning (logger "velmora.core.sqlite") when a
//     Connection or a DatabaseFile is built on it.
//   * Every connection waits up to `busy_timeout_ms` for another
//     connection's lock before failing with SQLITE_BUSY.
//   * An immediate transaction whose write lock (or commit) is refused
//     because other connections keep winning the lock is asked again, after
//     a short random pause, until `write_wait_ms` have passed since it was
//     first asked; only then does SQLITE_BUSY reach the caller.
//   * Values reach SQL only as bound parameters (execute, statement,
//     each_row, scalar); exec() is for fixed statements without values.
//   * immediate() takes the write lock first (BEGIN IMMEDIATE), commits after
//     the work, and on any exception rolls back and rethrows it unchanged.
//   * exclusive_writer: one writer per file. An advisory lock on
//     "<file>.lock" is taken when opening and held until the connection (or
//     DatabaseFile) is destroyed; a second writer, in this or another
//     process, gets WriterLockedError naming the file. The lock file is left
//     in place after use: removing it could let two writers lock two
//     different files of the same name.
//
// Errors: opening failures are core::RuntimeError naming the file, with the
// SQLite error nested; statement failures are SQLite::Exception, unchanged, so
// that each store words its own message.
//
// A Connection is used by one thread at a time (callers lock). A DatabaseFile
// may be shared by threads: each operation opens its own connection.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "velmora/core/errors.hpp"

namespace velmora::core::sqlite {

/// The busy time-out of every store unless it asks for another.
inline constexpr int kDefaultBusyTimeoutMs = 5000;
/// How long, in all, an immediate transaction keeps asking for a write lock
/// that other connections keep winning.
inline constexpr int kDefaultWriteWaitMs = 30000;

struct OpenOptions {
    /// Create the file when it is missing.
    bool create_file = true;
    /// Create missing parent folders; off, a missing folder fails the open.
    bool create_folder = false;
    /// Permissions given to folders this open creates (e.g. owner-only for a
    /// cache); none keeps the process's default.
    std::optional<std::filesystem::perms> folder_permissions;
    /// Open for reading only (implies create_file = false).
    bool read_only = false;
    /// How long a statement waits for another connection's lock.
    int busy_timeout_ms = kDefaultBusyTimeoutMs;
    /// How long, counted from the first attempt, BEGIN IMMEDIATE and COMMIT
    /// are tried again while SQLite answers SQLITE_BUSY (each attempt waits
    /// up to busy_timeout_ms, but never past this bound; a bound below the
    /// busy time-out leaves one attempt). The pauses between attempts are
    /// random, from 1 to 50 ms, so that waiting writers do not keep meeting.
    int write_wait_ms = kDefaultWriteWaitMs;
    /// Take the one-writer lock of the file at open (see above).
    bool exclusive_writer = false;
    /// PRAGMA journal_mode to set at open ("WAL", "DELETE", "TRUNCATE",
    /// "PERSIST", "MEMORY"); empty leaves the file's own.
    std::string journal_mode;
    /// PRAGMA synchronous for the connection ("OFF", "NORMAL", "FULL",
    /// "EXTRA"); empty leaves SQLite's default (FULL).
    std::string synchronous;
};

/// A second writer asked for a file whose writer lock is held.
class WriterLockedError : public core::RuntimeError {
public:
    WriterLockedError(std::filesystem::path file, const std::string& message);
    /// The database file (absolute) that is in use.
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

/// `file` made absolute and lexically normal, symbolic links of its existing
/// part resolved (so two spellings of one file share one writer lock). A
/// ValueError for the empty path and the in-memory name ":memory:".
std::filesystem::path resolve_path(const std::filesystem::path& file);

/// The exclusive writer lock of a database file, held while the object
/// lives. Throws WriterLockedError when another holder (any process, or
/// another object of this one) has it, core::RuntimeError when the lock file
/// cannot be made. `file` is used as given: pass a resolved path.
class WriterLock {
public:
    explicit WriterLock(std::filesystem::path file);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    const std::filesystem::path& file() const { return file_; }
    const std::filesystem::path& lock_file() const { return lock_file_; }

private:
    std::filesystem::path file_;
    std::filesystem::path lock_file_;
    int fd_ = -1;
};

// ---- Binding values ----------------------------------------------------------

/// A BLOB parameter (a span of bytes is bound as a blob, text as text).
struct Blob {
    const void* data = nullptr;
    std::size_t size = 0;
    Blob() = default;
    Blob(const void* d, std::size_t n) : data(d), size(n) {}
    /// Any contiguous range of bytes (std::vector<std::uint8_t>, a span...).
    template <class R>
        requires requires(const R& r) {
            { r.data() } -> std::convertible_to<const void*>;
            r.size();
            requires sizeof(*r.data()) == 1;
            requires !std::is_convertible_v<const R&, std::string_view>;
        }
    Blob(const R& bytes) : data(bytes.data()), size(bytes.size()) {}
};

/// Binds one value to parameter `index` (1-based). Integers and bool bind as
/// INTEGER, floating point as REAL, text (std::string, string_view, C text)
/// as TEXT, Blob as BLOB, std::nullopt and an empty std::optional as NULL.
void bind_value(SQLite::Statement& statement, int index, std::nullopt_t);
void bind_value(SQLite::Statement& statement, int index, std::int64_t value);
void bind_value(SQLite::Statement& statement, int index, double value);
void bind_value(SQLite::Statement& statement, int index, std::string_view value);
void bind_value(SQLite::Statement& statement, int index, const Blob& value);

template <class T>
void bind_value(SQLite::Statement& statement, int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        bind_value(statement, index, static_cast<std::int64_t>(value ? 1 : 0));
    } else if constexpr (std::is_integral_v<V>) {
        bind_value(statement, index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
        bind_value(statement, index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        bind_value(statement, index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const V&, Blob>) {
        bind_value(statement, index, Blob(value));
    } else if constexpr (requires { value.has_value(); *value; }) {
        if (value.has_value())
            bind_value(statement, index, *value);
        else
            bind_value(statement, index, std::nullopt);
    } else {
        static_assert(sizeof(V) == 0, "no SQLite binding for this type");
    }
}

/// Binds `values` to parameters 1, 2, ... in order.
template <class... Args>
void bind_all(SQLite::Statement& statement, const Args&... values) {
    int index = 0;
    (bind_value(statement, ++index, values), ...);
}

// ---- Connections -------------------------------------------------------------

class Connection {
public:
    /// Opens (or creates, as `options` say) the database at `file`. Throws
    /// core::ValueError for the in-memory name, WriterLockedError when an
    /// exclusive writer is asked for and another holds the file,
    /// core::RuntimeError naming the file when it cannot be opened.
    explicit Connection(const std::filesystem::path& file, const OpenOptions& options = {});
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    /// The absolute path of the database file.
    const std::filesystem::path& file() const;
    /// The SQLiteCpp connection, for what this class does not wrap.
    SQLite::Database& db();

    /// Runs fixed SQL (one or more statements) that takes no values.
    void exec(const std::string& sql);

    /// A prepared statement with `values` bound to its parameters in order.
    template <class... Args>
    SQLite::Statement statement(const std::string& sql, const Args&... values) {
        SQLite::Statement st(db(), sql);
        bind_all(st, values...);
        return st;
    }

    /// Runs one writing statement with bound values; returns the number of
    /// rows it changed.
    template <class... Args>
    int execute(const std::string& sql, const Args&... values) {
        SQLite::Statement st = statement(sql, values...);
        return st.exec();
    }

    /// Runs a query with bound values and calls `row(const SQLite::Statement&)`
    /// for each row; returns how many rows there were.
    template <class RowFn, class... Args>
    std::size_t each_row(const std::string& sql, RowFn&& row, const Args&... values) {
        SQLite::Statement st = statement(sql, values...);
        std::size_t n = 0;
        while (st.executeStep()) {
            row(static_cast<const SQLite::Statement&>(st));
            ++n;
        }
        return n;
    }

    /// The first column of the first row, or none when there is no row or
    /// the value is NULL. T is std::int64_t, int, double or std::string.
    template <class T, class... Args>
    std::optional<T> scalar(const std::string& sql, const Args&... values) {
        SQLite::Statement st = statement(sql, values...);
        if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
        return column_as<T>(st, 0);
    }

    /// The row id of the last successful INSERT on this connection.
    std::int64_t last_insert_rowid();

    /// Runs `work()` in one immediate transaction (the write lock taken
    /// first, so a read-modify-write cannot interleave with another writer)
    /// and commits; returns what `work` returns. Taking the lock and
    /// committing are retried as OpenOptions::write_wait_ms says; `work`
    /// itself runs once. On any exception, the transaction is rolled back and
    /// the exception rethrown unchanged.
    /// Called inside another transaction, it runs as a savepoint of it.
    template <class F>
    auto immediate(F&& work) -> decltype(work()) {
        using Result = decltype(work());
        const bool nested = begin_transaction();
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                end_transaction(nested);
            } else if constexpr (std::is_reference_v<Result>) {
                Result result = work();
                end_transaction(nested);
                return static_cast<Result>(result);
            } else {
                Result result = work();
                end_transaction(nested);
                return result;
            }
        } catch (...) {
            abort_transaction(nested);
            throw;
        }
    }

    /// A transaction held open across calls, for writes that commit once:
    /// begin() takes the write lock (BEGIN IMMEDIATE, retried as in
    /// immediate()); immediate() inside it
    /// runs as a savepoint; commit() ends it; rollback() undoes it and does
    /// nothing when no transaction is open (some errors, a full disk or an
    /// I/O error, already rolled it back).
    void begin();
    void commit();
    void rollback() noexcept;
    /// Whether a transaction is open on this connection.
    bool in_transaction();

    /// PRAGMA user_version: the schema version stored in the file (0 for a
    /// new file).
    int user_version();
    /// Brings the schema to `version`: in one immediate transaction, when the
    /// stored version is below it, calls `step(connection, stored_version)`
    /// and stores `version`. The step brings any older version (0: new or
    /// unversioned file) up to date. A file of a newer version is refused
    /// with core::RuntimeError naming the file. Returns the version found.
    int migrate(int version, const std::function<void(Connection&, int from_version)>& step);

private:
    template <class T>
    static T column_as(SQLite::Statement& st, int index) {
        const SQLite::Column c = st.getColumn(index);
        if constexpr (std::is_same_v<T, std::int64_t>) return c.getInt64();
        else if constexpr (std::is_same_v<T, int>) return c.getInt();
        else if constexpr (std::is_same_v<T, double>) return c.getDouble();
        else if constexpr (std::is_same_v<T, std::string>) return c.getString();
        else static_assert(sizeof(T) == 0, "scalar reads std::int64_t, int, double or std::string");
    }

    friend class DatabaseFile;
    struct Resolved {};
    // Opens an already resolved path without taking the writer lock.
    Connection(Resolved, const std::filesystem::path& file, const OpenOptions& options);

    bool begin_transaction();             // true when nested (a savepoint)
    void end_transaction(bool nested);    // commit or release
    void abort_transaction(bool nested) noexcept;
    // Runs BEGIN IMMEDIATE or COMMIT, retried while the lock is refused.
    void exec_retrying_busy(const char* sql);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A database file that a store opens once per operation ("keep nothing open
/// between calls"): the path is resolved and the folder made (as asked) when
/// this is built, and, with exclusive_writer, the writer lock is held for this
/// object's lifetime. Safe to share between threads.
class DatabaseFile {
public:
    explicit DatabaseFile(const std::filesystem::path& file, OpenOptions options = {});
    ~DatabaseFile();
    DatabaseFile(DatabaseFile&&) noexcept;
    DatabaseFile& operator=(DatabaseFile&&) noexcept;

    /// The absolute path of the database file.
    const std::filesystem::path& file() const;

    /// A new connection to the file.
    Connection open() const;

    /// Opens a connection, runs `work(connection)`, closes the connection
    /// (also when `work` throws) and returns what `work` returns.
    template <class F>
    auto with_connection(F&& work) const {
        Connection c = open();
        return work(c);
    }

    /// with_connection with `work` inside one immediate transaction: commits
    /// after the work, rolls back and rethrows on failure.
    template <class F>
    auto write(F&& work) const {
        Connection c = open();
        return c.immediate([&] { return work(c); });
    }

private:
    std::filesystem::path file_;
    OpenOptions options_;
    std::unique_ptr<WriterLock> lock_;
};

}  // namespace velmora::core::sqlite
