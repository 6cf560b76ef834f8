#include "framework/updater/install/BundleLock.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tovrek::framework {

namespace {

int lock_waiting(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// The bundle folder this process runs, kept open with its shared lock; -1 while it runs none.
std::mutex running_mutex;
int running_fd = -1; // guarded by running_mutex

bool same_folder(int fd, std::filesystem::path const& path)
{
    struct stat held {}, now {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev
        && held.st_ino == now.st_ino;
}

}

std::expected<BundleLock, std::string> BundleLock::acquire(std::filesystem::path const& bundle)
{
    auto parent = bundle.parent_path();
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("the folder " + parent.string() + " could not be opened: " + std::system_category().message(errno));
    if (int error = lock_waiting(fd, LOCK_EX)) {
        ::close(fd);
        return std::unexpected("the folder " + parent.string() + " could not be locked: " + std::system_category().message(error));
    }
    return BundleLock(fd);
}

BundleLock::BundleLock(int fd)
    : m_fd(fd)
{
}

BundleLock::BundleLock(BundleLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

BundleLock::~BundleLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing the only descriptor releases the lock
}

RunningCopy claim_running_copy(BundleLock const&, std::filesystem::path const& bundle)
{
    std::lock_guard lock(running_mutex);
    if (running_fd >= 0 && same_folder(running_fd, bundle))
        return RunningCopy::This;
    int fd = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return RunningCopy::This; // no folder to run: nothing another copy could be running either
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return RunningCopy::Another;
    }
    // Turning the test into the lasting shared lock is not one step, but every test is made under the folder lock.
    lock_waiting(fd, LOCK_SH);
    if (running_fd >= 0)
        ::close(running_fd); // the tree this process ran before a rollback put another one in its place
    running_fd = fd;
    return RunningCopy::This;
}

}
