// Environment access, the process random generator, UUIDs and digests.
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/hash.hpp"
#include "velmora/core/random.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/uuid.hpp"

namespace core = velmora::core;

TEST(Env, ScopedGuardRestoresValueAndAbsence) {
    const std::string name = "VELMORA_TEST_ENV_GUARD";
    // Setting to nullopt removes the variable, so the test starts from absence.
    core::env::set(name, std::nullopt);
    {
        core::env::ScopedEnv guard(name, "a");
        EXPECT_EQ(core::env::get(name), "a");
        {
            // The inner guard removes the variable. Leaving its scope brings back "a", and leaving
            // the outer guard's scope brings back absence.
            core::env::ScopedEnv inner(name, std::nullopt);
            EXPECT_FALSE(core::env::get(name).has_value());
        }
        EXPECT_EQ(core::env::get(name), "a");
    }
    EXPECT_FALSE(core::env::get(name).has_value());
}

TEST(Env, YesNoSettingsAndBaseUrls) {
    // Only exact words are accepted, in any letter case; "on", "y", "11" and anything with spaces
    // are refused.
    for (const char* yes : {"1", "true", "TRUE", "Yes", "yes"}) EXPECT_TRUE(core::env::is_true(yes)) << yes;
    for (const char* no : {"", "0", "no", "false", "on", " yes", "yes ", "y", "11"})
        EXPECT_FALSE(core::env::is_true(no)) << no;

    const std::vector<std::pair<std::string, std::string>> urls = {
        {"http://h/api//", "http://h/api"}, {"http://h", "http://h"}, {"///", ""}, {"", ""}, {"a/b/", "a/b"}};
    for (const auto& [given, expected] : urls) EXPECT_EQ(core::text::without_trailing_slashes(given), expected) << given;
}

TEST(Random, SeededSequenceRepeatsAndStaysInRange) {
    core::random::seed(42);
    std::vector<double> first;
    for (int i = 0; i < 100; ++i) first.push_back(core::random::uniform(-0.02, 0.02));
    // Reseeding with 42 replays the same 100 draws exactly; each draw lies in the half-open range
    // [-0.02, 0.02).
    core::random::seed(42);
    for (double v : first) EXPECT_EQ(core::random::uniform(-0.02, 0.02), v);
    for (double v : first) {
        EXPECT_GE(v, -0.02);
        EXPECT_LT(v, 0.02);
    }
    std::set<std::int64_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(core::random::randint(1, 3));
    // Both bounds are included: 1000 draws from 1..3 reach all three values. Equal bounds return
    // that value, and reversed bounds are a ValueError.
    EXPECT_EQ(seen, (std::set<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(core::random::randint(5, 5), 5);
    EXPECT_THROW(core::random::randint(2, 1), core::ValueError);
}

TEST(Uuid4, VersionVariantAndForm) {
    // Lowercase hex in 8-4-4-4-12 groups, with version digit 4 and a variant digit of 8, 9, a or
    // b.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = core::uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Sha1, KnownDigests) {
    // The widely known SHA-1 digests of "" and "abc", as 40 lowercase hex digits.
    EXPECT_EQ(core::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(core::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
