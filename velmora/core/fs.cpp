#include "velmora/core/fs.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

void write_file_atomic(const std::filesystem::path& path, std::string_view content, bool create_parents) {
    std::error_code ec;
    if (create_parents && path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw OSError(fmt::format("cannot create folder {}: {}", path.parent_path().string(), ec.message()));

    const std::filesystem::path tmp = path.string() + "." + uuid4().substr(0, 8) + ".tmp";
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
