#include "velmora/utils/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "velmora/core/glob.hpp"
#include "velmora/core/log.hpp"

namespace velmora::utils {
namespace {

spdlog::logger& logger() {
    static const auto instance = core::log::get("velmora.utils.cleanup");
    return *instance;
}

}  // namespace

std::vector<std::string> remove_globs(const std::vector<std::string>& patterns) {
    std::vector<std::string> removed;
    for (const std::string& pattern : patterns) {
        // Links are followed only while they stay inside the folder being
        // cleaned: one link to a system folder must not turn a tidy-up of
        // temporary files into a walk (and deletions) all over the disk.
        core::fs::GlobOptions options;
        options.links_stay_inside = true;
        options.on_link_leads_out = [&pattern](const std::string& link, const std::string& target) {
            logger().debug("not following {} (leads to {}, outside the folder that {} cleans)", link,
                           target.empty() ? std::string("an unresolvable path") : target, pattern);
        };
        const std::string base = core::fs::glob_base(pattern);
        // All matches first, then the removals, so deleting does not disturb
        // the listing of folders still being walked.
        for (const std::string& path : core::fs::glob(pattern, options)) {
            struct stat own {};
            if (::lstat(path.c_str(), &own) != 0) continue;
            if (S_ISLNK(own.st_mode)) {
                // A link goes, never its target, when it leads to a file, or
                // when it leads out of the folder (then it was not followed
                // and is an entry like any other). A link to a folder inside
                // is a folder of the tree; a dangling link stays.
                struct stat target {};
                if (::stat(path.c_str(), &target) != 0) continue;
                if (!S_ISREG(target.st_mode) && core::fs::resolves_inside(path, base)) continue;
            } else if (!S_ISREG(own.st_mode)) {
                continue;
            }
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
