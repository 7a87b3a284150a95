#include "velmora/core/fs.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/uuid.hpp"

namespace velmora::core::fs {

const std::string& safe_component(const std::string& value, std::string_view what) {
    const bool bad = value.empty() || value == "." || value == ".." ||
                     value.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
    if (bad) throw ValueError(fmt::format("invalid {}: {}", what, text::quoted(value)));
    return value;
}

namespace {

namespace stdfs = std::filesystem;

// Temporaries this process is writing right now: another thread's write of
// the same file must not take them for stale.
std::mutex in_flight_mutex;
std::set<std::string> in_flight;

struct InFlight {
    explicit InFlight(std::string name) : name_(std::move(name)) {
        std::scoped_lock lock(in_flight_mutex);
        in_flight.insert(name_);
    }
    ~InFlight() {
        std::scoped_lock lock(in_flight_mutex);
        in_flight.erase(name_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::string name_;
};

bool is_hex(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the temporary `entry` (whose hex part is `hex`) was left by a
// writer that can no longer finish it.
bool stale_temporary(const stdfs::directory_entry& entry, std::string_view hex) {
    if (hex.size() == 16) {
        const auto pid = static_cast<pid_t>(std::stoul(std::string(hex.substr(0, 8)), nullptr, 16));
        if (pid == ::getpid()) {
            std::scoped_lock lock(in_flight_mutex);
            return !in_flight.count(entry.path().string());
        }
        return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
    }
    // The older form names no writer: only its age tells it is abandoned.
    std::error_code ec;
    const auto written = stdfs::last_write_time(entry.path(), ec);
    return !ec && stdfs::file_time_type::clock::now() - written > std::chrono::hours(1);
}

// Removes the stale temporaries "<path>.<hex>.tmp" of earlier writes of
// `path`. Best effort: a folder that cannot be listed is left as it is.
void remove_stale_temporaries(const stdfs::path& path) {
    const std::string prefix = path.filename().string() + ".";
    constexpr std::string_view suffix = ".tmp";
    std::error_code ec;
    const stdfs::path folder = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string_view hex =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if ((hex.size() != 8 && hex.size() != 16) || !is_hex(hex)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        if (stale_temporary(*it, hex)) {
            std::error_code rm;
            stdfs::remove(it->path(), rm);
        }
    }
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    // The random part comes from the operating system, not the process
    // generator: a write must not shift a seeded run's sequence.
    return path.string() + fmt::format(".{:08x}{}.tmp", static_cast<std::uint32_t>(::getpid()), uuid4().substr(0, 8));
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, bool create_parents) {
    std::error_code ec;
    if (create_parents && path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw OSError(fmt::format("cannot create folder {}: {}", path.parent_path().string(), ec.message()));

    remove_stale_temporaries(path);
    const std::filesystem::path tmp = temporary_path_for(path);
    const InFlight writing(tmp.string());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw OSError(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno)));
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw OSError(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err)));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw OSError(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw OSError(fmt::format("cannot replace {}: {}", path.string(), std::strerror(err)));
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

void append_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw OSError("cannot append to " + path.string() + ": " + std::strerror(errno));
    // One write for the whole text; a short write (a full disk) goes on from
    // where it stopped rather than leaving half a record.
    std::size_t done = 0;
    while (done < text.size()) {
        const ::ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw OSError("cannot append to " + path.string() + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw OSError("cannot append to " + path.string() + ": " + std::strerror(errno));
}

}  // namespace velmora::core::fs
