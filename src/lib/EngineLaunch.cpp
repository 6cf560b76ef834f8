#include "lib/EngineLaunch.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/Log.h"
#include "lib/Sidecar.h"
#include "support/FileDescriptor.h"
#include "support/Spawn.h"
#include "support/ThreadName.h"
#include "support/Utf8.h"

extern char** environ;

namespace tovrek {

namespace {

// Appended to the shell's PATH: where package managers put tools the engine may call.
constexpr std::string_view extra_path = ":/opt/homebrew/bin:/usr/local/bin:/opt/local/bin";

constexpr std::string_view quitting = "Could not start Tovrek's engine: Tovrek is quitting.";

std::string error_text(int error)
{
    return std::strerror(error);
}

bool file_exists(std::filesystem::path const& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Lets the system choose a free loopback port. The listener is closed before the engine starts, so the port is
// free but not held.
std::expected<std::uint16_t, std::string> pick_port()
{
    auto socket = open_socket(AF_INET, SOCK_STREAM);
    if (!socket)
        return std::unexpected(error_text(socket.error()));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(error_text(errno));
    return ntohs(address.sin_port);
}

std::vector<std::string> engine_environment(std::uint16_t port)
{
    char const* shell_path = std::getenv("PATH");
    std::string path = shell_path && is_valid_utf8(shell_path) ? shell_path : "";
    path += extra_path;

    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view pair(*entry);
        auto name = pair.substr(0, pair.find('='));
        if (name == "PORT" || name == "PATH" || name == "TOVREK_PACKAGED" || name == "UV_THREADPOOL_SIZE")
            continue;
        environment.emplace_back(pair);
    }
    environment.push_back("PORT=" + std::to_string(port));
    environment.push_back("PATH=" + path);
    environment.push_back("TOVREK_PACKAGED=1");
    environment.push_back("UV_THREADPOOL_SIZE=16");
    return environment;
}

// The pumps still reading. Never destroyed: a detached pump may still end while the process exits.
struct RunningPumps {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

RunningPumps& running_pumps()
{
    static auto* pumps = new RunningPumps;
    return *pumps;
}

void start_pump(FileDescriptor fd, EngineStream stream, std::shared_ptr<EngineErrorTail> tail = nullptr)
{
    auto& pumps = running_pumps();
    auto pump_ended = [&pumps] {
        std::lock_guard lock(pumps.mutex);
        --pumps.count;
        pumps.ended.notify_all();
    };
    {
        std::lock_guard lock(pumps.mutex);
        ++pumps.count;
    }
    try {
        std::thread([fd = std::move(fd), stream, tail = std::move(tail), pump_ended]() mutable {
            name_this_thread(stream == EngineStream::Output ? "engine-stdout" : "engine-stderr");
            pump_engine_output(fd.release(), stream, tail.get());
            pump_ended();
        }).detach();
    } catch (...) {
        pump_ended();
        throw;
    }
}

void log_engine_line(std::string_view line, spdlog::level::level_enum level)
{
    auto& logger = log::batched(log::lib_target);
    if (!logger.should_log(level))
        return;
    if (is_valid_utf8(line))
        logger.log(level, "engine: {}", line);
    else
        logger.log(level, "engine: {}", to_utf8_lossy(line));
}

}

void pump_engine_output(int fd, EngineStream stream, EngineErrorTail* tail)
{
    FileDescriptor owned(fd);
    auto level = stream == EngineStream::Output ? spdlog::level::info : spdlog::level::warn;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        log_engine_line(line, level);
        if (tail)
            tail->add(line);
    };

    std::string pending; // the start of a line whose "\n" has not come yet; it may grow without limit
    char buffer[8192];
    for (;;) {
        ssize_t count = ::read(owned.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        std::string_view chunk(buffer, static_cast<std::size_t>(count));
        for (auto newline = chunk.find('\n'); newline != chunk.npos; newline = chunk.find('\n')) {
            if (pending.empty()) {
                deliver(chunk.substr(0, newline));
            } else {
                pending.append(chunk.substr(0, newline));
                deliver(pending);
                pending.clear();
            }
            chunk.remove_prefix(newline + 1);
        }
        pending.append(chunk);
        // One write for all the lines of this read: a flood costs a write per read, not per line.
        log::batched(log::lib_target).flush();
    }
    // A last line without "\n" still counts; a "\r" before the end of the stream is the engine's own text.
    if (!pending.empty()) {
        log_engine_line(pending, level);
        if (tail)
            tail->add(pending);
    }
    log::batched(log::lib_target).flush();
    if (tail)
        tail->mark_ended();
}

bool wait_for_engine_output(std::chrono::milliseconds limit)
{
    auto& pumps = running_pumps();
    std::unique_lock lock(pumps.mutex);
    return pumps.ended.wait_for(lock, limit, [&pumps] { return pumps.count == 0; });
}

std::expected<std::uint16_t, std::string> start_sidecar(framework::App const& app)
{
    auto resource_dir = app->resource_dir();
    if (!resource_dir)
        return std::unexpected("Could not find the application's own files: " + resource_dir.error());

    // The program path must not depend on the working directory that the child changes to.
    std::error_code ignored;
    auto engine_folder = std::filesystem::absolute(*resource_dir, ignored) / "resources";
    auto runtime = engine_folder / "node";
    auto app_folder = engine_folder / "app";
    auto script = app_folder / "server.js";

    if (!file_exists(runtime))
        return std::unexpected("The application is missing its runtime. Reinstall Tovrek.");
    if (!file_exists(script))
        return std::unexpected("The application is missing its server. Reinstall Tovrek.");

    auto port = pick_port();
    if (!port)
        return std::unexpected("Could not open a local port: " + port.error());

    // Held until the engine is stored, so that a quit that comes now waits for it and then ends it.
    auto& sidecar = app.state<Sidecar>();
    auto launching = sidecar.hold_for_launch();
    if (!launching)
        return std::unexpected(std::string(quitting));

    SpawnRequest request;
    request.program = runtime;
    request.arguments = { runtime.string(), "--max-old-space-size=4096", script.string() };
    request.environment = engine_environment(*port);
    request.working_directory = app_folder;
    auto spawned = spawn_with_pipes(request);
    if (!spawned)
        return std::unexpected("Could not start Tovrek's engine: " + error_text(spawned.error()));
    EngineChild child;
    child.pid = spawned->pid;

    // Without a reader the engine would block, or die of a broken pipe, as soon as it writes a line. An engine
    // whose output cannot be read is not kept.
    try {
        start_pump(std::move(spawned->output), EngineStream::Output);
        start_pump(std::move(spawned->errors), EngineStream::Errors, sidecar.error_tail);
    } catch (std::system_error const& error) {
        end_engine(child);
        return std::unexpected("Could not start Tovrek's engine: " + error.code().message());
    }

    if (!sidecar.store(child, *port))
        return std::unexpected(std::string(quitting));
    return *port;
}

}
