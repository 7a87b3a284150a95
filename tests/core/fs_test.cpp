#include "velmora/core/fs.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"

namespace core = velmora::core;

TEST(SafeComponent, AcceptsPlainNamesRejectsPathTricks) {
    for (const std::string ok : {"bot-1", "OGDC", "a.b", "..x", "user_42"})
        EXPECT_EQ(core::fs::safe_component(ok, "bot id"), ok);
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../etc", "a\\b", std::string("a\0b", 3)})
        EXPECT_THROW(core::fs::safe_component(bad, "bot id"), core::ValueError) << bad;
    try {
        core::fs::safe_component("../x", "session id");
        FAIL();
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid session id: '../x'");
    }
}

TEST(WriteFileAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
    velmora::testing::TempDir dir;
    const auto target = dir.path() / "state" / "account.json";
    core::fs::write_file_atomic(target, "first");
    core::fs::write_file_atomic(target, "second, longer");
    EXPECT_EQ(core::fs::read_file(target), "second, longer");
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++files;
    EXPECT_EQ(files, 1);
    // A folder in the way: the write fails and reports it.
    std::filesystem::create_directories(dir.path() / "blocked");
    EXPECT_THROW(core::fs::write_file_atomic(dir.path() / "blocked", "x"), core::OSError);
    EXPECT_THROW(core::fs::read_file(dir.path() / "missing.txt"), core::FileNotFoundError);
    // A folder opens but cannot be read: an error, not an empty text.
    try {
        (void)core::fs::read_file(dir.path() / "blocked");
        ADD_FAILURE() << "a folder read as a file";
    } catch (const core::FileNotFoundError&) {
        ADD_FAILURE() << "a folder is there";
    } catch (const core::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

TEST(LibraryFileOf, FindsTheLibraryOfAFunction) {
    const auto file = core::fs::library_file_of(reinterpret_cast<const void*>(&core::fs::read_file));
    EXPECT_NE(file.filename().string().find("libvelmora_core.so"), std::string::npos) << file;
    EXPECT_TRUE(file.is_absolute());
}

TEST(WriteFileAtomic, CanRefuseToCreateAMissingFolder) {
    velmora::testing::TempDir dir;
    EXPECT_THROW(core::fs::write_file_atomic(dir.path() / "gone" / "a.json", "x", /*create_parents=*/false),
                 core::OSError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
}
