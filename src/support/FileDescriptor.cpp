#include "support/FileDescriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovrek {

namespace {

#if !defined(__linux__)
// Without the atomic flags, a child spawned by another thread between the open and this call could inherit the
// descriptor; the system offers nothing better there.
bool set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}
#endif

}

void FileDescriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd); // the descriptor is gone even when close reports EINTR
    m_fd = fd;
}

std::expected<Pipe, int> open_pipe()
{
    int fds[2];
#if defined(__linux__)
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
#else
    if (pipe(fds) != 0)
        return std::unexpected(errno);
    if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) {
        int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(error);
    }
#endif
    Pipe pipe;
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return pipe;
}

std::expected<FileDescriptor, int> open_socket(int domain, int type)
{
#if defined(__linux__)
    int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(errno);
    return FileDescriptor(fd);
#else
    int fd = ::socket(domain, type, 0);
    if (fd < 0)
        return std::unexpected(errno);
    FileDescriptor owned(fd);
    if (!set_cloexec(fd))
        return std::unexpected(errno);
    return owned;
#endif
}

}
