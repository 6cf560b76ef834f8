/*
 * Sends the lines of all named loggers through one shared sink whose destination can be replaced
 * while the program runs. Until an init function is called, lines go to standard output at info
 * level. init adds a rotating file in the state folder and falls back to standard output alone
 * when that fails. Loggers are made on first use, kept in a registry under its mutex and never
 * removed, so the references handed out stay valid.
 */
#include "framework/Log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "framework/StateFile.h"
#include "framework/StateFolder.h"

namespace tovrek::log {

namespace {

// spdlog names its levels "warning" and "critical" in lower case; our lines say "WARN" and "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& message, std::tm const&, spdlog::memory_buf_t& out) override
    {
        std::string_view text;
        switch (message.level) {
        case spdlog::level::trace: text = "TRACE"; break;
        case spdlog::level::debug: text = "DEBUG"; break;
        case spdlog::level::info: text = "INFO"; break;
        case spdlog::level::warn: text = "WARN"; break;
        // Covers both err and critical.
        default: text = "ERROR"; break;
        }
        out.append(text.data(), text.data() + text.size());
    }

    // A formatter is cloned when a combined sink hands it to its members, and the clone needs its
    // own copy of this flag.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_format()
{
    // The flag is added before the pattern is set, because setting the pattern compiles it, and
    // '*' must be known by then. Times are in UTC.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return formatter;
}

std::shared_ptr<spdlog::sinks::sink> formatted(std::shared_ptr<spdlog::sinks::sink> sink)
{
    sink->set_formatter(line_format());
    // The sink lets everything through, so the loggers' levels alone decide what is written.
    sink->set_level(spdlog::level::trace);
    return sink;
}

// The one sink every logger writes to. Its destination can be swapped while other threads log, so loggers
// never change their sink lists after creation.
class SwitchSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    SwitchSink()
        : m_destination(formatted(std::make_shared<spdlog::sinks::stdout_sink_mt>()))
    {
    }

    void set_destination(std::shared_ptr<spdlog::sinks::sink> destination)
    {
        // The base class holds this same mutex while it writes a line, so a swap waits for a line
        // in progress and the old destination is not released under it.
        std::lock_guard lock(mutex_);
        m_destination = std::move(destination);
    }

protected:
    // Runs with the base class's mutex held, which is why a destination may itself be
    // single-threaded. The message is passed on unformatted; the destination applies the line
    // format.
    void sink_it_(spdlog::details::log_msg const& message) override { m_destination->log(message); }
    void flush_() override { m_destination->flush(); }

private:
    std::shared_ptr<spdlog::sinks::sink> m_destination;
};

// The mutex guards the level, the file and both maps. The sink pointer stays the same for good;
// just the destination inside it changes. A name may have an entry in both maps, since the two
// kinds differ in when they flush.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<SwitchSink> sink = std::make_shared<SwitchSink>();
    spdlog::level::level_enum level = spdlog::level::info;
    std::optional<std::filesystem::path> file;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> batched_loggers;
};

Registry& registry()
{
    static Registry* the = new Registry; // never destroyed: detached threads may still log during exit
    return *the;
}

}

namespace {

void set_destination(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level,
    std::optional<std::filesystem::path> file)
{
    auto& the = registry();
    // Held over all the steps, so a logger being created meanwhile either is in a map and gets the
    // new level below, or starts with it.
    std::lock_guard lock(the.mutex);
    the.sink->set_destination(formatted(std::move(sink)));
    the.level = level;
    the.file = std::move(file);
    for (auto& [name, logger] : the.loggers)
        logger->set_level(level);
    for (auto& [name, logger] : the.batched_loggers)
        logger->set_level(level);
}

}

void init_with_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level)
{
    set_destination(std::move(sink), level, std::nullopt);
}

// On either failure the main sink is still installed, so logging goes on without a file and the
// caller gets the reason.
std::expected<void, std::string> init_with_file(std::shared_ptr<spdlog::sinks::sink> main,
    std::filesystem::path const& file, FileLimits limits)
{
    // Opened only when it is a private regular file: the library's own open would wait for ever on a pipe.
    if (auto prepared = tovrek::framework::prepare_private_file(file); !prepared) {
        set_destination(std::move(main), spdlog::level::info, std::nullopt);
        return std::unexpected(prepared.error());
    }
    // The file that a rotation starts is created private as well (the library's own would follow the umask).
    spdlog::file_event_handlers events;
    events.before_open = [](spdlog::filename_t const& name) { (void)tovrek::framework::prepare_private_file(name); };
    std::shared_ptr<spdlog::sinks::sink> rotating;
    // The false argument means an existing file is continued at start, not rotated. The
    // constructor throws when the file can't be opened.
    try {
        // Single-threaded sinks: the switch sink in front of them already serialises every line.
        rotating = std::make_shared<spdlog::sinks::rotating_file_sink_st>(file.string(), limits.max_size,
            limits.max_files, false, events);
    } catch (spdlog::spdlog_ex const& error) {
        set_destination(std::move(main), spdlog::level::info, std::nullopt);
        return std::unexpected(std::string(error.what()));
    }
    // Both members are added before set_destination applies the format, since the combined sink
    // passes a formatter on to the members it has at that moment.
    auto both = std::make_shared<spdlog::sinks::dist_sink_st>();
    both->add_sink(std::move(main));
    both->add_sink(std::move(rotating));
    set_destination(std::move(both), spdlog::level::info, file);
    return {};
}

void init()
{
    auto folder = tovrek::framework::ensure_state_folder();
    if (!folder) {
        init_with_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        // Logged after the sink is in place, so the warning itself goes to the new destination.
        framework().warn("no log file is written: the state folder is not usable: {}", folder.error());
        return;
    }
    if (auto opened = init_with_file(std::make_shared<spdlog::sinks::stdout_sink_st>(), *folder / "tovrek.log");
        !opened)
        framework().warn("no log file is written: {}", opened.error());
}

// Returns a copy made under the lock; empty while no log file is in use.
std::optional<std::filesystem::path> file()
{
    auto& the = registry();
    std::lock_guard lock(the.mutex);
    return the.file;
}

void flush()
{
    // The registry lock is dropped before flushing, so a slow disk doesn't hold up threads that
    // are looking up a logger.
    auto sink = [] {
        auto& the = registry();
        std::lock_guard lock(the.mutex);
        return the.sink;
    }();
    sink->flush();
}

spdlog::logger& target(std::string_view name)
{
    auto& the = registry();
    std::lock_guard lock(the.mutex);
    if (auto found = the.loggers.find(name); found != the.loggers.end())
        return *found->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), the.sink);
    logger->set_level(the.level);
    // Trace is the lowest level, so each line written is flushed at once and survives a crash that
    // follows.
    logger->flush_on(spdlog::level::trace);
    return *the.loggers.emplace(std::string(name), std::move(logger)).first->second;
}

spdlog::logger& batched(std::string_view name)
{
    auto& the = registry();
    std::lock_guard lock(the.mutex);
    if (auto found = the.batched_loggers.find(name); found != the.batched_loggers.end())
        return *found->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), the.sink);
    logger->set_level(the.level);
    // With off, no line of this logger triggers a flush. Its lines may wait in the file's buffer
    // until flush() is called or a line from a target() logger flushes the shared sink.
    logger->flush_on(spdlog::level::off);
    return *the.batched_loggers.emplace(std::string(name), std::move(logger)).first->second;
}

}
