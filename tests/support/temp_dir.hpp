#pragma once
// Per-test temporary folders and a scoped change of the working directory.

#include <filesystem>

namespace velmora::testing {

/// A fresh, empty folder under the system's temporary directory, removed with
/// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Makes `folder` the working directory for the object's lifetime and then
/// returns to the one that was current before.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& folder);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace velmora::testing
