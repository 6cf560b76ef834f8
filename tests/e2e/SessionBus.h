#pragma once

// A private session bus for end-to-end tests of the one-copy-per-session rule.

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

#include "AppRun.h"

extern char** environ;

namespace tovrek::e2e {

// A session bus of the test's own, as a desktop session has one. It starts no services on demand (the toolkit's
// accessibility bus would outlive the test).
class SessionBus {
public:
    explicit SessionBus(std::filesystem::path const& folder)
        : m_socket(folder / "bus")
    {
        auto config = folder / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << m_socket.string()
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        std::string config_option = "--config-file=" + config.string();
        char const* argv[] = { "dbus-daemon", config_option.c_str(), "--nofork", "--nopidfile", nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); // its warnings about fd limits
        if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~SessionBus()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }

    SessionBus(SessionBus const&) = delete;
    SessionBus& operator=(SessionBus const&) = delete;

    bool ready() const
    {
        std::error_code error;
        return m_pid > 0 && eventually([&] { return std::filesystem::is_socket(m_socket, error); });
    }

    std::string address() const { return "unix:path=" + m_socket.string(); }

private:
    std::filesystem::path m_socket;
    pid_t m_pid = -1;
};

}
