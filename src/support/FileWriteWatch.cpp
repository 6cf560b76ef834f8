#include "support/FileWriteWatch.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace tovrek {

#if defined(__linux__)

FileWriteWatch::FileWriteWatch(std::filesystem::path const& folder, std::string name)
    : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    , m_name(std::move(name))
{
    // Written in place, or written elsewhere and renamed over it (how a whole file replaces the old one at once).
    if (m_fd && inotify_add_watch(m_fd.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        m_fd.reset();
}

bool FileWriteWatch::written()
{
    bool seen = false;
    alignas(inotify_event) char buffer[4096];
    while (m_fd) {
        ssize_t count = ::read(m_fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break; // EAGAIN: nothing more for now
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
            auto const* event = reinterpret_cast<inotify_event const*>(buffer + offset);
            offset += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW)
                seen = true; // events were lost: it may have been among them
            else if (event->len > 0 && m_name == event->name)
                seen = true;
            if (event->mask & IN_IGNORED)
                m_fd.reset(); // the folder went away; nothing more will come
        }
    }
    return seen;
}

#else

FileWriteWatch::FileWriteWatch(std::filesystem::path const&, std::string name)
    : m_name(std::move(name))
{
}

bool FileWriteWatch::written()
{
    return false;
}

#endif

}
