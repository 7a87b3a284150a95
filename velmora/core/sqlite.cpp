#include "velmora/core/sqlite.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"

namespace velmora::core::sqlite {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kSavepoint = "velmora_nested";

// Creates the missing folders above `file`, giving each new one
// `permissions` when asked.
void make_folders(const stdfs::path& file, const std::optional<stdfs::perms>& permissions) {
    const stdfs::path folder = file.parent_path();
    std::error_code ec;
    if (folder.empty() || stdfs::is_directory(folder, ec)) return;
    std::vector<stdfs::path> missing;
    for (stdfs::path p = folder; !p.empty() && !stdfs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        stdfs::create_directory(*it, ec);
        if (ec)
            throw RuntimeError(fmt::format("cannot open database {}: cannot create folder {}: {}", file.string(),
                                           it->string(), ec.message()));
        if (permissions) stdfs::permissions(*it, *permissions, stdfs::perm_options::replace, ec);
    }
    if (!stdfs::is_directory(folder, ec))
        throw RuntimeError(
            fmt::format("cannot open database {}: {} is not a folder", file.string(), folder.string()));
}

// SQLite opens a file of 0 bytes as an empty database, so a store file that
// was emptied (truncated by a tool, a bad copy, a full disk) would start
// afresh without a word while its orders or signals are gone. Checked when a
// store opens the file, before SQLite touches it. A store file this library
// makes is never empty (create_if_missing), so a file found empty was there,
// emptied, before this open began: not one another opener is making.
void warn_if_emptied(const stdfs::path& file) {
    std::error_code ec;
    if (!stdfs::is_regular_file(file, ec)) return;
    const std::uintmax_t size = stdfs::file_size(file, ec);
    if (ec || size != 0) return;
    log::get("velmora.core.sqlite")
        ->warn("database file {} is empty (0 bytes): it opens as an empty store, and anything stored in it "
               "before is gone",
               file.string());
}

// An empty database as SQLite writes one: its first page, naming no table.
const std::string& empty_database() {
    static const std::string image = [] {
        std::string out;
        sqlite3* db = nullptr;
        if (sqlite3_open(":memory:", &db) == SQLITE_OK &&
            // A change of the header makes SQLite write the first page.
            sqlite3_exec(db, "PRAGMA user_version = 1; PRAGMA user_version = 0;", nullptr, nullptr, nullptr) ==
                SQLITE_OK) {
            sqlite3_int64 size = 0;
            if (unsigned char* data = sqlite3_serialize(db, "main", &size, 0)) {
                out.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
                sqlite3_free(data);
            }
        }
        sqlite3_close(db);
        return out;
    }();
    return image;
}

// Makes a missing store file whole: an empty database written unnamed (or
// under a temporary name) and linked into place only while the name is free
// (core::fs::create_file_atomic). So the name never shows a file of 0 bytes
// that a store of this library is making, and two openers of one new file
// both find a database. When that cannot be done (a file system without
// links or locks), SQLite makes the file as it opens it, as it always could.
// Called also when the file exists, so that the temporaries a creator killed
// part way left beside it (a second name of the store among them) go.
void create_if_missing(const stdfs::path& file, const OpenOptions& options) {
    if (!options.create_file || options.read_only || empty_database().empty()) return;
    try {
        core::fs::create_file_atomic(file, empty_database(), /*create_parents=*/false);
    } catch (const std::exception&) {
        // SQLite's own open reports what is wrong with the folder, if anything.
    }
}

// A pragma value from a fixed list, so that no caller text becomes SQL.
const std::string& checked_pragma(const std::string& value, const char* pragma,
                                  std::initializer_list<const char*> allowed) {
    for (const char* a : allowed)
        if (strcasecmp(value.c_str(), a) == 0) return value;
    throw ValueError(fmt::format("unsupported {} '{}'", pragma, value));
}

}  // namespace

WriterLockedError::WriterLockedError(stdfs::path file, const std::string& message)
    : RuntimeError(message), file_(std::move(file)) {}

stdfs::path resolve_path(const stdfs::path& file) {
    if (file.empty()) throw ValueError("SQLite database path must not be empty");
    if (file == ":memory:")
        throw ValueError("SQLite database path must name a file, not the in-memory database ':memory:'");
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(file, ec);
    if (ec)
        throw RuntimeError(fmt::format("cannot resolve database path {}: {}", file.string(), ec.message()));
    absolute = absolute.lexically_normal();
    stdfs::path resolved = stdfs::weakly_canonical(absolute, ec);
    return ec ? absolute : resolved;
}

// ---- The writer lock ----------------------------------------------------------

WriterLock::WriterLock(stdfs::path file) : file_(std::move(file)), lock_file_(file_.string() + ".lock") {
    // flock() locks belong to the open file description: a second open of the
    // lock file conflicts whether it comes from this process or another, and
    // the lock goes away with the process, so a crash never leaves it held.
    // A separate lock file keeps clear of SQLite's own POSIX locks on the
    // database, which closing any other descriptor of that file would drop.
    fd_ = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw RuntimeError(fmt::format("cannot lock database {}: cannot open {}: {}", file_.string(),
                                       lock_file_.string(), std::strerror(errno)));
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw WriterLockedError(file_, fmt::format("database {} is already open for writing by another "
                                                       "store, in this or another process; only one writer "
                                                       "may use it at a time",
                                                       file_.string()));
        throw RuntimeError(fmt::format("cannot lock database {}: {}", file_.string(), std::strerror(err)));
    }
}

WriterLock::~WriterLock() {
    // The lock file stays: deleting it while another process waits to open it
    // would let that process and the next one lock two different files.
    if (fd_ >= 0) ::close(fd_);
}

// ---- Binding ------------------------------------------------------------------

void bind_value(SQLite::Statement& statement, int index, std::nullopt_t) { statement.bind(index); }

void bind_value(SQLite::Statement& statement, int index, std::int64_t value) { statement.bind(index, value); }

void bind_value(SQLite::Statement& statement, int index, double value) { statement.bind(index, value); }

void bind_value(SQLite::Statement& statement, int index, std::string_view value) {
    // SQLiteCpp's (pointer, size) overload binds a blob: text goes through a
    // std::string, which SQLite copies.
    statement.bind(index, std::string(value));
}

void bind_value(SQLite::Statement& statement, int index, const Blob& value) {
    statement.bind(index, value.data, static_cast<int>(value.size));
}

// ---- Connection -----------------------------------------------------------------

struct Connection::Impl {
    stdfs::path file;
    std::unique_ptr<WriterLock> lock;  // released after the database closes
    std::optional<SQLite::Database> db;
    int busy_timeout_ms = kDefaultBusyTimeoutMs;
    int write_wait_ms = kDefaultWriteWaitMs;
};

Connection::Connection(const stdfs::path& file, const OpenOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->file = resolve_path(file);
    if (options.create_folder && !options.read_only) make_folders(impl_->file, options.folder_permissions);
    if (options.exclusive_writer && !options.read_only) impl_->lock = std::make_unique<WriterLock>(impl_->file);
    warn_if_emptied(impl_->file);
    create_if_missing(impl_->file, options);
    Connection opened(Resolved{}, impl_->file, options);
    impl_->db = std::move(opened.impl_->db);
    impl_->busy_timeout_ms = opened.impl_->busy_timeout_ms;
    impl_->write_wait_ms = opened.impl_->write_wait_ms;
}

Connection::Connection(Resolved, const stdfs::path& file, const OpenOptions& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    impl_->busy_timeout_ms = options.busy_timeout_ms;
    impl_->write_wait_ms = options.write_wait_ms;
    int flags = SQLite::OPEN_READONLY;
    if (!options.read_only) flags = SQLite::OPEN_READWRITE | (options.create_file ? SQLite::OPEN_CREATE : 0);
    try {
        impl_->db.emplace(file.string(), flags, options.busy_timeout_ms);
        if (!options.journal_mode.empty())
            impl_->db->exec("PRAGMA journal_mode = " +
                            checked_pragma(options.journal_mode, "journal_mode",
                                           {"WAL", "DELETE", "TRUNCATE", "PERSIST", "MEMORY"}));
        if (!options.synchronous.empty())
            impl_->db->exec("PRAGMA synchronous = " +
                            checked_pragma(options.synchronous, "synchronous", {"OFF", "NORMAL", "FULL", "EXTRA"}));
    } catch (const ValueError&) {
        throw;
    } catch (const SQLite::Exception&) {
        std::throw_with_nested(
            RuntimeError(fmt::format("cannot open database {}: {}", file.string(), current_exception_message())));
    }
}

Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

const stdfs::path& Connection::file() const { return impl_->file; }
SQLite::Database& Connection::db() { return *impl_->db; }

void Connection::exec(const std::string& sql) { db().exec(sql); }

std::int64_t Connection::last_insert_rowid() { return db().getLastInsertRowid(); }

void Connection::exec_retrying_busy(const char* sql) {
    // SQLite's own wait polls the lock at growing intervals (up to 100 ms),
    // so a connection that keeps writing can win it at every poll of another
    // for the whole busy time-out. A refused BEGIN IMMEDIATE has done nothing,
    // and a refused COMMIT leaves the transaction open, so both can be asked
    // again; each new attempt starts polling quickly again.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(impl_->write_wait_ms, 0));
    std::optional<std::minstd_rand> pauses;  // seeded on the first refusal, apart in every process
    sqlite3* handle = db().getHandle();
    bool capped = false;
    for (;;) {
        try {
            db().exec(sql);
            break;
        } catch (const SQLite::Exception& e) {
            const auto left = deadline - Clock::now();
            if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || left <= Clock::duration::zero()) {
                if (capped) sqlite3_busy_timeout(handle, impl_->busy_timeout_ms);
                throw;
            }
            if (!pauses) pauses.emplace(std::random_device{}());
            const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 50)(*pauses));
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
            // The next attempt waits no longer than the bound leaves.
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            sqlite3_busy_timeout(handle, static_cast<int>(std::min<long long>(std::max<long long>(rest, 1),
                                                                              impl_->busy_timeout_ms)));
            capped = true;
        }
    }
    if (capped) sqlite3_busy_timeout(handle, impl_->busy_timeout_ms);
}

bool Connection::begin_transaction() {
    if (sqlite3_get_autocommit(db().getHandle()) == 0) {
        db().exec(std::string("SAVEPOINT ") + kSavepoint);
        return true;
    }
    exec_retrying_busy("BEGIN IMMEDIATE");
    return false;
}

void Connection::end_transaction(bool nested) {
    if (nested)
        db().exec(std::string("RELEASE ") + kSavepoint);
    else
        exec_retrying_busy("COMMIT");
}

void Connection::abort_transaction(bool nested) noexcept {
    sqlite3* handle = db().getHandle();
    // Some errors (a full disk, an I/O error) already rolled the whole
    // transaction back; then there is nothing left to undo.
    if (sqlite3_get_autocommit(handle) != 0) return;
    if (nested) {
        const std::string sql = fmt::format("ROLLBACK TO {0}; RELEASE {0}", kSavepoint);
        sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
    } else {
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Connection::begin() { exec_retrying_busy("BEGIN IMMEDIATE"); }

void Connection::commit() { exec_retrying_busy("COMMIT"); }

void Connection::rollback() noexcept {
    if (impl_ && impl_->db) abort_transaction(/*nested=*/false);
}

bool Connection::in_transaction() { return sqlite3_get_autocommit(db().getHandle()) == 0; }

int Connection::user_version() { return scalar<int>("PRAGMA user_version").value_or(0); }

int Connection::migrate(int version, const std::function<void(Connection&, int from_version)>& step) {
    if (version < 0) throw ValueError(fmt::format("schema version must not be negative, got {}", version));
    return immediate([&] {
        const int found = user_version();
        if (found > version)
            throw RuntimeError(fmt::format("database {} has schema version {}, newer than version {} that this "
                                           "program knows; use a newer program or another file",
                                           file().string(), found, version));
        if (found < version) {
            if (step) step(*this, found);
            // A version is a number of this program, never outside text.
            exec(fmt::format("PRAGMA user_version = {}", version));
        }
        return found;
    });
}

// ---- DatabaseFile ---------------------------------------------------------------

DatabaseFile::DatabaseFile(const stdfs::path& file, OpenOptions options)
    : file_(resolve_path(file)), options_(std::move(options)) {
    if (options_.create_folder && !options_.read_only) make_folders(file_, options_.folder_permissions);
    if (options_.exclusive_writer && !options_.read_only) lock_ = std::make_unique<WriterLock>(file_);
    warn_if_emptied(file_);
}

DatabaseFile::~DatabaseFile() = default;
DatabaseFile::DatabaseFile(DatabaseFile&&) noexcept = default;
DatabaseFile& DatabaseFile::operator=(DatabaseFile&&) noexcept = default;

const stdfs::path& DatabaseFile::file() const { return file_; }

Connection DatabaseFile::open() const {
    // The folder was made when this object was built; a folder removed since
    // is made again only when the caller asked for folders to be made.
    if (options_.create_folder && !options_.read_only) make_folders(file_, options_.folder_permissions);
    create_if_missing(file_, options_);
    return Connection(Connection::Resolved{}, file_, options_);
}

}  // namespace velmora::core::sqlite
