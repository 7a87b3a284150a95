#pragma once
// A folder made read-only for a test's duration.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::testing {

// Makes the files of a folder impossible to delete for the test's duration:
// a folder without write permission, or, for root (whom permissions do not
// stop), the immutable attribute where the file system offers it.
class LockedFolder {
public:
    explicit LockedFolder(const std::filesystem::path& folder) : folder_(folder) {
        if (::geteuid() != 0) {
            locked_ = ::chmod(folder_.c_str(), 0555) == 0;
            return;
        }
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_IMMUTABLE_FL;
        locked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~LockedFolder() {
        if (fd_ >= 0) {
            int flags = 0;
            if (locked_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd_);
        } else if (locked_) {
            ::chmod(folder_.c_str(), 0755);
        }
    }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    bool locked() const { return locked_; }

private:
    std::filesystem::path folder_;
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace velmora::testing
