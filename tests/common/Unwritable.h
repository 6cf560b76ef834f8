#pragma once

// Makes a folder unwritable for this process for the life of the object, root included: the immutable flag when
// running as root (permissions do not hold root back), else mode 0555. Restores it afterwards.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tovrek::testing {

class Unwritable {
public:
    explicit Unwritable(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
        if (::geteuid() != 0) {
            std::error_code error;
            m_mode = std::filesystem::status(m_folder, error).permissions();
            std::filesystem::permissions(m_folder, std::filesystem::perms(0555), error);
            m_error = error ? error.message() : "";
            return;
        }
        m_root = true;
        if (!set_immutable(true))
            m_error = std::string("the immutable flag could not be set: ") + std::strerror(errno);
    }

    ~Unwritable()
    {
        if (!m_error.empty())
            return;
        if (m_root) {
            set_immutable(false);
            return;
        }
        std::error_code error;
        std::filesystem::permissions(m_folder, m_mode, error);
    }

    Unwritable(Unwritable const&) = delete;
    Unwritable& operator=(Unwritable const&) = delete;

    // Empty when the folder is unwritable now; else why not.
    std::string const& error() const { return m_error; }

private:
    bool set_immutable(bool on) const
    {
        int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        int saved = errno;
        ::close(fd);
        errno = saved;
        return done;
    }

    std::filesystem::path m_folder;
    bool m_root = false;
    std::filesystem::perms m_mode {};
    std::string m_error;
};

}
