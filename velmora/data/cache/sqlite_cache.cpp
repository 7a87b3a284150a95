#include "velmora/data/cache/sqlite_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "velmora/core/datetime.hpp"
#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/core/text.hpp"

namespace velmora::data::cache {

Cache::~Cache() = default;

namespace {

namespace stdfs = std::filesystem;

constexpr int kSchemaVersion = 1;
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS cache_entries ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " value BLOB NOT NULL,"
    " stored_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL)";

std::int64_t now_micros() { return core::clock().now().utc_micros(); }

std::shared_ptr<spdlog::logger> logger() { return core::log::get("velmora.data.cache.sqlite_cache"); }

// The SQLite error inside `e` (itself or nested in it), or none.
const SQLite::Exception* sqlite_error(const std::exception& e) {
    if (const auto* direct = dynamic_cast<const SQLite::Exception*>(&e)) return direct;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return sqlite_error(inner);
    } catch (...) {
    }
    return nullptr;
}

// Whether the failure of an operation on `file` says that the file is not a
// readable database (rather than busy, unreachable or not permitted).
bool is_damaged(const stdfs::path& file, const std::exception& e) {
    std::error_code ec;
    const stdfs::file_status st = stdfs::status(file, ec);
    if (!ec && stdfs::exists(st) && !stdfs::is_regular_file(st)) return true;  // a folder, a device...
    const SQLite::Exception* sqlite = sqlite_error(e);
    if (!sqlite) return false;
    const int code = sqlite->getErrorCode() & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// now + ttl seconds. Lifetimes beyond a thousand years are cut to that, so
// the sum cannot overflow.
std::int64_t expiry_after(std::int64_t now, std::int64_t ttl_seconds) {
    constexpr std::int64_t kLimit = 1000LL * 366 * 24 * 3600;
    return now + std::clamp(ttl_seconds, -kLimit, kLimit) * 1'000'000;
}

std::optional<stdfs::path> home_folder() {
    if (auto home = config::home(); home && !home->empty()) return stdfs::path(*home);
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return stdfs::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

stdfs::path default_cache_file() {
    stdfs::path base;
    if (auto xdg = config::cache_home(); xdg && stdfs::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (auto home = home_folder()) {
        base = *home / ".cache";
    } else {
        throw CacheError("cannot find a cache folder: neither XDG_CACHE_HOME nor a home folder is set");
    }
    return base / "velmora" / "market_data.sqlite3";
}

struct SQLiteCache::Impl {
    stdfs::path file;
    SQLiteCacheOptions options;

    struct Remembered {
        std::string key;
        std::shared_ptr<const core::Json> value;
        std::int64_t expires_at;
    };
    std::mutex mutex;
    std::list<Remembered> lru;  // most recently used first
    std::unordered_map<std::string, std::list<Remembered>::iterator> index;

    std::optional<core::sqlite::DatabaseFile> database;
    std::mutex repair_mutex;
    std::atomic<std::uint64_t> repairs{0};  // damaged files moved aside by this object

    // Opens a short connection, runs `work(connection)` and closes it. A file
    // that turns out not to be a readable database (not a database at all,
    // cut short, damaged, a folder) is moved aside and the work runs once
    // more on a fresh file: the cache holds nothing that cannot be fetched
    // again. Other failures (busy, no access) are CacheError.
    template <class F>
    auto with_database(const char* what, F&& work) {
        const std::uint64_t seen = repairs.load();
        try {
            return run(work);
        } catch (const std::exception& e) {
            if (!is_damaged(file, e)) rethrow_as_cache_error(what);
            std::scoped_lock lock(repair_mutex);
            // Another thread may have replaced the file since this one failed.
            if (repairs.load() == seen) {
                move_aside(core::text::error_text(e));
                ++repairs;
            }
        }
        try {
            return run(work);
        } catch (const std::exception&) {
            rethrow_as_cache_error(what);
        }
    }

    template <class F>
    auto run(F& work) {
        core::sqlite::Connection c = database->open();
        c.exec(kSchema);  // also after another process moved a damaged file aside
        return work(c);
    }

    [[noreturn]] void rethrow_as_cache_error(const char* what) const {
        std::throw_with_nested(CacheError(
            fmt::format("cache {}: cannot {}: {}", file.string(), what, core::current_exception_message())));
    }

    // Moves the damaged file, and the journal files SQLite keeps beside it
    // (a stale journal must never be played into the fresh file), to a name
    // with the time.
    void move_aside(const std::string& reason) {
        std::optional<stdfs::path> moved;
        try {
            moved = core::fs::move_aside(file);
        } catch (const core::OSError& e) {
            throw CacheError(fmt::format("cache {}: is not a readable database ({}) and cannot be moved aside: {}",
                                         file.string(), reason, core::text::error_text(e)));
        }
        if (!moved) return;  // gone meanwhile: nothing to set aside
        const stdfs::path& aside = *moved;
        std::error_code ec;
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            const stdfs::path companion = file.string() + suffix;
            if (stdfs::exists(stdfs::symlink_status(companion, ec)))
                stdfs::rename(companion, aside.string() + suffix, ec);
        }
        logger()->warn("Cache file {} is not a readable database ({}); moved it to {} and started a fresh cache",
                       file.string(), reason, aside.string());
    }

    // ---- The in-memory front (callers hold no lock) ----

    std::optional<CacheEntry> recall(const std::string& key, std::int64_t now) {
        std::scoped_lock lock(mutex);
        auto it = index.find(key);
        if (it == index.end()) return std::nullopt;
        if (now >= it->second->expires_at) {
            lru.erase(it->second);
            index.erase(it);
            return std::nullopt;
        }
        lru.splice(lru.begin(), lru, it->second);
        return CacheEntry{false, it->second->value};
    }

    void remember(const std::string& key, std::shared_ptr<const core::Json> value, std::int64_t expires_at,
                  std::int64_t now) {
        std::scoped_lock lock(mutex);
        auto it = index.find(key);
        if (it != index.end()) {
            lru.erase(it->second);
            index.erase(it);
        }
        if (options.memory_entries == 0 || now >= expires_at) return;
        lru.push_front({key, std::move(value), expires_at});
        index.emplace(key, lru.begin());
        while (lru.size() > options.memory_entries) {
            index.erase(lru.back().key);
            lru.pop_back();
        }
    }
};

SQLiteCache::SQLiteCache() : SQLiteCache(default_cache_file()) {}

SQLiteCache::SQLiteCache(stdfs::path file, SQLiteCacheOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    try {
        impl_->database.emplace(file, core::sqlite::OpenOptions{.create_folder = true,
                                                               .folder_permissions = stdfs::perms::owner_all});
    } catch (const core::Error&) {
        impl_->file = std::move(file);
        impl_->rethrow_as_cache_error("open");
    }
    impl_->file = impl_->database->file();
    impl_->with_database("open", [](core::sqlite::Connection& c) {
        return c.migrate(kSchemaVersion, [](core::sqlite::Connection& cc, int) { cc.exec(kSchema); });
    });
    purge_expired();
}

SQLiteCache::~SQLiteCache() = default;

const stdfs::path& SQLiteCache::file() const { return impl_->file; }

std::optional<CacheEntry> SQLiteCache::get(const std::string& key) {
    const std::int64_t now = now_micros();
    if (auto hit = impl_->recall(key, now)) return hit;

    struct Row {
        std::vector<std::uint8_t> blob;
        std::int64_t expires_at;
    };
    std::optional<Row> row = impl_->with_database("read", [&](core::sqlite::Connection& c) {
        std::optional<Row> r;
        c.each_row(
            "SELECT value, expires_at FROM cache_entries WHERE key = ?",
            [&](const SQLite::Statement& q) {
                const SQLite::Column value = q.getColumn(0);
                const auto* data = static_cast<const std::uint8_t*>(value.getBlob());
                r = Row{std::vector<std::uint8_t>(data, data + value.getBytes()), q.getColumn(1).getInt64()};
            },
            key);
        return r;
    });
    if (!row) return std::nullopt;

    std::shared_ptr<const core::Json> value;
    try {
        value = std::make_shared<const core::Json>(core::Json::from_cbor(row->blob));
    } catch (const core::Json::exception& e) {
        // A damaged entry is as good as none: the caller fetches afresh and
        // the next set replaces it.
        core::log::get("velmora.data.cache.sqlite_cache")
            ->warn("Ignoring unreadable cache entry {} in {}: {}", key, impl_->file.string(),
                   core::text::error_text(e));
        return std::nullopt;
    }
    const bool expired = now >= row->expires_at;
    if (!expired) impl_->remember(key, value, row->expires_at, now);
    return CacheEntry{expired, std::move(value)};
}

void SQLiteCache::set(const std::string& key, std::shared_ptr<const core::Json> value, std::int64_t ttl_seconds) {
    if (!value) throw core::ValueError("cannot cache no value under " + key);
    const std::int64_t now = now_micros();
    const std::int64_t expires_at = expiry_after(now, ttl_seconds);
    const std::vector<std::uint8_t> blob = core::Json::to_cbor(*value);
    impl_->with_database("write", [&](core::sqlite::Connection& c) {
        return c.execute(
            "INSERT OR REPLACE INTO cache_entries (key, value, stored_at, expires_at) VALUES (?, ?, ?, ?)", key,
            core::sqlite::Blob(blob), now, expires_at);
    });
    impl_->remember(key, std::move(value), expires_at, now);
}

std::size_t SQLiteCache::purge_expired() {
    const std::int64_t now = now_micros();
    {
        std::scoped_lock lock(impl_->mutex);
        for (auto it = impl_->lru.begin(); it != impl_->lru.end();) {
            if (now >= it->expires_at) {
                impl_->index.erase(it->key);
                it = impl_->lru.erase(it);
            } else {
                ++it;
            }
        }
    }
    return impl_->with_database("purge expired entries", [&](core::sqlite::Connection& c) {
        return static_cast<std::size_t>(c.execute("DELETE FROM cache_entries WHERE expires_at <= ?", now));
    });
}

}  // namespace velmora::data::cache
