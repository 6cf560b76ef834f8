#pragma once

// Helpers for tests that run real engines: a temporary bundle holding the system's Node.js runtime and an engine
// script, environment changes undone at the end of the test, and bounded looks at our child processes.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Eventually.h"

namespace tovrek::testing {

inline std::filesystem::path const fixture_engine_script = TOVREK_SOURCE_DIR "/tests/fixtures/engine/server.js";
inline std::filesystem::path const demo_engine_script = TOVREK_SOURCE_DIR "/demo/engine/server.js";

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovrek-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(TemporaryFolder const&) = delete;
    TemporaryFolder& operator=(TemporaryFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string const& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline void write_file(std::filesystem::path const& path, std::string const& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::optional<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The Node.js runtime on PATH (the machine's), resolved; empty if there is none.
inline std::filesystem::path system_node()
{
    char const* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / "node";
        if (access(candidate.c_str(), X_OK) == 0)
            return std::filesystem::canonical(candidate);
    }
    return {};
}

// A bundle's resource directory laid out as the shell expects: resources/node and resources/app/server.js.
class EngineBundle {
public:
    enum class Runtime { Node, Missing, NotExecutable };

    explicit EngineBundle(std::filesystem::path script = fixture_engine_script, Runtime runtime = Runtime::Node)
    {
        auto engine = resource_dir() / "resources";
        std::filesystem::create_directories(engine / "app");
        if (!script.empty())
            std::filesystem::copy_file(script, engine / "app" / "server.js");
        if (runtime == Runtime::Node)
            std::filesystem::create_symlink(system_node(), engine / "node");
        if (runtime == Runtime::NotExecutable)
            write_file(engine / "node", "not a program\n");
    }

    std::filesystem::path resource_dir() const { return m_folder / "lib"; }
    std::filesystem::path runtime() const { return resource_dir() / "resources" / "node"; }
    std::filesystem::path app_folder() const { return resource_dir() / "resources" / "app"; }
    std::filesystem::path script() const { return app_folder() / "server.js"; }
    // A scratch folder for records, markers and output files, outside the bundle.
    std::filesystem::path scratch(std::string const& name) const { return m_folder / name; }

private:
    TemporaryFolder m_folder;
};

// Sets environment variables for the length of a test (the engine inherits them) and restores them after.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values)
    {
        for (auto& [name, value] : values)
            set(name, value);
    }
    ~ScopedEnvironment()
    {
        for (auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

    void set(std::string const& name, std::string const& value)
    {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(std::string const& name)
    {
        save(name);
        unsetenv(name.c_str());
    }

private:
    void save(std::string const& name)
    {
        if (m_saved.contains(name))
            return;
        char const* value = std::getenv(name.c_str());
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

// The record the fixture engine keeps (FIXTURE_RECORD), once it exists and satisfies the condition.
template<typename Condition>
std::optional<nlohmann::json> fixture_record(std::filesystem::path const& file, Condition condition,
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::optional<nlohmann::json> found;
    eventually([&] {
        auto text = read_file(file);
        if (!text)
            return false;
        auto record = nlohmann::json::parse(*text, nullptr, false);
        if (record.is_discarded() || !condition(record))
            return false;
        found = std::move(record);
        return true;
    }, limit);
    return found;
}

inline std::optional<nlohmann::json> fixture_record(std::filesystem::path const& file)
{
    return fixture_record(file, [](nlohmann::json const&) { return true; });
}

// The pids of this process's children, zombies included (a zombie still has its /proc entry).
inline std::vector<pid_t> our_children()
{
    std::vector<pid_t> children;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = read_file(entry.path() / "stat");
        if (!stat)
            continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses, so read after the last ")".
        std::istringstream fields(stat->substr(stat->rfind(')') + 1));
        char state;
        pid_t parent;
        if (fields >> state >> parent && parent == getpid())
            children.push_back(std::stoi(name));
    }
    return children;
}

// The process's state letter from /proc ('Z' for a zombie), or nothing once it is gone.
inline std::optional<char> process_state(pid_t pid)
{
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    std::istringstream fields(stat->substr(stat->rfind(')') + 1));
    char state;
    if (!(fields >> state))
        return std::nullopt;
    return state;
}

// Whether the pid is no child of ours any more: it has been reaped, and no zombie is left.
inline bool reaped(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// The NUL-separated strings of a /proc file such as cmdline or environ.
inline std::vector<std::string> proc_strings(pid_t pid, char const* file)
{
    std::vector<std::string> strings;
    auto text = read_file("/proc/" + std::to_string(pid) + "/" + file);
    if (!text)
        return strings;
    std::string current;
    for (char c : *text) {
        if (c == '\0') {
            strings.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return strings;
}

}
