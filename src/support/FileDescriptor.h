#pragma once

// A move-only owner of a file descriptor, and the few ways the shell opens one. Every descriptor opened here is
// close-on-exec, so a child started by any thread inherits only what it is explicitly given.

#include <expected>
#include <utility>

namespace tovrek {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Gives up ownership without closing.
    int release() { return std::exchange(m_fd, -1); }

    // Closes the descriptor held (if any) and takes the new one.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

// A blocking pipe, both ends close-on-exec. Fails with errno.
std::expected<Pipe, int> open_pipe();

// A socket, close-on-exec. Fails with errno.
std::expected<FileDescriptor, int> open_socket(int domain, int type);

}
