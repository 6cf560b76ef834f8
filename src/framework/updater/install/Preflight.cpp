/*
 * Runs two programs of a release's tree with --version and judges them by their exit and first
 * line of output. Both checks go through run_briefly, which starts the program with a pipe as its
 * standard output, collects the text while watching for its end, and kills it at the deadline. A
 * run gets back to the checks only when the program exited with status 0; a start failure, a
 * signal, a timeout or another status becomes the reason text, which the checks pass on unchanged.
 */
#include "framework/updater/install/Preflight.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tovrek::framework {

namespace {

// Enough for a version line; more is not read.
constexpr std::size_t max_output = 4096;

// What a short run of a program printed and how it ended.
struct BriefRun {
    std::string output; // standard output, at most max_output bytes of it
    int status = 0;     // the wait status
};

// This process's environment with LD_BIND_NOW=1: the dynamic loader resolves every symbol before the program
// runs, not when it is first called.
struct Environment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

Environment binding_now_environment()
{
    Environment environment;
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("LD_BIND_NOW="))
            environment.entries.emplace_back(*entry);
    environment.entries.emplace_back("LD_BIND_NOW=1");
    // The pointers are taken only once the list is full: a growing vector moves its strings, and
    // short ones keep their text inside the string object. Returning the struct hands over the
    // vectors' storage, so the pointers stay right.
    for (auto& entry : environment.entries)
        environment.pointers.push_back(entry.data());
    environment.pointers.push_back(nullptr);
    return environment;
}

// Runs the program with one argument, standard input from /dev/null and standard error dropped, for at most the
// limit. `what` names it in the failure texts ("the new shell").
std::expected<BriefRun, std::string> run_briefly(std::filesystem::path const& program, char const* argument,
    std::string const& what, std::chrono::milliseconds limit)
{
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child when it starts the program; the copy that dup2
    // makes as standard output lacks the flag and stays.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(what + " could not be tried (" + std::string(std::strerror(errno)) + ")");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = program.string();
    std::string argument_text = argument;
    char* argv[] = { path.data(), argument_text.data(), nullptr };
    auto environment = binding_now_environment();
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environment.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now; kept open, it would hold back the end of the output
    // for good. posix_spawn returns its error instead of setting errno.
    if (spawned != 0) {
        ::close(out[0]);
        return std::unexpected(what + " cannot be started (" + std::string(std::strerror(spawned)) + ")");
    }

    BriefRun run;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (open) {
            pollfd wait { out[0], POLLIN, 0 };
            // Waits at most 50 ms at a time, so an exit is noticed soon even when a process the
            // program left behind keeps the pipe open and silent.
            if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0) {
                char buffer[1024];
                ssize_t got = ::read(out[0], buffer, sizeof buffer);
                // Past the limit the text is still read but dropped; left unread, it would fill
                // the pipe and block the program until the deadline.
                if (got > 0 && run.output.size() < max_output)
                    run.output.append(buffer, static_cast<std::size_t>(got));
                else if (got == 0)
                    open = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ended = ::waitpid(pid, &run.status, WNOHANG) == pid;
    }
    // Without O_NONBLOCK this last read would wait for as long as another process holds the write
    // end.
    if (ended) {
        // What the program wrote just before it ended is still in the pipe.
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        char buffer[1024];
        for (ssize_t got; open && run.output.size() < max_output && (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
            run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // The wait after SIGKILL reaps the child, so no zombie is left.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
        return std::unexpected(what + " did not answer within " + std::to_string(limit.count()) + " ms");
    }
    if (!WIFEXITED(run.status))
        return std::unexpected(what + " ended with signal " + std::to_string(WTERMSIG(run.status)));
    if (WEXITSTATUS(run.status) != 0)
        return std::unexpected(what + " exits with status " + std::to_string(WEXITSTATUS(run.status)));
    return run;
}

std::string first_line(std::string const& output)
{
    return output.substr(0, output.find('\n'));
}

}

std::expected<void, std::string> preflight_shell(std::filesystem::path const& tree, std::string const& product,
    std::string const& version, std::chrono::milliseconds limit)
{
    auto run = run_briefly(tree / shell_path, "--version", "the new shell", limit);
    if (!run)
        return std::unexpected(run.error());
    auto line = first_line(run->output);
    // The comparison is exact: for "Tovrek" and "1.2.0" the line must be "Tovrek 1.2.0", and a
    // trailing space already fails it.
    if (line != product + " " + version)
        return std::unexpected("the new shell says it is \"" + line + "\", not " + product + " " + version);
    return {};
}

std::expected<void, std::string> preflight_runtime(std::filesystem::path const& tree, std::chrono::milliseconds limit)
{
    auto run = run_briefly(tree / runtime_path, "--version", "the new engine runtime", limit);
    if (!run)
        return std::unexpected(run.error());
    auto line = first_line(run->output);
    if (!line.starts_with('v'))
        return std::unexpected("the new engine runtime says \"" + line + "\" when asked for its version");
    return {};
}

}
