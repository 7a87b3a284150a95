#pragma once
// File-system helpers: safe path components, atomic writes, and where a
// loaded library lives.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core::text {
struct NameKind;
}

namespace velmora::core::fs {

/// Checks that an identifier (bot id, user id, session id) can be used as
/// one file or folder name: not empty, not "." or "..", no "/" or "\\", no
/// NUL byte (ValueError "invalid <kind.what>: '<value>'"), that it is a
/// name of its kind (core::text::name_fault: ValueError with its text) and
/// that it fits a name on disk (check_file_name). Returns it unchanged. A
/// checked id can never lead outside the folder it is joined to.
const std::string& safe_component(const std::string& value, const text::NameKind& kind);

/// The most bytes of a file or folder name that Velmora forms from ids: the
/// 255 one name may hold on the usual file systems (NAME_MAX), less room for
/// the names it gives the same file's companions, the longest of which is a
/// damaged file moved aside ("<name>.damaged-<UTC time>-<n>"); the
/// temporary of an atomic write ("<name>.<16 hex>.tmp") and a store's
/// journal ("<name>-journal") are shorter. An id is bounded in characters
/// (core::text::name_fault), and a character takes up to 4 bytes, so ids
/// that pass that bound can still make a name too long for the disk.
inline constexpr std::size_t kMaxFormedNameBytes = 255 - 32;

/// Checks that `name`, a file or folder name formed from ids, fits
/// kMaxFormedNameBytes: ValueError "file name '<name>' is <n> bytes, too
/// long for the file system (at most 223 here): shorten the <ids>"
/// otherwise, `ids` saying which ids make it ("bot id", "user id or bot
/// id"). Checked where such a name is formed, before anything is made, so
/// that an id accepted there never fails later when a file is written.
void check_file_name(std::string_view name, std::string_view ids);

/// Writes `content` to `path` through a temporary file in the same folder
/// that is flushed and then renamed over the target, so readers see the old
/// file or the new one, never a torn one. Creates missing parent folders
/// unless `create_parents` is false, in which case a missing folder fails the
/// write. Throws OSError on failure (the old file is left in place).
///
/// The temporary is "<path>.<hex>.tmp", its 16 hex digits the writer's
/// process id and a random part. The writer holds an advisory lock on it
/// (an open file description lock, which the kernel drops when the writer
/// closes it or dies) from its creation to its rename. A writer killed before
/// its rename leaves it behind, so each write first removes the stale
/// temporaries of `path` by `remove_stale_temporaries`' rule.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, bool create_parents = true);

/// Creates `path` holding `content` when no file has that name: the content
/// is written to a file without a name (O_TMPFILE) and linked to `path` only
/// while the name is free, so that no reader ever sees the file part-written,
/// a file that another writer made meanwhile is never replaced, and a process
/// killed at any moment leaves no other name behind. On a file system without
/// unnamed files the content goes under a temporary name as write_file_atomic
/// writes it, which is linked and then removed. Either way the stale
/// temporaries of `path` are removed first. When `path` exists its folder is
/// not listed (stores call this on every open), unless the file has a second
/// name, which a creator stopped between that link and that removal leaves:
/// then its temporaries are cleared as well. True
/// when this call made the file, false when the name was taken (that file is
/// left as it is). Throws OSError on failure.
bool create_file_atomic(const std::filesystem::path& path, std::string_view content, bool create_parents = true);

/// Moves a damaged file aside, to "<path>.damaged-<UTC time>" (the time to
/// the second, on core::clock()), or "<path>.damaged-<time>-<n>" when that
/// name is taken, and returns the new name; no value when `path` does not
/// exist (or another mover took it first). The new name is taken only while
/// it is free (a rename that replaces nothing), and the next one is tried
/// when another process took it meanwhile: no file is ever replaced, so
/// movers that meet lose no bytes. A file system without such renames gets
/// the file taken to a name of this call's own first
/// ("<path>.damaged-<time>-<6 hex>", where it stays should the next step
/// fail) and then linked to a free name (renamed to one seen free where
/// there are no links either), so that a file another process puts at
/// `path` meanwhile is never touched. OSError when it cannot be moved.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path);

/// Removes the stale temporaries of atomic writes in `folder` (not in its
/// subfolders): names "<file>.<16 hex>.tmp" whose lock can be taken, which no
/// writer in any process, thread or PID namespace can still finish, names
/// that are a second name of "<file>" itself (left by a creator stopped
/// between its link and its removal of the temporary; removed unopened), and
/// names of the older form "<file>.<8 hex>.tmp", written without a lock, once
/// they are an hour old. A temporary that a writer holds is never touched,
/// nor is any other name. Best effort: what cannot be listed, opened or
/// locked is left as it is.
void remove_stale_temporaries(const std::filesystem::path& folder);

/// The name a write of `path` by this process would give its temporary (a
/// new random part each call).
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

/// Writes all of `text` to the open descriptor `fd`: a short write goes on
/// from where it stopped and an interrupted one is asked again. 0 when all
/// was written, else the errno of the write that failed (part of the text
/// may be written then).
int write_all(int fd, std::string_view text) noexcept;

/// Appends `text` to `path` (created when missing, parents not) with one
/// O_APPEND write, so concurrent appenders and a crash can never split what
/// one call wrote. Throws OSError naming the file on failure.
void append_file(const std::filesystem::path& path, std::string_view text);

/// The whole content of a file; FileNotFoundError when it does not exist,
/// OSError when it cannot be opened or a read fails part way (a folder in
/// its place, an I/O error): never a shortened text.
std::string read_file(const std::filesystem::path& path);

/// The file of the loaded shared library (or executable) that contains
/// `address` (any function or object of that library), made absolute.
std::filesystem::path library_file_of(const void* address);

}  // namespace velmora::core::fs
