#pragma once

// For a check that needs a capability this process lacks: the running test is run again, alone, in a child that
// unshare(1) starts in new namespaces. A user namespace of its own gives the child capabilities over what that
// namespace owns (a pid namespace it made, say), or makes it a user other than the owner of the files it sees.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Command.h"

namespace tovrek::testing {

inline constexpr char const* in_namespaces_variable = "TOVREK_TEST_IN_NAMESPACES";

// Whether this is the run started in the namespaces: there the capability is to be had, and a test that still
// lacks it fails rather than trying again.
inline bool in_namespaces()
{
    return std::getenv(in_namespaces_variable) != nullptr;
}

// Nothing when such namespaces cannot be made here; else whether the test passed in them. Its output shows in this
// test's output.
inline std::optional<bool> rerun_in_namespaces(std::vector<std::string> const& unshare_options)
{
    std::vector<std::string> probe { "unshare" };
    probe.insert(probe.end(), unshare_options.begin(), unshare_options.end());
    probe.push_back("true");
    if (run_command(probe) != 0)
        return std::nullopt;

    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> arguments { "unshare" };
    arguments.insert(arguments.end(), unshare_options.begin(), unshare_options.end());
    arguments.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    arguments.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    std::vector<char*> argv;
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::string marker = std::string(in_namespaces_variable) + "=1";
    std::vector<char*> envp;
    for (char** variable = environ; *variable; ++variable) {
        if (!std::string_view(*variable).starts_with("GTEST_OUTPUT=")) // the report file is this run's
            envp.push_back(*variable);
    }
    envp.push_back(marker.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same for a test that mounts a file system of its own: a mount namespace, in a user namespace unless root.
inline std::optional<bool> rerun_in_mount_namespace()
{
    return rerun_in_namespaces(::geteuid() == 0 ? std::vector<std::string> { "--mount" }
                                                : std::vector<std::string> { "--user", "--map-root-user", "--mount" });
}

}
