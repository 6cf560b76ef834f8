/*
 * Starts the built program through popen with both display variables removed and compares its exit
 * status and exact text with what is expected; each call is a fresh process, so the checks share
 * no state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace {

struct Outcome {
    // Stays -1 when the pipe cannot be opened, which no real exit status (0 to 255) can equal.
    int status = -1;
    std::string text;
};

// Runs the shell with no display at all and reads what the shell command gives back (standard output, or
// standard error when the command says so).
Outcome run_without_display(std::string const& arguments_and_redirection)
{
    // The quotes keep a path with spaces in one piece; the arguments stay unquoted so that sh acts
    // on their redirections.
    std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + TOVREK_E2E_APP + "' "
        + arguments_and_redirection;
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return outcome;
    char buffer[512];
    // The buffer is not NUL-terminated, hence the explicit count.
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
        outcome.text.append(buffer, read);
    int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}

TEST(E2eCommandLine, HelpIsAnsweredWithoutADisplay)
{
    auto help = run_without_display("--help 2>&1");
    EXPECT_EQ(help.status, 0) << help.text;
    EXPECT_TRUE(help.text.starts_with("Usage: tovrek [--help | --version | --install-update FILE [--signature PATH]]\n")) << help.text;
    EXPECT_EQ(help.text.find("display"), std::string::npos) << help.text;

    auto version = run_without_display("--version 2>&1");
    EXPECT_EQ(version.status, 0) << version.text;
    EXPECT_EQ(version.text, std::string("Tovrek ") + TOVREK_E2E_VERSION + "\n");
}

TEST(E2eCommandLine, UnknownOptionGetsTheShortUsageOnStandardErrorAndStatusTwo)
{
    // Order matters: standard error takes over the pipe first, then standard output is dropped.
    // Reversed, both would go to /dev/null.
    auto errors = run_without_display("--bogus 2>&1 >/dev/null");
    EXPECT_EQ(errors.status, 2);
    EXPECT_EQ(errors.text,
        "tovrek: unknown option '--bogus'\nUsage: tovrek [--help | --version | --install-update FILE [--signature PATH]]\nTry 'tovrek --help' for more information.\n");
    EXPECT_EQ(run_without_display("--bogus 2>/dev/null").text, "") << "nothing on standard output";
}
