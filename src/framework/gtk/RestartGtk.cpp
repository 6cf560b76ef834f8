#include "framework/gtk/RestartGtk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tovrek::framework::gtk {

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
    execv(executable.c_str(), argv.data());
    return "the application could not be started again: " + std::string(std::strerror(errno));
}

}
