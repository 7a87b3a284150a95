#include "tests/support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::testing {

TempDir::TempDir() {
    // mkdtemp picks the unique name and creates the folder in one step, so two
    // tests running at once can never share a folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Tests may leave folders without permissions behind; give them back so the
    // tree can be removed. Errors are ignored: a destructor must not throw.
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    for (auto it = stdfs::recursive_directory_iterator(path_, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, entry_ec);
    }
    stdfs::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

}  // namespace velmora::testing
