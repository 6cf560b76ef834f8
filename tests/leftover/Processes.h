#pragma once

// Real processes for the leftover tests: a Node.js runtime, the stand-in engine, children reaped by a thread of
// their own, and bounded waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tovrek::testing {

using namespace std::chrono_literals;

// Polls every 20 ms until the condition holds (true) or the limit has passed (false).
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = 10s);

// The full path of a program found on PATH; empty when there is none.
std::filesystem::path program_on_path(std::string const& name);

// A Node.js runtime whose program file is named "node", as the engine's is. The kernel reports a process's program
// file with links resolved, so a runtime installed under another name is copied once into the build folder.
// Empty when no runtime is installed.
std::filesystem::path node_runtime();

// The stand-in engine's script, tests/fixtures/leftover/server.js.
std::filesystem::path engine_script();

// "YYYY-MM-DDTHH:MM:SS.000Z" for seconds since the epoch.
std::string iso_time(std::int64_t secs);

// Writes folder/engine.json naming the pid and port, with startedAt when a time is given.
void write_record(std::filesystem::path const& folder, std::int32_t pid, std::uint16_t port,
    std::optional<std::int64_t> started_secs = std::nullopt);

// A child of this test started with exactly the given arguments and environment (argv[0] is the program's path).
// A thread reaps it as soon as it ends, so that it does not linger as a zombie that still answers kill(pid, 0).
// Ending the object kills a child that still runs.
class Child {
public:
    static std::unique_ptr<Child> start(std::vector<std::string> const& argv, std::vector<std::string> const& env);
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return m_pid; }

    // The wait status once the child has ended and been reaped, waiting up to the limit.
    std::optional<int> wait_for_end(std::chrono::milliseconds limit);
    bool has_ended() const;

private:
    explicit Child(pid_t pid);

    pid_t m_pid;
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::optional<int> m_status; // guarded by m_mutex
    std::thread m_reaper;
};

// The stand-in engine started by this test, with the given environment and extra arguments; it is running with its
// signal handling in place when this returns (nothing when it does not get there within 10 s).
// `ready_file` is where it tells so, and ready_file + ".term" where it notes a SIGTERM.
std::unique_ptr<Child> start_engine(std::filesystem::path const& ready_file, std::vector<std::string> const& env,
    std::vector<std::string> const& extra_args = {});

}
