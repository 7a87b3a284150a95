#pragma once
// Deleting files by path pattern: logs, temporary files, caches and data
// files that scripts want gone. Works relative to the working directory and
// keeps no state.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::utils {

/// The patterns `run_default_cleanup` removes, in the order it applies them.
inline constexpr std::array<std::string_view, 6> DEFAULT_PATTERNS{
    "logs/**/*.csv",      // CSV files in logs/ and all its subfolders
    "**/*.tmp",           // temporary files anywhere below the working directory
    "**/*.cache",         // cache files anywhere below the working directory
    "**/__pycache__/**",  // everything inside any __pycache__ folder
    "data/*.csv",         // CSV files directly in data/
    "data/*.json",        // JSON files directly in data/
};

/// Removes every regular file (or link to one; the link itself goes) that the
/// patterns match, pattern by pattern, with the rules of core::fs::glob.
/// Returns the removed paths, as matched, in the order of removal; a file that
/// several patterns match is removed and listed once, by the first. Folders are
/// never removed. Links are followed only while their resolved target stays
/// inside the folder being cleaned (the working directory, or the leading
/// folder of an absolute pattern); a link leading out is not entered, is
/// logged at debug level, and is removed itself (never its target) when it
/// matches. A path that cannot be tested or removed (no permission, gone
/// meanwhile) is skipped and not listed; nothing on disk makes this fail.
std::vector<std::string> remove_globs(const std::vector<std::string>& patterns);

/// `remove_globs(DEFAULT_PATTERNS)`.
std::vector<std::string> run_default_cleanup();

}  // namespace velmora::utils
