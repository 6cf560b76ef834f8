#include "framework/gtk/RestartGtk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <unistd.h>

namespace tovrek::framework::gtk {

namespace {

// Descriptors that libraries opened without close-on-exec (the web engine's, the random source's, ...) would pass
// into the new image, a few more with every restart. The new image starts as fresh as a first launch.
void close_descriptors_on_exec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11 know no such flag: mark the open ones one by one.
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        char* end = nullptr;
        auto name = entry.path().filename().string();
        long fd = std::strtol(name.c_str(), &end, 10);
        if (*end != '\0' || fd < 3)
            continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}

void reap_inherited_children()
{
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        for (GPid pid; children >> pid;)
            g_child_watch_add(pid, [](GPid, gint, gpointer) { }, nullptr); // reaped; nothing else to do
    }
}

std::expected<std::filesystem::path, std::string> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    if (error)
        return std::unexpected("the running executable could not be found: " + error.message());
    return path;
}

std::string restart_executable(std::filesystem::path const& executable, std::vector<std::string> const& arguments)
{
    std::vector<char*> argv;
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The new image inherits this thread's signal mask; a signal blocked here (the stop-signal watcher may block
    // some) would stay blocked there before anything in it could unblock it.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);

    std::fflush(nullptr); // what is buffered would be lost with the old image
    close_descriptors_on_exec();
    execv(executable.c_str(), argv.data());
    return "the application could not be started again: " + std::string(std::strerror(errno));
}

}
