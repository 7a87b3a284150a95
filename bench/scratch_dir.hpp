#pragma once
// Scratch folders of the benchmarks: under the temporary directory ($TMPDIR,
// else /tmp), never the caller's working folder, and removed with everything
// in them afterwards.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::bench {

/// A new folder "<prefix>-XXXXXX" of this process's own (made by mkdtemp, so
/// no other process can have prepared it), removed with its files when the
/// object goes away.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "velmora-bench") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder " + pattern);
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velmora::bench
