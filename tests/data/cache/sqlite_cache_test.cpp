#include "velmora/data/cache/sqlite_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/env.hpp"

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

TEST_F(SQLiteCacheTest, AFileThatIsNotACacheIsACacheError) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "this is not a database, just text that is long enough to have a header page";
    EXPECT_THROW(SQLiteCache{file}, CacheError);
}

}  // namespace
