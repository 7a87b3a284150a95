#include "velmora/core/fs.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/uuid.hpp"

namespace velmora::core::fs {

const std::string& safe_component(const std::string& value, const text::NameKind& kind) {
    const bool bad = value.empty() || value == "." || value == ".." ||
                     value.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
    if (bad) throw ValueError(fmt::format("invalid {}: {}", kind.what, text::quoted(value)));
    text::check_name(kind, value);
    check_file_name(value, kind.what);
    return value;
}

void check_file_name(std::string_view name, std::string_view ids) {
    if (name.size() <= kMaxFormedNameBytes) return;
    throw ValueError(fmt::format("file name {} is {} bytes, too long for the file system (at most {} here): "
                                 "shorten the {}",
                                 text::quoted(name), name.size(), kMaxFormedNameBytes, ids));
}

namespace {

namespace stdfs = std::filesystem;

// Every writer holds a lock on its temporary, an open file description lock
// that the kernel drops when the descriptor is closed or the process dies,
// from the moment the temporary is created until it is renamed. A temporary
// whose lock can be taken is one no writer can still finish, in whatever
// process, thread or PID namespace the writer ran: only such a temporary is
// stale. The writer locks for writing; a cleaner asks for a read lock, which
// the writer's lock refuses.
bool lock_file(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether `fd` is still the file that `path` names: a cleaner may remove a
// temporary between its creation and its writer's lock.
bool still_named(int fd, const stdfs::path& path) {
    struct stat open_file {}, named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

bool is_hex(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The hex part of a temporary's name "<file>.<hex>.tmp" (16 hex digits, or
// 8 in the older form), or an empty view when `name` is no temporary.
std::string_view temporary_hex(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return {};
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    const auto dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view hex = stem.substr(dot + 1);
    if ((hex.size() != 8 && hex.size() != 16) || !is_hex(hex)) return {};
    return hex;
}

// Whether `a` and `b` name one file.
bool same_file(const stdfs::path& a, const stdfs::path& b) {
    struct stat sa {}, sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Removes the temporary `path` of the file `of` when no writer holds it. A
// temporary that is a second name of that file (its creator stopped between
// the link and the removal of the temporary) goes at once and is not
// opened: the file is whole under its name, and opening and closing the
// live file would take and drop locks on it. The older 8-digit form was
// written without a lock, so only its age tells it is abandoned.
void remove_if_stale(const stdfs::path& path, const stdfs::path& of, std::string_view hex) {
    if (same_file(path, of)) {
        ::unlink(path.c_str());
        return;
    }
    if (hex.size() == 8) {
        std::error_code ec;
        const auto written = stdfs::last_write_time(path, ec);
        if (!ec && stdfs::file_time_type::clock::now() - written > std::chrono::hours(1)) stdfs::remove(path, ec);
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // gone already, or not ours to open: left alone
    struct stat st {};
    // Held while it is unlinked, so that the file removed is the one found
    // unlocked; a writer waiting for its lock then sees its name gone.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_file(fd, F_RDLCK, /*wait=*/false) &&
        still_named(fd, path))
        ::unlink(path.c_str());
    ::close(fd);
}

// Removes the stale temporaries in `folder`: of the file named `of` only,
// or of every file when `of` is empty. Names are compared as names within
// the folder. Best effort: a folder that cannot be listed is left as it is.
void remove_stale(const stdfs::path& folder, std::string_view of) {
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string_view hex = temporary_hex(name);
        if (hex.empty()) continue;
        const std::string_view file = std::string_view(name).substr(0, name.size() - hex.size() - 5);
        if (!of.empty() && file != of) continue;
        remove_if_stale(it->path(), folder / file, hex);
    }
}

stdfs::path folder_of(const stdfs::path& path) {
    return path.has_parent_path() ? path.parent_path() : stdfs::path(".");
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder) { remove_stale(folder, {}); }

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    // The random part comes from the operating system, not the process
    // generator: a write must not shift a seeded run's sequence.
    return path.string() + fmt::format(".{:08x}{}.tmp", static_cast<std::uint32_t>(::getpid()), uuid4().substr(0, 8));
}

namespace {

// What every whole write of `path` does first: makes the missing folders
// when asked and removes the stale temporaries of `path`.
void prepare_write(const std::filesystem::path& path, bool create_parents) {
    std::error_code ec;
    if (create_parents && path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw OSError(fmt::format("cannot create folder {}: {}", path.parent_path().string(), ec.message()));
    remove_stale(folder_of(path), path.filename().string());
}

// A temporary of `path` holding `content`, written and flushed, whose
// descriptor stays open (and so locked) until its caller has given it its
// final name: the part every whole write shares.
struct Temporary {
    std::filesystem::path name;
    int fd = -1;

    Temporary(const std::filesystem::path& path, std::string_view content) {
        // Created, then locked, then checked to still carry its name: a
        // cleaner that found it in the moment before the lock has removed it,
        // and the write starts again under a new name.
        for (int attempt = 0; fd < 0; ++attempt) {
            name = temporary_path_for(path);
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw OSError(fmt::format("cannot write {}: {}", name.string(), std::strerror(errno)));
            // A file system without these locks: no cleaner can take one
            // either, so the temporary is never taken for stale.
            const bool locked = lock_file(fd, F_WRLCK, /*wait=*/true);
            if (!locked || still_named(fd, name)) break;
            ::close(fd);
            fd = -1;
            if (attempt == 16)
                throw OSError(fmt::format("cannot write {}: its temporary keeps being removed", path.string()));
        }
        if (const int err = write_all(fd, content); err != 0)
            fail(fmt::format("cannot write {}: {}", name.string(), std::strerror(err)));
        if (::fsync(fd) != 0) fail(fmt::format("cannot write {}: {}", name.string(), std::strerror(errno)));
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    // The content has its final name by now, flushed by fsync, or the
    // temporary is gone: closing only drops the lock.
    ~Temporary() {
        if (fd >= 0) ::close(fd);
    }

    // Removes the temporary and throws; also called from the constructor,
    // for which no destructor runs.
    [[noreturn]] void fail(std::string message) {
        ::unlink(name.c_str());
        ::close(fd);
        fd = -1;
        throw OSError(std::move(message));
    }
};

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content, bool create_parents) {
    prepare_write(path, create_parents);
    Temporary tmp(path, content);
    if (::rename(tmp.name.c_str(), path.c_str()) != 0)
        tmp.fail(fmt::format("cannot replace {}: {}", path.string(), std::strerror(errno)));
}

namespace {

// Creates `path` holding `content` from a file that has no name until it is
// linked in whole, so that a process stopped at any moment leaves no other
// name behind. True when it made the file, false when the name was taken;
// nullopt when the folder's file system has no unnamed files or cannot link
// one, for the caller to go through a named temporary instead.
std::optional<bool> create_unnamed(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return std::nullopt;
        throw OSError(fmt::format("cannot create {}: {}", path.string(), std::strerror(err)));
    }
    int err = write_all(fd, content);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        throw OSError(fmt::format("cannot create {}: {}", path.string(), std::strerror(err)));
    }
    // linkat() names the file only while the name is free. Through /proc any
    // user may link it; by the descriptor itself (AT_EMPTY_PATH) needs a
    // privilege, for when /proc is not mounted.
    const std::string by_proc = fmt::format("/proc/self/fd/{}", fd);
    bool linked = ::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    err = linked ? 0 : errno;
    if (err == ENOENT) {
        linked = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
        err = linked ? 0 : errno;
    }
    ::close(fd);
    if (linked || err == EEXIST) return linked;
    return std::nullopt;
}

}  // namespace

bool create_file_atomic(const std::filesystem::path& path, std::string_view content, bool create_parents) {
    // A file that is there is left as it is, and its folder is not listed:
    // stores call this on every open. Only a second name of it (a creator
    // stopped between linking a named temporary and removing it) calls for
    // the clean-up.
    struct stat taken {};
    if (::lstat(path.c_str(), &taken) == 0) {
        if (taken.st_nlink > 1) remove_stale(folder_of(path), path.filename().string());
        return false;
    }
    prepare_write(path, create_parents);
    if (const std::optional<bool> made = create_unnamed(path, content)) return *made;
    Temporary tmp(path, content);
    // link() gives the content its name only while the name is free; a file
    // system without hard links is asked for a rename that replaces nothing.
    const bool linked = ::link(tmp.name.c_str(), path.c_str()) == 0;
    int err = linked ? 0 : errno;
    if (!linked && err != EEXIST) {
        if (::renameat2(AT_FDCWD, tmp.name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
        err = errno;
    }
    if (linked || err == EEXIST) {
        ::unlink(tmp.name.c_str());
        return linked;
    }
    tmp.fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(err)));
}

namespace {

[[noreturn]] void cannot_move_aside(const std::filesystem::path& path, const std::filesystem::path& to, int err) {
    throw OSError(fmt::format("cannot move {} aside to {}: {}", path.string(), to.string(), std::strerror(err)));
}

// move_aside on a file system without a rename that replaces nothing. The
// file is first taken to a name of this call's own (a damaged copy's name
// with 6 random hex digits, which no other mover uses), so that what follows
// acts on it alone, never on a file another process puts at `path`
// meanwhile. Then a link gives it the first free name, since a link takes a
// name only while it is free; where there are no links (or the damaged thing
// is a folder), a rename gives it the first name seen free, the best such a
// file system allows. Once taken, the file has left `path` for a damaged
// copy's name: should the last step fail, it stays under the call's own.
std::optional<std::filesystem::path> move_aside_without_noreplace(
    const std::filesystem::path& path, const std::function<std::filesystem::path(int)>& name) {
    const std::filesystem::path own = fmt::format("{}-{}", name(0).string(), uuid4().substr(0, 6));
    if (::rename(path.c_str(), own.c_str()) != 0) {
        if (errno == ENOENT) return std::nullopt;
        cannot_move_aside(path, own, errno);
    }
    bool links = true;
    for (int n = 0;; ++n) {
        const std::filesystem::path aside = name(n);
        if (links) {
            if (::link(own.c_str(), aside.c_str()) == 0) {
                ::unlink(own.c_str());
                return aside;
            }
            const int err = errno;
            if (err == EEXIST) continue;
            if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return own;
            links = false;
        }
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
        return ::rename(own.c_str(), aside.c_str()) == 0 ? aside : own;
    }
}

}  // namespace

std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path) {
    const std::string base = path.string() + ".damaged-" + clock().now().to_utc().strftime("%Y%m%dT%H%M%SZ");
    const auto name = [&base](int n) -> std::filesystem::path { return n == 0 ? base : fmt::format("{}-{}", base, n); };
    for (int n = 0;; ++n) {
        // The name is taken only while it is free: one that another mover
        // took since is never replaced, and the next one is tried.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name(n).c_str(), RENAME_NOREPLACE) == 0) return name(n);
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == ENOENT) return std::nullopt;  // no file, or another mover took it first
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return move_aside_without_noreplace(path, name);
        cannot_move_aside(path, name(n), err);
    }
}

std::string read_file(const std::filesystem::path& path) {
    // Plain reads, so that a read that fails part way (a folder in the
    // file's place, an I/O error) is an error rather than a short text that
    // callers would take for the file's content.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            throw FileNotFoundError(fmt::format("No such file or directory: {}", text::quoted(path.string())));
        throw OSError(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
    }
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw OSError(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::filesystem::path library_file_of(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
        throw RuntimeError("cannot tell which library holds the given address");
    std::filesystem::path file(info.dli_fname);
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(file), ec);
    return ec ? std::filesystem::absolute(file) : canonical;
}

int write_all(int fd, std::string_view text) noexcept {
    std::size_t done = 0;
    while (done < text.size()) {
        const ::ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void append_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw OSError("cannot append to " + path.string() + ": " + std::strerror(errno));
    // One write for the whole text; a short write (a full disk) goes on from
    // where it stopped rather than leaving half a record.
    if (const int err = write_all(fd, text); err != 0) {
        ::close(fd);
        throw OSError("cannot append to " + path.string() + ": " + std::strerror(err));
    }
    if (::close(fd) != 0) throw OSError("cannot append to " + path.string() + ": " + std::strerror(errno));
}

}  // namespace velmora::core::fs
