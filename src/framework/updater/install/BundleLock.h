#pragma once

// One process at a time changes what lies beside a bundle: the start-up recovery, an install (the updater's and the
// install scripts'), a rollback and a confirmation each hold an advisory lock on the bundle's parent folder, the
// same one `flock` takes in the scripts. A lock on the folder itself leaves no file behind.

#include <expected>
#include <filesystem>
#include <string>

namespace tovrek::framework {

class BundleLock {
public:
    // Waits until no other process holds the lock of the bundle's parent folder, then holds it.
    static std::expected<BundleLock, std::string> acquire(std::filesystem::path const& bundle);

    BundleLock(BundleLock&& other) noexcept;
    BundleLock& operator=(BundleLock&&) = delete;
    ~BundleLock();

private:
    explicit BundleLock(int fd);
    int m_fd = -1;
};

// Whether this process may act as the bundle's running copy.
enum class RunningCopy {
    This,    // no other process runs this bundle: this one now counts as its running copy, until it ends
    Another, // another process runs it (a launch that will hand over to it, or one beside it without a session bus)
};

// Decides, under the lock, whether another process already runs the bundle, and if not marks this one as its
// running copy for the rest of its life (a shared lock on the bundle folder, released when the process ends or
// starts a new image).
RunningCopy claim_running_copy(BundleLock const& held, std::filesystem::path const& bundle);

}
