/*
 * Tests for remove_globs and run_default_cleanup, run on real files in a temporary folder that is
 * also the working directory. The parameterised cases give a tree and the paths expected to be
 * removed and kept. The other tests pin down reporting order, single listing of a file, how links
 * are handled, unremovable files, link cycles, and links that lead outside the folder.
 */
#include "velmora/utils/cleanup.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/locked_folder.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"

namespace {

namespace stdfs = std::filesystem;
using velmora::testing::LockedFolder;
using velmora::utils::remove_globs;
using velmora::utils::run_default_cleanup;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

using Paths = std::vector<std::string>;

class CleanupTest : public ::testing::Test {
protected:
    static void file(const stdfs::path& p) { velmora::core::fs::write_file_atomic(p, "x"); }
    // symlink_status is used so a link counts as present even when its target is missing.
    static bool present(const stdfs::path& p) { return stdfs::exists(stdfs::symlink_status(p)); }

    // tmp_ is declared before cwd_, so the folder exists before the working directory moves into
    // it, and the directory is restored before the folder is deleted.
    velmora::testing::TempDir tmp_;
    velmora::testing::ScopedCwd cwd_{tmp_.path()};
};

// What the default clean-up does to a given tree: the paths it reports
// (in any order) and what it leaves in place.
struct DefaultCase {
    // removed is compared in any order; kept may also name folders that must survive.
    const char* name;
    Paths files;
    Paths folders;
    Paths removed;
    Paths kept;
};

class DefaultCleanupTest : public CleanupTest, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultCleanupTest, RemovesWhatThePatternsName) {
    const DefaultCase& c = GetParam();
    for (const auto& f : c.files) file(f);
    for (const auto& d : c.folders) stdfs::create_directories(d);

    // Reported paths are relative to the working directory, matching how the cases spell them.
    EXPECT_THAT(run_default_cleanup(), UnorderedElementsAreArray(c.removed));
    for (const auto& p : c.removed) EXPECT_FALSE(present(p)) << p;
    for (const auto& p : c.kept) EXPECT_TRUE(present(p)) << p;
}

// Only folders named like files are kept, and only csv and json directly under data go. Log CSVs
// go at any depth, and tmp and cache files go anywhere. Hidden names, and anything under them,
// stay. Everything inside __pycache__ goes, even a .tmp, but the folders stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultCleanupTest,
    ::testing::Values(
        DefaultCase{"NothingThere", {}, {}, {}, {}},
        DefaultCase{"FoldersNamedLikeFilesStay", {}, {"x.tmp", "a/y.cache"}, {}, {"x.tmp", "a/y.cache"}},
        DefaultCase{"DataFolderOnlyDirectly",
                    {"data/a.csv", "data/c.json", "data/sub/b.csv", "data/sub/d.json", "data/e.txt"},
                    {},
                    {"data/a.csv", "data/c.json"},
                    {"data/sub/b.csv", "data/sub/d.json", "data/e.txt"}},
        DefaultCase{"LogsAtAnyDepth",
                    {"logs/a.csv", "logs/x/y/b.csv", "logs/c.txt"},
                    {},
                    {"logs/a.csv", "logs/x/y/b.csv"},
                    {"logs/c.txt", "logs/x/y"}},
        DefaultCase{"TmpAndCacheAnywhere",
                    {"a.tmp", "deep/er/b.cache", "c.txt"},
                    {},
                    {"a.tmp", "deep/er/b.cache"},
                    {"c.txt"}},
        DefaultCase{"HiddenNamesStay",
                    {".h.tmp", ".hid/f.tmp", ".hid/g.cache", "logs/.old/a.csv", "v.tmp"},
                    {},
                    {"v.tmp"},
                    {".h.tmp", ".hid/f.tmp", ".hid/g.cache", "logs/.old/a.csv"}},
        DefaultCase{"PycacheEmptiedButKept",
                    {"__pycache__/m.pyc", "src/__pycache__/sub/n.pyc", "src/__pycache__/x.tmp"},
                    {},
                    {"__pycache__/m.pyc", "src/__pycache__/sub/n.pyc", "src/__pycache__/x.tmp"},
                    {"__pycache__", "src/__pycache__/sub"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Paths are reported pattern by pattern: logs, tmp, cache, __pycache__, data csv, then data json.
TEST_F(CleanupTest, RemovesPatternByPatternInTheDefaultOrder) {
    for (const char* f : {"data/e.json", "data/d.csv", "m/__pycache__/p.pyc", "c.cache", "b.tmp", "logs/a.csv"})
        file(f);
    EXPECT_THAT(run_default_cleanup(),
                ElementsAre("logs/a.csv", "b.tmp", "c.cache", "m/__pycache__/p.pyc", "data/d.csv", "data/e.json"));
}

// a.tmp matches both patterns but is listed once, under the first pattern.
TEST_F(CleanupTest, FileMatchedByTwoPatternsIsListedOnce) {
    file("a.tmp");
    file("a.csv");
    EXPECT_THAT(remove_globs({"*.tmp", "a.*"}), ElementsAre("a.tmp", "a.csv"));
}

// The link itself is removed and its target is kept. The dangling link is not matched at all.
TEST_F(CleanupTest, LinkToAFileIsRemovedNotItsTarget) {
    file("keep.txt");
    stdfs::create_symlink("keep.txt", "link.tmp");
    stdfs::create_symlink("nowhere", "dangling.tmp");
    EXPECT_THAT(remove_globs({"*.tmp"}), ElementsAre("link.tmp"));
    EXPECT_FALSE(present("link.tmp"));
    EXPECT_TRUE(present("keep.txt"));
    EXPECT_TRUE(present("dangling.tmp"));
}

TEST_F(CleanupTest, FileThatCannotBeRemovedIsSkipped) {
    file("locked/f.tmp");
    file("free.tmp");
    LockedFolder lock("locked");
    // Skips rather than fails where the folder cannot be made read-only.
    if (!lock.locked()) GTEST_SKIP() << "cannot make a folder read-only here";
    EXPECT_THAT(run_default_cleanup(), ElementsAre("free.tmp"));
    EXPECT_TRUE(present("locked/f.tmp"));
}

TEST_F(CleanupTest, LinkCycleEnds) {
    file("a/f.tmp");
    // a/up points back at the folder's own root; the walk still ends and the link is left alone.
    stdfs::create_directory_symlink("..", "a/up");
    EXPECT_THAT(run_default_cleanup(), ElementsAre("a/f.tmp"));
    EXPECT_TRUE(present("a/up"));
}

TEST_F(CleanupTest, LinkedFolderInsideIsFollowedOnce) {
    file("real/r.tmp");
    stdfs::create_directory_symlink("real", "alias");
    // The file is reached once, under either its real path or its link path.
    EXPECT_THAT(run_default_cleanup(), ::testing::ElementsAre(::testing::AnyOf("real/r.tmp", "alias/r.tmp")));
    EXPECT_FALSE(present("real/r.tmp"));
    EXPECT_TRUE(present("alias"));
}

// Links that lead out of the folder being cleaned, by every route a pattern
// can take: through "**", a wildcard, a literal folder, a link to a link, and
// ".." climbing from a linked folder. Nothing outside may go; a link that
// itself matches is removed, its target kept.
TEST_F(CleanupTest, LinksLeadingOutAreNotFollowed) {
    velmora::testing::TempDir outside_tmp;
    const stdfs::path outside = outside_tmp.path();
    const Paths outside_files = {"o.tmp", "o.cache", "x.csv", "x.json", "__pycache__/p.pyc", "sub/s.tmp",
                                 "logs/l.csv"};
    for (const auto& f : outside_files) file(outside / f);

    file("real/r.tmp");
    file("a/b/keep.txt");
    stdfs::create_directories("src/__pycache__");
    stdfs::create_directory_symlink(outside, "ext");                    // walked into by "**"
    stdfs::create_directory_symlink(outside / "logs", "logs");          // a literal folder of a pattern
    stdfs::create_directory_symlink(outside, "data");                   // "data/*.csv", "data/*.json"
    stdfs::create_directory_symlink(outside, "gone.tmp");               // matches "*.tmp" itself
    stdfs::create_directory_symlink(outside / "sub", "src/__pycache__/lib");  // an entry of a final "**"
    stdfs::create_directory_symlink(outside, "real/hop");
    stdfs::create_directory_symlink("real/hop", "chain");               // a link to a link out
    stdfs::create_directory_symlink("a/b", "l");                        // inside, but ".." climbs out

    velmora::core::log::LogCapture capture;
    velmora::core::log::set_level(spdlog::level::debug);
    // l points to a/b, so "l/../../../" climbs past the cleaned folder and back down into the
    // outside folder by its name.
    const std::string climb = "l/../../../" + outside.filename().string() + "/*.tmp";
    const Paths removed =
        remove_globs({"**/*.tmp", "**/*.cache", "**/__pycache__/**", "logs/**/*.csv", "data/*.csv", "data/*.json",
                      "*/sub/*.tmp", "chain/*.tmp", climb, (tmp_.path() / "**" / "*.tmp").string()});
    velmora::core::log::set_level(spdlog::level::info);

    // gone.tmp and src/__pycache__/lib are links that match on their own, so the links are removed
    // and their targets are not.
    EXPECT_THAT(removed, UnorderedElementsAreArray({"real/r.tmp", "gone.tmp", "src/__pycache__/lib"}));
    for (const auto& f : outside_files) EXPECT_TRUE(present(outside / f)) << f;
    for (const char* link : {"ext", "logs", "data", "real/hop", "chain", "l"}) EXPECT_TRUE(present(link)) << link;
    EXPECT_TRUE(present("a/b/keep.txt"));
    // The skipped link is logged at debug level, which is why the level is raised around the call.
    EXPECT_TRUE(capture.contains("not following ext"));
}

TEST_F(CleanupTest, AbsolutePatternReportsAbsolutePaths) {
    file("a.tmp");
    const std::string path = (tmp_.path() / "a.tmp").string();
    EXPECT_THAT(remove_globs({(tmp_.path() / "*.tmp").string()}), ElementsAre(path));
}

}  // namespace
