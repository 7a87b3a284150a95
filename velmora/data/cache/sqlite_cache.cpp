#include "velmora/data/cache/sqlite_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "velmora/core/datetime.hpp"
#include "velmora/config.hpp"
#include "velmora/core/log.hpp"

namespace velmora::data::cache {

Cache::~Cache() = default;

namespace {

namespace stdfs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS cache_entries ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " value BLOB NOT NULL,"
    " stored_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL)";

std::int64_t now_micros() { return core::clock().now().utc_micros(); }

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

    template <class F>
    auto with_database(const char* what, F&& work) {
        try {
            SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
            db.exec(kSchema);
            return work(db);
        } catch (const SQLite::Exception&) {
            std::throw_with_nested(CacheError(fmt::format("cache {}: cannot {}: {}", file.string(), what,
                                                          current_message())));
        }
    }

    static std::string current_message() {
        try {
            throw;
        } catch (const std::exception& e) {
            return e.what();
        }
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
    impl_->file = std::move(file);
    impl_->options = options;
    const stdfs::path folder = impl_->file.parent_path();
    if (!folder.empty() && !stdfs::exists(folder)) {
        std::error_code ec;
        stdfs::create_directories(folder, ec);
        if (ec)
            throw CacheError(
                fmt::format("cache {}: cannot create its folder: {}", impl_->file.string(), ec.message()));
        stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
    }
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
    std::optional<Row> row = impl_->with_database("read", [&](SQLite::Database& db) -> std::optional<Row> {
        SQLite::Statement query(db, "SELECT value, expires_at FROM cache_entries WHERE key = ?");
        query.bind(1, key);
        if (!query.executeStep()) return std::nullopt;
        const SQLite::Column value = query.getColumn(0);
        const auto* data = static_cast<const std::uint8_t*>(value.getBlob());
        Row r{std::vector<std::uint8_t>(data, data + value.getBytes()), query.getColumn(1).getInt64()};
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
            ->warn("Ignoring unreadable cache entry {} in {}: {}", key, impl_->file.string(), e.what());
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
    impl_->with_database("write", [&](SQLite::Database& db) {
        SQLite::Statement insert(
            db, "INSERT OR REPLACE INTO cache_entries (key, value, stored_at, expires_at) VALUES (?, ?, ?, ?)");
        insert.bind(1, key);
        insert.bind(2, blob.data(), static_cast<int>(blob.size()));
        insert.bind(3, static_cast<std::int64_t>(now));
        insert.bind(4, static_cast<std::int64_t>(expires_at));
        insert.exec();
        return 0;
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
    return impl_->with_database("purge expired entries", [&](SQLite::Database& db) {
        SQLite::Statement purge(db, "DELETE FROM cache_entries WHERE expires_at <= ?");
        purge.bind(1, static_cast<std::int64_t>(now));
        return static_cast<std::size_t>(purge.exec());
    });
}

}  // namespace velmora::data::cache
