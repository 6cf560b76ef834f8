/*
 * Starts and watches real child processes for tests, and writes the engine.json records that go
 * with them. start_engine finds a runtime, spawns the script through Child::start and polls until
 * the ready file appears or the child ends. Each Child has a thread blocked in waitpid, which
 * stores the wait status under the mutex and wakes waiters; the other methods only read that
 * status.
 */
#include "Processes.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrek::testing {

bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the deadline, so the condition is tried at least once even with a limit of
        // zero.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::filesystem::path program_on_path(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        auto colon = folders.find(':');
        // Without a colon, substr takes the whole rest, which is then the last folder.
        std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            break;
        folders.remove_prefix(colon + 1);
    }
    return {};
}

std::filesystem::path node_runtime()
{
    auto found = program_on_path("node");
    if (found.empty())
        return {};
    std::error_code error;
    auto real = std::filesystem::canonical(found, error);
    if (error)
        return {};
    if (real.filename() == "node")
        return real;
    auto copy = std::filesystem::path(TOVREK_BINARY_DIR) / "leftover-runtime" / "node";
    if (!std::filesystem::exists(copy)) {
        std::filesystem::create_directories(copy.parent_path(), error);
        auto partial = copy;
        // Copying under a name with this process's pid and then renaming keeps test processes that
        // run at once from seeing a half-written runtime.
        partial += "." + std::to_string(::getpid());
        std::filesystem::copy_file(real, partial, std::filesystem::copy_options::overwrite_existing, error);
        if (!error)
            std::filesystem::rename(partial, copy, error);
        if (error)
            return {};
    }
    return copy;
}

std::filesystem::path engine_script()
{
    return std::filesystem::path(TOVREK_SOURCE_DIR) / "tests/fixtures/leftover/server.js";
}

std::string iso_time(std::int64_t secs)
{
    std::time_t time = static_cast<std::time_t>(secs);
    std::tm parts {};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

void write_record(std::filesystem::path const& folder, std::int32_t pid, std::uint16_t port,
    std::optional<std::int64_t> started_secs)
{
    std::ofstream file(folder / "engine.json", std::ios::trunc);
    file << "{\"pid\": " << pid << ", \"port\": " << port;
    if (started_secs)
        file << ", \"startedAt\": \"" << iso_time(*started_secs) << "\"";
    file << ", \"version\": \"test\"}";
}

namespace {

// The pointers borrow from the strings, which must outlive the result; the closing null marks the
// end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string> const& strings)
{
    std::vector<char*> result;
    for (auto const& text : strings)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

}

std::unique_ptr<Child> Child::start(std::vector<std::string> const& argv, std::vector<std::string> const& env)
{
    auto args = pointers(argv);
    auto environment = pointers(env);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv.at(0).c_str(), nullptr, nullptr, args.data(), environment.data()) != 0)
        return nullptr;
    return std::unique_ptr<Child>(new Child(pid));
}

Child::Child(pid_t pid)
    : m_pid(pid)
{
    // Waits without holding the mutex, so has_ended can answer while the child still runs.
    m_reaper = std::thread([this] {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_ended.notify_all();
    });
}

Child::~Child()
{
    // Without the kill, join would block until the child ended by itself.
    if (!has_ended())
        ::kill(m_pid, SIGKILL);
    m_reaper.join();
}

std::optional<int> Child::wait_for_end(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate covers a child that ended before this call as well as spurious wakeups; on
    // timeout the status is still empty.
    m_ended.wait_for(lock, limit, [&] { return m_status.has_value(); });
    return m_status;
}

bool Child::has_ended() const
{
    std::lock_guard lock(m_mutex);
    return m_status.has_value();
}

std::unique_ptr<Child> start_engine(std::filesystem::path const& ready_file, std::vector<std::string> const& env,
    std::vector<std::string> const& extra_args)
{
    auto node = node_runtime();
    if (node.empty())
        return nullptr;
    std::vector<std::string> argv { node.string(), engine_script().string(), "--ready=" + ready_file.string() };
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto child = Child::start(argv, env);
    // Watching for the child's end avoids waiting out the full limit after an early exit. The
    // second has_ended turns down a child that wrote the file and then ended.
    if (!child || !wait_until([&] { return std::filesystem::exists(ready_file) || child->has_ended(); })
        || child->has_ended())
        return nullptr;
    return child;
}

}
