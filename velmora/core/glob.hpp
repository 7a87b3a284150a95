#pragma once
// Path patterns: finding the files and folders that a shell-style pattern
// names, without a shell. Used by the clean-up module and open to users.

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

}  // namespace velmora::core::fs
