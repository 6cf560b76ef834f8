#pragma once

// Waiting for a process to end without sleeping past the moment it does.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <poll.h>

namespace tovrek {

// Waits until `ended()` holds or `limit` has passed, and says whether it holds. With an exit descriptor (a pidfd,
// readable once its process has ended) the wait sleeps in poll() and wakes at the end itself; with -1 it looks
// every 50 ms.
template <typename Ended>
bool wait_for_end(Ended const& ended, int exit_fd, std::chrono::steady_clock::duration limit)
{
    using namespace std::chrono;
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        if (ended())
            return true;
        auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return false;
        if (exit_fd < 0) {
            std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(50)));
            continue;
        }
        // Rounded up, so that a wait never wakes just before its deadline and spins.
        pollfd exit { exit_fd, POLLIN, 0 };
        ::poll(&exit, 1, static_cast<int>(ceil<milliseconds>(left).count()));
    }
}

}
