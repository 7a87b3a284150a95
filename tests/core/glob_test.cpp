/*
 * Tests two things: fnmatch_name, which matches one name against a pattern, and glob, which
 * expands a pattern over a tree rooted at the working directory. GlobTest gives each test a fresh
 * temporary folder and makes it the current directory, so relative patterns and results stay
 * inside it. The table test builds one fixed tree and compares each pattern's results without
 * regard to order. The other tests check listing order, absolute patterns and symbolic links.
 * glob_unique wraps glob and checks that no path comes back twice.
 */
#include "velmora/core/glob.hpp"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using velmora::core::fs::fnmatch_name;
using velmora::core::fs::glob;
using ::testing::UnorderedElementsAreArray;

// Each test works in a fresh folder that is also the working directory.
class GlobTest : public ::testing::Test {
protected:
    // Only the file's existence matters to glob, so the content is a single placeholder byte.
    static void file(const stdfs::path& p) { velmora::core::fs::write_file_atomic(p, "x"); }
    static void folder(const stdfs::path& p) { stdfs::create_directories(p); }

    // A path must never come back twice, whatever the route to it.
    static std::vector<std::string> glob_unique(const std::string& pattern) {
        // A set collapses repeats, so its size equals the vector's only when every path is
        // distinct; for example {"a", "a"} gives 1 against 2. EXPECT rather than ASSERT keeps the
        // list returned for the caller's own check.
        std::vector<std::string> found = glob(pattern);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size()) << pattern;
        return found;
    }

    // Members are built in declaration order, so tmp_ exists before cwd_ reads its path. They are
    // destroyed in reverse, so the working directory is restored before the folder goes.
    velmora::testing::TempDir tmp_;
    velmora::testing::ScopedCwd cwd_{tmp_.path()};
};

struct NameCase {
    const char* pattern;
    const char* name;
    bool matches;
};

class FnmatchNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FnmatchNameTest, MatchesOneName) {
    const NameCase& c = GetParam();
    EXPECT_EQ(fnmatch_name(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

// The less obvious rules here: "?" takes a whole UTF-8 character and also a lone undecodable byte.
// A reversed range matches nothing. "]" first in a class and "-" last are literal. Only "!"
// negates, not "^". An unclosed "[" is literal. Case counts. A leading dot is ordinary for a
// single name.
INSTANTIATE_TEST_SUITE_P(Cases, FnmatchNameTest,
                         ::testing::Values(NameCase{"*", "", true}, NameCase{"*.csv", "a.csv", true},
                                           NameCase{"*.csv", "a.csv.bak", false}, NameCase{"a*b*c", "abbbc", true},
                                           NameCase{"a*b*c", "abcb", false}, NameCase{"a**b", "axyb", true},
                                           NameCase{"?", "", false}, NameCase{"?", "ab", false},
                                           NameCase{"?.txt", "\xc3\xa9.txt", true},  // one UTF-8 character
                                           NameCase{"?", "\xff", true},             // one undecodable byte
                                           NameCase{"[abc]", "b", true}, NameCase{"[abc]", "d", false},
                                           NameCase{"[a-c]x", "bx", true}, NameCase{"[!a-c]", "b", false},
                                           NameCase{"[!a-c]", "d", true}, NameCase{"[z-a]", "m", false},
                                           NameCase{"[]]", "]", true}, NameCase{"[!]]", "]", false},
                                           NameCase{"[a-]", "-", true}, NameCase{"[^a]", "^", true},
                                           NameCase{"[ab", "[ab", true}, NameCase{"A.csv", "a.csv", false},
                                           NameCase{"*.tmp", ".x.tmp", true}));

// One tree, many patterns: the expected matches regardless of listing order.
struct GlobCase {
    const char* pattern;
    // Compared without regard to order, because listing order is not fixed.
    std::vector<std::string> expected;
};

// Joins the fresh-folder fixture with one parameter row per instantiated case.
class GlobTableTest : public GlobTest, public ::testing::WithParamInterface<GlobCase> {};

TEST_P(GlobTableTest, MatchesExpectedPaths) {
    for (const char* f : {"a.csv", "b.tmp", ".h.tmp", "logs/x.csv", "logs/sub/deep/y.csv", "logs/.h/z.csv",
                          "data/a.csv", "data/c.json", "data/sub/b.csv", "pc/__pycache__/m.pyc",
                          "pc/__pycache__/inner/n.pyc"})
        file(f);
    // A folder whose name fits "*.tmp", so wildcards are shown to match folders as well as files.
    folder("dir.tmp");
    const GlobCase& c = GetParam();
    EXPECT_THAT(glob_unique(c.pattern), UnorderedElementsAreArray(c.expected)) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobTableTest,
    ::testing::Values(
        GlobCase{"*.csv", {"a.csv"}}, GlobCase{"*.tmp", {"b.tmp", "dir.tmp"}}, GlobCase{".*.tmp", {".h.tmp"}},
        GlobCase{"**/*.tmp", {"b.tmp", "dir.tmp"}},
        GlobCase{"logs/**/*.csv", {"logs/x.csv", "logs/sub/deep/y.csv"}},
        GlobCase{"**/**/*.csv", {"a.csv", "logs/x.csv", "logs/sub/deep/y.csv", "data/a.csv", "data/sub/b.csv"}},
        GlobCase{"logs/**", {"logs", "logs/x.csv", "logs/sub", "logs/sub/deep", "logs/sub/deep/y.csv"}},
        GlobCase{"logs/**/", {"logs/", "logs/sub/", "logs/sub/deep/"}},
        GlobCase{"logs/*/deep", {"logs/sub/deep"}}, GlobCase{"logs/.h/*", {"logs/.h/z.csv"}},
        GlobCase{"lo**", {"logs"}}, GlobCase{"data/*.csv", {"data/a.csv"}},
        GlobCase{"data/[a-c].*", {"data/a.csv", "data/c.json"}}, GlobCase{"data/[!a].csv", {}},
        GlobCase{"*/", {"logs/", "data/", "pc/", "dir.tmp/"}},
        GlobCase{"**/__pycache__/**",
                 {"pc/__pycache__", "pc/__pycache__/m.pyc", "pc/__pycache__/inner", "pc/__pycache__/inner/n.pyc"}},
        GlobCase{"**",
                 {"a.csv", "b.tmp", "dir.tmp", "logs", "logs/x.csv", "logs/sub", "logs/sub/deep",
                  "logs/sub/deep/y.csv", "data", "data/a.csv", "data/c.json", "data/sub", "data/sub/b.csv", "pc",
                  "pc/__pycache__", "pc/__pycache__/m.pyc", "pc/__pycache__/inner", "pc/__pycache__/inner/n.pyc"}},
        GlobCase{"a.csv", {"a.csv"}}, GlobCase{"logs/.h", {"logs/.h"}}, GlobCase{"missing.csv", {}},
        GlobCase{"missing/*.csv", {}}, GlobCase{"missing/**", {}}, GlobCase{"a.csv/*", {}}, GlobCase{"", {}}));

// The expected order is read straight from readdir, skipping "." entries. The exact comparison at
// the end then requires glob to return names in that same order rather than sorted.
TEST_F(GlobTest, KeepsTheOrderInWhichTheFolderIsListed) {
    for (const char* f : {"m.csv", "b.csv", "z.csv", "a.csv", "q.csv", "c.csv"}) file(f);
    std::vector<std::string> listed;
    DIR* dir = ::opendir(".");
    // ASSERT stops the test here, so readdir is never called on a null handle.
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') listed.emplace_back(e->d_name);
    ::closedir(dir);
    EXPECT_EQ(glob("*.csv"), listed);
}

TEST_F(GlobTest, AbsolutePatternGivesAbsolutePaths) {
    file("logs/x.csv");
    const std::string base = tmp_.path().string();
    // The base is tmp_.path() as given, so results keep the pattern's own spelling of the prefix.
    EXPECT_EQ(glob(base + "/logs/*.csv"), std::vector<std::string>{base + "/logs/x.csv"});
    EXPECT_EQ(glob(base + "/logs/x.csv"), std::vector<std::string>{base + "/logs/x.csv"});
}

TEST_F(GlobTest, DanglingLinkExistsForALiteralPattern) {
    // The link's target does not exist. glob must still report the link itself, both for an exact
    // name and when a wildcard lists it.
    stdfs::create_symlink("nowhere", "dangling.tmp");
    EXPECT_EQ(glob("dangling.tmp"), std::vector<std::string>{"dangling.tmp"});
    EXPECT_EQ(glob("*.tmp"), std::vector<std::string>{"dangling.tmp"});
}

TEST_F(GlobTest, LinkCycleEnds) {
    file("a/f.tmp");
    file("g.tmp");
    // A relative link target resolves from the link's own folder, so ".." from a/ is the temporary
    // root. Entering a/up or a/self repeatedly would never end.
    stdfs::create_directory_symlink("..", "a/up");      // back to the start
    stdfs::create_directory_symlink(".", "a/self");     // onto itself
    EXPECT_THAT(glob_unique("**/*.tmp"), UnorderedElementsAreArray({"g.tmp", "a/f.tmp"}));
    // As the last component the links are still entries, listed but not entered.
    EXPECT_THAT(glob_unique("**"), UnorderedElementsAreArray({"a", "g.tmp", "a/f.tmp", "a/up", "a/self"}));
}

TEST_F(GlobTest, LinkedFolderIsFollowedOnce) {
    // A second temporary folder, so it lies outside the working tree.
    velmora::testing::TempDir outside;
    file(outside.path() / "o.tmp");
    file("real/r.tmp");
    stdfs::create_directory_symlink(outside.path(), "ext");
    stdfs::create_directory_symlink("real", "alias");

    // Which of real/ and alias/ is entered depends on listing order, so the checks below count
    // either route rather than naming one.
    const std::vector<std::string> found = glob_unique("**/*.tmp");
    // A folder outside the tree is reached through its link...
    EXPECT_THAT(found, ::testing::Contains("ext/o.tmp"));
    // ...and a folder reached by two routes is entered by the first only.
    const auto routes = std::count(found.begin(), found.end(), "real/r.tmp") +
                        std::count(found.begin(), found.end(), "alias/r.tmp");
    EXPECT_EQ(routes, 1);
    // Two in total: ext/o.tmp plus exactly one route to r.tmp.
    EXPECT_EQ(found.size(), 2u);

    // A single-level wildcard lists each name it sees; only "**" guards entry.
    EXPECT_THAT(glob("*/r.tmp"), UnorderedElementsAreArray({"real/r.tmp", "alias/r.tmp"}));
}

}  // namespace
