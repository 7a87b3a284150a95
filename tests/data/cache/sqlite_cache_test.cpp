#include "velmora/data/cache/sqlite_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/log.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::core::DateTime;
using velmora::core::Json;
using velmora::core::ManualClock;
using velmora::core::ScopedClock;
using velmora::core::env::ScopedEnv;
using velmora::data::cache::CacheError;
using velmora::data::cache::SQLiteCache;

class SQLiteCacheTest : public ::testing::Test {
protected:
    velmora::testing::TempDir dir;
    ManualClock clock{DateTime::from_fields(2024, 1, 15, 10, 0, 0, 0, 0)};
    ScopedClock scoped{clock};
    std::filesystem::path file = dir.path() / "nested" / "cache.sqlite3";
};

TEST_F(SQLiteCacheTest, ValuesComeBackInKindFromMemoryAndFromTheFile) {
    const std::vector<std::pair<std::string, Json>> cases = {
        {"records", Json::parse(R"([{"ts": 1705300000000, "price": 101.5, "volume": 200}, {"ts": 2, "price": null}])")},
        {"ordered mapping", Json::parse(R"({"zeta": 1, "alpha": {"b": [1, 2.0, "x"], "a": true}})")},
        {"text", Json("Oil & Gas Development Co.")},
        {"whole vs real", Json::array({1, 1.0, -7, 0.1})},
        {"empty list", Json::array()},
        {"empty mapping", Json::object()},
        {"empty text", Json("")},
    };
    {
        SQLiteCache writer(file);
        for (const auto& [key, value] : cases) writer.set(key, value, 60);
        for (const auto& [key, value] : cases) {
            auto entry = writer.get(key);
            ASSERT_TRUE(entry) << key;
            EXPECT_FALSE(entry->expired);
            EXPECT_EQ(entry->value->dump(), value.dump()) << key;
        }
    }
    // A new object reads the file: the values outlive the one that wrote them.
    SQLiteCache reader(file);
    for (const auto& [key, value] : cases) {
        auto entry = reader.get(key);
        ASSERT_TRUE(entry) << key;
        EXPECT_EQ(entry->value->dump(), value.dump()) << key;  // dump shows key order and 1 vs 1.0
        EXPECT_EQ(entry->value->type(), value.type()) << key;
    }
    EXPECT_FALSE(reader.get("never stored"));
}

TEST_F(SQLiteCacheTest, NotANumberSurvivesTheFile) {
    SQLiteCache(file).set("k", Json::array({std::nan(""), 1.5}), 60);
    auto entry = SQLiteCache(file).get("k");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(std::isnan(entry->value->at(0).get<double>()));
    EXPECT_EQ(entry->value->at(1), 1.5);
}

TEST_F(SQLiteCacheTest, EntriesExpireWhenTheirLifetimeHasPassed) {
    SQLiteCache cache(file);
    SQLiteCache file_only(file, {.memory_entries = 0});
    cache.set("fresh", Json("a"), 60);
    cache.set("zero", Json("b"), 0);
    cache.set("negative", Json("c"), -5);

    clock.advance(59s);
    EXPECT_FALSE(cache.get("fresh")->expired);
    EXPECT_TRUE(cache.get("zero")->expired);
    EXPECT_TRUE(cache.get("negative")->expired);

    clock.advance(1s);
    // From the memory front and from the file alike, the entry is reported
    // as expired (with its last value).
    for (SQLiteCache* c : {&cache, &file_only}) {
        auto entry = c->get("fresh");
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->expired);
        EXPECT_EQ(*entry->value, "a");
    }
}

TEST_F(SQLiteCacheTest, ALaterSetReplacesValueAndLifetime) {
    SQLiteCache cache(file);
    cache.set("k", Json("old"), 10);
    clock.advance(5s);
    cache.set("k", Json("new"), 100);
    clock.advance(50s);
    auto entry = cache.get("k");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->expired);
    EXPECT_EQ(*entry->value, "new");

    // A replacement with no lifetime is expired at once, in memory too.
    cache.set("k", Json("gone"), 0);
    EXPECT_TRUE(cache.get("k")->expired);
}

TEST_F(SQLiteCacheTest, OpeningPurgesExpiredEntries) {
    {
        SQLiteCache cache(file);
        cache.set("short", Json(1), 10);
        cache.set("long", Json(2), 1000);
    }
    clock.advance(20s);
    SQLiteCache reopened(file);
    EXPECT_FALSE(reopened.get("short"));
    EXPECT_EQ(*reopened.get("long")->value, 2);
}

TEST_F(SQLiteCacheTest, SmallMemoryFrontStillAnswersEveryKey) {
    SQLiteCache cache(file, {.memory_entries = 2});
    for (int i = 0; i < 5; ++i) cache.set("k" + std::to_string(i), Json(i), 60);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*cache.get("k" + std::to_string(i))->value, i);
}

TEST_F(SQLiteCacheTest, DefaultFileFollowsTheUserCacheFolder) {
    {
        ScopedEnv xdg("XDG_CACHE_HOME", dir.path().string());
        EXPECT_EQ(velmora::data::cache::default_cache_file(), dir.path() / "velmora" / "market_data.sqlite3");
        SQLiteCache cache;
        cache.set("k", Json(1), 60);
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "velmora" / "market_data.sqlite3"));
    }
    // A relative XDG_CACHE_HOME is ignored, as the convention says.
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    ScopedEnv home("HOME", (dir.path() / "home").string());
    EXPECT_EQ(velmora::data::cache::default_cache_file(),
              dir.path() / "home" / ".cache" / "velmora" / "market_data.sqlite3");
}

// A cache file that is not a readable database holds nothing that cannot be
// fetched again: it is moved aside under a name with the time, with a
// warning, and a fresh cache takes its place, when opening and when reading.
TEST_F(SQLiteCacheTest, ADamagedFileIsMovedAsideAndAFreshCacheMade) {
    namespace stdfs = std::filesystem;
    const auto write_text = [](const stdfs::path& f, const std::string& text) {
        stdfs::create_directories(f.parent_path());
        std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
    };
    // A real cache file of several pages, cut to `size` bytes.
    const auto truncated = [&](const stdfs::path& f, std::uintmax_t size) {
        {
            SQLiteCache full(f);
            for (int i = 0; i < 200; ++i) full.set("k" + std::to_string(i), Json(std::string(200, 'x')), 3600);
        }
        ASSERT_GT(stdfs::file_size(f), size);
        stdfs::resize_file(f, size);
    };
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"text file", [&](const stdfs::path& f) { write_text(f, std::string(2000, 'a') + " not a database"); }},
        {"cut inside the header", [&](const stdfs::path& f) { truncated(f, 60); }},
        {"cut after the first pages", [&](const stdfs::path& f) { truncated(f, 3 * 4096); }},
        {"a folder", [&](const stdfs::path& f) { stdfs::create_directories(f / "inside"); }},
    };
    const stdfs::path aside = file.string() + ".damaged-20240115T100000Z";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(file.parent_path());
        c.damage(file);
        const bool was_folder = stdfs::is_directory(file);

        velmora::core::log::LogCapture logs;
        SQLiteCache cache(file);
        cache.set("k", Json("fresh"), 60);
        EXPECT_EQ(*SQLiteCache(file).get("k")->value, "fresh");
        EXPECT_TRUE(stdfs::is_regular_file(file));
        EXPECT_EQ(stdfs::is_directory(aside), was_folder);
        EXPECT_TRUE(stdfs::exists(aside));
        const stdfs::path named = stdfs::canonical(file.parent_path()) / file.filename();
        EXPECT_TRUE(logs.contains("Cache file " + named.string() + " is not a readable database"));

        // Damage while the cache is in use: the next read finds nothing and
        // the cache goes on working.
        clock.advance(1s);
        write_text(file, std::string(5000, 'z'));
        EXPECT_FALSE(cache.get("never stored"));
        cache.set("k2", Json(2), 60);
        EXPECT_EQ(*SQLiteCache(file).get("k2")->value, 2);
        EXPECT_TRUE(stdfs::exists(file.string() + ".damaged-20240115T100001Z"));
        clock.advance(-1s);
    }
}

// Failures that do not say the file is damaged are errors, and the file is
// left alone.
TEST_F(SQLiteCacheTest, AnUnreachableFileIsACacheErrorAndIsKept) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file.parent_path() / "plain") << "a file where a folder should be";
    EXPECT_THROW(SQLiteCache(file.parent_path() / "plain" / "cache.sqlite3"), CacheError);
    EXPECT_TRUE(std::filesystem::is_regular_file(file.parent_path() / "plain"));
}

}  // namespace
