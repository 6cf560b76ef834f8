// Log flood: an engine that prints as fast as it can must neither lose lines nor be slowed much by the shell. A real
// Node.js process prints 200,000 lines to a pipe (Node writes to pipes synchronously, so a slow reader holds it up);
// the time is from its start to its end. The pipe is read three ways, each on a thread of its own as the engine's
// output pump is:
//   plain pipe   a reader that copies what it reads to a file, as `engine > file` would;
//   pump         the shell's output pump, the log going to a file in place of standard output;
//   pump + file  the same, with the log file in the state folder beside it (rotated at 5 MiB, 3 kept).
// Each prints its median time. Goal: every line arrives, and the engine takes at most 1.5x as long with the pump and
// the log file as with the plain pipe.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>

#include "ScratchDir.h"
#include "framework/Log.h"
#include "lib/EngineLaunch.h"

using namespace tovrek;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

extern char** environ;

namespace {

constexpr int lines = 200000;
constexpr int runs = 5;

constexpr char const* flood_script = "const n = Number(process.argv[1]);"
    "for (let i = 0; i < n; ++i) console.log('[engine] request ' + i + ' served in 3 ms, 1834 bytes, GET /api/version');";

// Runs the engine with its standard output on a pipe that `read` drains on a thread; the engine's time in ms.
double through_pipe(std::function<void(int fd)> const& read)
{
    int fds[2];
    if (::pipe(fds) != 0)
        std::abort();
    std::thread reader([&] { read(fds[0]); });
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string count = std::to_string(lines);
    char const* argv[] = { "node", "-e", flood_script, count.c_str(), nullptr };
    auto started = Clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double took = Milliseconds(Clock::now() - started).count();
    reader.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
    return took;
}

std::size_t count_lines(fs::path const& file, std::string const& text)
{
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}

int main()
{
    std::vector<double> plain, pump, pump_file;
    bool lost = false;
    for (int run = 0; run < runs; ++run) {
        testing::ScratchDir scratch("tovrek-log-flood");

        auto copy = scratch / "plain.txt";
        plain.push_back(through_pipe([&](int fd) {
            int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            char buffer[8192];
            for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
                if (::write(out, buffer, static_cast<std::size_t>(count)) != count)
                    std::abort();
            ::close(out);
            ::close(fd);
        }));

        auto stdout_only = scratch / "stdout-only.txt";
        log::init_with_sink(std::make_shared<spdlog::sinks::basic_file_sink_st>(stdout_only.string(), true));
        pump.push_back(through_pipe([](int fd) { pump_engine_output(fd, EngineStream::Output); }));

        auto standard_output = scratch / "stdout.txt";
        fs::create_directories(scratch / "state");
        if (!log::init_with_file(std::make_shared<spdlog::sinks::basic_file_sink_st>(standard_output.string(), true),
                scratch / "state/tovrek.log"))
            std::abort();
        pump_file.push_back(through_pipe([](int fd) { pump_engine_output(fd, EngineStream::Output); }));
        log::init_with_sink(std::make_shared<spdlog::sinks::basic_file_sink_st>("/dev/null"));

        // Nothing lost: every line on standard output, and the newest ones in the log file up to the very last.
        std::string last = "request " + std::to_string(lines - 1) + " served";
        if (count_lines(copy, "served") != lines || count_lines(stdout_only, "] engine: [engine] request ") != lines
            || count_lines(standard_output, "] engine: [engine] request ") != lines
            || count_lines(scratch / "state/tovrek.log", last) != 1)
            lost = true;
    }
    double ratio = median(pump_file) / median(plain);
    std::printf("log flood: the engine printing %d lines, median of %d runs\n", lines, runs);
    std::printf("  plain pipe    %8.1f ms\n", median(plain));
    std::printf("  pump          %8.1f ms (%.2fx)\n", median(pump), median(pump) / median(plain));
    std::printf("  pump + file   %8.1f ms (%.2fx)\n", median(pump_file), ratio);
    std::printf("  lines lost: %s; goal: none, and pump + file at most 1.5x the plain pipe: %s\n",
        lost ? "some" : "none", !lost && ratio <= 1.5 ? "met" : "NOT MET");
    return lost || ratio > 1.5 ? 1 : 0;
}
