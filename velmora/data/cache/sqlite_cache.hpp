#pragma once
// Time-limited key/value cache for market data, kept in an SQLite file so that
// answers outlive a run, with an in-memory front for repeated reads.
//
// Values are dynamic values (core::Json) and come back in kind: a list stays
// a list, a mapping a mapping (keys in order), text text, integers integers
// and reals reals (NaN included). They are shared and immutable: get() hands
// out the stored object itself, never a copy.
//
// Lifetimes: an entry set with `ttl_seconds` is fresh until that many seconds
// have passed on the process clock (core::clock()), then expired; zero or a
// negative lifetime stores an entry that is expired at once. A later set of
// the same key replaces the value and its lifetime.
//
// SQLiteCache opens one short connection per file operation (so several
// objects, threads or processes may share a file) and uses bound parameters
// only. Each object keeps the fresh entries it last read or wrote in memory
// and answers from there until they expire; another object or process that
// writes the same file is seen once the remembered entry expires or is
// evicted. Safe to use from several threads.
//
// A file that is not a readable database (another program's file, cut short,
// damaged, a folder) is moved aside under a name with the time, with a
// warning, and a fresh cache is made in its place: the cache holds nothing
// that cannot be fetched again, so damage never stops the service.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"

namespace velmora::data::cache {

/// What get() finds under a key.
struct CacheEntry {
    /// True once the entry's lifetime has passed.
    bool expired = false;
    std::shared_ptr<const core::Json> value;
};

/// The cache contract Exchdesk relies on; SQLiteCache is the standard one.
class Cache {
public:
    virtual ~Cache();
    /// The entry under `key`, or no value when nothing is stored.
    virtual std::optional<CacheEntry> get(const std::string& key) = 0;
    /// Stores `value` (never null) under `key` for `ttl_seconds`.
    virtual void set(const std::string& key, std::shared_ptr<const core::Json> value, std::int64_t ttl_seconds) = 0;

    void set(const std::string& key, core::Json value, std::int64_t ttl_seconds) {
        set(key, std::make_shared<const core::Json>(std::move(value)), ttl_seconds);
    }
};

/// The cache file cannot be created, opened, read or written.
class CacheError : public core::OSError {
public:
    using core::OSError::OSError;
};

struct SQLiteCacheOptions {
    /// How many fresh entries the in-memory front keeps (least recently used
    /// ones go first); 0 turns the front off.
    std::size_t memory_entries = 2048;
};

/// The default cache file: <cache folder>/velmora/market_data.sqlite3, the
/// cache folder being XDG_CACHE_HOME when it is an absolute path, else
/// ~/.cache. CacheError when no home folder can be found.
std::filesystem::path default_cache_file();

class SQLiteCache final : public Cache {
public:
    /// A cache in default_cache_file().
    SQLiteCache();
    /// A cache in `file`; missing folders are created (owner-only access).
    /// Entries that have already expired are removed on opening. CacheError
    /// when the file cannot be reached (a damaged file is replaced instead).
    explicit SQLiteCache(std::filesystem::path file, SQLiteCacheOptions options = {});
    ~SQLiteCache() override;
    SQLiteCache(const SQLiteCache&) = delete;
    SQLiteCache& operator=(const SQLiteCache&) = delete;

    using Cache::set;
    std::optional<CacheEntry> get(const std::string& key) override;
    void set(const std::string& key, std::shared_ptr<const core::Json> value, std::int64_t ttl_seconds) override;

    /// Removes expired entries from the file and from memory; returns how
    /// many rows the file lost.
    std::size_t purge_expired();

    const std::filesystem::path& file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::data::cache
