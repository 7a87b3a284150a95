#pragma once
// Path patterns: finding the files and folders that a shell-style pattern
// names, without a shell. Used by the clean-up module and open to users.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core::fs {

/// True when one file name matches one pattern component: "*" matches any run
/// of characters (also none), "?" exactly one character, "[...]" one character
/// of the set ("a-z" ranges allowed; a leading "!" negates it, a leading "]" is
/// a member; an unclosed "[" is an ordinary character). Every other character
/// matches itself, case-sensitively. Characters are UTF-8 code points; bytes
/// that are not valid UTF-8 count one each. No rule for hidden names here:
/// that belongs to `glob`.
bool fnmatch_name(std::string_view pattern, std::string_view name);

/// All existing paths that `pattern` matches.
///
/// The pattern is split on "/". A component that is exactly "**" stands for
/// zero or more folder levels; as the last component it matches the folder
/// reached so far and everything below it. A component holding "*", "?" or
/// "[" matches one name as `fnmatch_name` says; any other component names one
/// entry literally. A pattern without any wildcard yields itself when that
/// path exists (a dangling link counts).
///
/// Names that begin with "." are matched by no wildcard and by no "**", and
/// "**" does not descend into such folders, unless the component itself
/// begins with ".". "**" follows links to folders, but enters each folder
/// (told apart by device and inode) at most once per "**" of the pattern, so a
/// link cycle ends and what lies below a folder reached by two routes is
/// listed under the first of them only.
///
/// Relative patterns are resolved against the working directory and matches
/// come back relative to it; absolute patterns give absolute matches. The
/// entries of one folder come in the order the file system lists them, not
/// sorted. A path is listed once even when several routes match it. Folders
/// that are missing or cannot be read contribute nothing; glob never fails
/// because of the file system.
std::vector<std::string> glob(std::string_view pattern);

/// Told of a link that a confined glob did not follow: the link as matched,
/// and where it leads (resolved).
using LinkLeadsOut = std::function<void(const std::string& link, const std::string& target)>;

struct GlobOptions {
    /// Follow a link, or climb "..", only while the resolved path stays
    /// inside the pattern's base folder (see `glob_base`). A link leading out
    /// is not entered; it is still listed when it matches as an entry itself.
    /// Paths that reach outside without any link (a leading "../x" or an
    /// absolute pattern) are the pattern's own choice and are not affected.
    bool links_stay_inside = false;
    /// Called for each link or ".." that `links_stay_inside` kept glob from
    /// following.
    LinkLeadsOut on_link_leads_out;
};

/// `glob(pattern)` with options.
std::vector<std::string> glob(std::string_view pattern, const GlobOptions& options);

/// The resolved folder a pattern works in, for `links_stay_inside`: the
/// working directory for a relative pattern; for an absolute pattern its
/// leading components up to the first one with a wildcard (the parent folder
/// of a pattern without any). Empty when that folder cannot be resolved.
std::string glob_base(std::string_view pattern);

/// True when `path` resolves (links followed, "." and ".." removed) to
/// `base` itself or to a path below it. `base` must be resolved already. A
/// path that cannot be resolved (dangling, unreadable) is not inside.
bool resolves_inside(const std::string& path, const std::string& base);

}  // namespace velmora::core::fs
