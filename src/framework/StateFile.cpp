#include "framework/StateFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrek::framework {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

std::string failure(std::filesystem::path const& file, std::string_view what)
{
    return file.string() + ": " + std::string(what);
}

std::string failure_errno(std::filesystem::path const& file, int error)
{
    // A link at the last step reads as "too many levels of symbolic links", which says little to a user.
    if (error == ELOOP)
        return failure(file, "is a symbolic link");
    // A pipe opened for writing without a reader.
    if (error == ENXIO)
        return failure(file, "is not a regular file");
    return failure(file, std::strerror(error));
}

// The open descriptor is of a regular file; fails with the reason otherwise.
std::expected<struct stat, std::string> regular(std::filesystem::path const& file, int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(failure_errno(file, errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(failure(file, "is not a regular file"));
    return status;
}

}

std::expected<std::optional<std::string>, std::string> read_state_file(std::filesystem::path const& file,
    std::size_t max_size)
{
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return std::unexpected(failure_errno(file, errno));
    }
    auto status = regular(file, fd.get());
    if (!status)
        return std::unexpected(status.error());
    auto too_large = failure(file, "is larger than " + std::to_string(max_size) + " bytes");
    if (static_cast<std::size_t>(status->st_size) > max_size)
        return std::unexpected(too_large);

    // Read to one byte past the limit: the file may grow while it is read.
    std::string text(max_size + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        auto got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(failure_errno(file, errno));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > max_size)
        return std::unexpected(too_large);
    text.resize(filled);
    return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> write_state_file(std::filesystem::path const& file, std::string_view text)
{
    auto temporary = file;
    temporary += ".tmp";
    // Whatever is at the temporary name (a leftover, or a link someone put there) goes first: unlinking removes
    // a link itself, never what it points to, and the exclusive create below then refuses anything that came back.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(failure_errno(temporary, errno));
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return std::unexpected(failure_errno(temporary, errno));
    std::size_t written = 0;
    while (written < text.size()) {
        auto put = ::write(fd.get(), text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            auto error = failure_errno(temporary, errno);
            ::unlink(temporary.c_str());
            return std::unexpected(error);
        }
        written += static_cast<std::size_t>(put);
    }
    if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
        auto error = failure_errno(file, errno);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

std::expected<void, std::string> prepare_private_file(std::filesystem::path const& file)
{
    // Write-only and non-blocking: a pipe without a reader fails at once instead of waiting for one.
    Descriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
        0600));
    if (fd.get() < 0)
        return std::unexpected(failure_errno(file, errno));
    if (auto status = regular(file, fd.get()); !status)
        return std::unexpected(status.error());
    if (::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(failure_errno(file, errno));
    return {};
}

}
