#include "velmora/utils/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "velmora/core/glob.hpp"

namespace velmora::utils {

std::vector<std::string> remove_globs(const std::vector<std::string>& patterns) {
    std::vector<std::string> removed;
    for (const std::string& pattern : patterns) {
        // All matches first, then the removals, so deleting does not disturb
        // the listing of folders still being walked.
        for (const std::string& path : core::fs::glob(pattern)) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // unlink, never remove(): should the path have become a folder
            // since the test, it fails instead of deleting the folder.
            if (::unlink(path.c_str()) == 0) removed.push_back(path);
        }
    }
    return removed;
}

std::vector<std::string> run_default_cleanup() {
    return remove_globs(std::vector<std::string>(DEFAULT_PATTERNS.begin(), DEFAULT_PATTERNS.end()));
}

}  // namespace velmora::utils
