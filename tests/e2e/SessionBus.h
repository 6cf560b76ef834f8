#pragma once

// A session bus of the test's own, as a desktop session has one.

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "AppRun.h"
#include "ShellTest.h"

extern char** environ;

namespace tovrek::e2e {

class SessionBus {
public:
    enum class Services {
        None,     // starts nothing on demand: the toolkit's accessibility bus would outlive the test
        Standard, // the session's services, started on demand as on a desktop; ended with the bus
    };

    explicit SessionBus(std::filesystem::path const& folder, Services services = Services::None)
        : m_socket(folder / "bus")
    {
        auto config = folder / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << m_socket.string() << "</listen>"
                              << (services == Services::Standard ? "<standard_session_servicedirs/>" : "")
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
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
        // Services it started go with it, with whatever they started in turn.
        auto services = children_of(m_pid);
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        for (auto pid : services)
            ::kill(pid, SIGTERM);
        eventually([&] {
            for (auto pid : services)
                if (::kill(pid, 0) == 0 && !zombie(pid))
                    return false;
            return true;
        });
    }

    SessionBus(SessionBus const&) = delete;
    SessionBus& operator=(SessionBus const&) = delete;

    bool ready() const
    {
        std::error_code error;
        return m_pid > 0 && eventually([&] { return std::filesystem::is_socket(m_socket, error); });
    }

    std::string address() const { return "unix:path=" + m_socket.string(); }

    // Whether a client owns the name on this bus.
    bool has_owner(std::string const& name) const
    {
        auto command = "timeout 10 dbus-send --bus=" + address() + " --print-reply --dest=org.freedesktop.DBus "
            + "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null";
        std::string output;
        if (auto* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (auto got = std::fread(buffer, 1, sizeof buffer, pipe))
                output.append(buffer, got);
            ::pclose(pipe);
        }
        return output.find("boolean true") != std::string::npos;
    }

private:
    static bool zombie(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto end = text.rfind(')');
        return end == std::string::npos || text.compare(end + 2, 1, "Z") == 0;
    }

    // Every process below `parent`, children before grandchildren.
    static std::vector<pid_t> children_of(pid_t parent)
    {
        std::vector<pid_t> found { parent };
        for (std::size_t i = 0; i < found.size(); ++i) {
            for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
                auto name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                std::ifstream stat(entry.path() / "stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                auto end = text.rfind(')');
                if (end == std::string::npos)
                    continue;
                int ppid = 0;
                if (std::sscanf(text.c_str() + end + 2, "%*c %d", &ppid) == 1 && ppid == found[i])
                    found.push_back(std::stoi(name));
            }
        }
        found.erase(found.begin());
        return found;
    }

    std::filesystem::path m_socket;
    pid_t m_pid = -1;
};

}
