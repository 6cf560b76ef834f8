/*
 * Keeps small state files usable across a crash or a full disk. write_file_durably builds the text
 * under a second name and swaps it in, while rewrite_in_place overwrites the file itself; both
 * report success only after fsync has succeeded. The two readers answer a missing file with zero
 * or an empty string.
 */
#include "support/DurableFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrek {

namespace fs = std::filesystem;

void remove_file(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::uint64_t regular_file_size(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string read_small_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    return text.substr(0, 4096);
}

bool write_file_durably(fs::path const& path, std::string const& text, mode_t mode)
{
    // The temporary name lies in the same folder, so the rename stays on one file system and
    // replaces the old file in one step.
    auto temporary = path;
    temporary += ".part";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A temporary file an earlier run left keeps its mode through open().
    bool written = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    // A false from here comes after the rename: the new text is in place, but its name may not
    // outlast a crash.
    return static_cast<bool>(sync_folder(path.parent_path()));
}

bool rewrite_in_place(fs::path const& path, std::string const& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Writing before cutting keeps the blocks the file already holds, which a full disk might not
    // give back. With 10 bytes over an old 25, ftruncate drops the last 15.
    bool written = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())
        && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return written;
}

std::expected<void, std::string> sync_folder(fs::path const& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    int result = ::fsync(fd);
    // close may overwrite errno, so the value fsync left is kept first.
    int error = errno;
    ::close(fd);
    if (result != 0)
        return std::unexpected(std::string(std::strerror(error)));
    return {};
}

}
