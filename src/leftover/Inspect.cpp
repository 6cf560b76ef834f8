#include "leftover/Inspect.h"

#include <algorithm>
#include <memory>

#include "leftover/EngineRecord.h"
#include "leftover/FolderMatch.h"

namespace tovrek::leftover {

namespace {

std::string_view last_component(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The marks of the runtime running the engine's script: the program file is named "node", and some argument after
// the first is a path whose last component is "server.js".
bool runs_engine(Facts const& process)
{
    if (last_component(process.exe_path) != "node" || process.args.size() < 2)
        return false;
    return std::any_of(process.args.begin() + 1, process.args.end(),
        [](std::string const& arg) { return last_component(arg) == "server.js"; });
}

bool started_by_app(Facts const& process)
{
    for (auto const& [name, value] : process.env)
        if (name == "TOVREK_PACKAGED")
            return value == "1";
    return false;
}

}

bool starter_is_gone(Facts const& engine, AdopterCheck const& is_adopter)
{
    return engine.parent_pid == 1 || (engine.parent_pid > 1 && is_adopter(engine.parent_pid));
}

Leftover inspect(std::filesystem::path const& data_folder, FactsSource const& facts_of, AdopterCheck const& is_adopter)
{
    auto record = read_engine_record(data_folder);
    if (!record)
        return Absent {};

    auto process = facts_of(record->pid);
    if (!process)
        return Stale { "the engine it names is not running" };
    if (record->started_at && process->started_secs > *record->started_at + 2)
        return Stale { "its pid now belongs to a program started after the record was written" };
    if (!runs_engine(*process))
        return Stale { "its pid belongs to a program that is not Tovrek's engine" };
    auto engine_folder = data_root_from(process->env);
    if (!engine_folder || !same_folder(*engine_folder, data_folder))
        return Stale { "the engine it names works on a different data folder" };
    if (!started_by_app(*process))
        return Foreign { "an engine not started by the Tovrek app (a checkout or the assistant tools) is running on "
                         "this data folder" };
    if (starter_is_gone(*process, is_adopter))
        return Abandoned { record->pid, record->port };
    return Foreign { "another open copy of Tovrek is running an engine on this data folder" };
}

Leftover inspect(std::filesystem::path const& data_folder)
{
    // The process is pinned as soon as the record names it, and its facts are read through the pin: the verdict
    // and a later stop then concern that one process, even if its pid passes to another meanwhile.
    std::shared_ptr<PinnedProcess const> pinned;
    auto verdict = inspect(data_folder, [&](std::int32_t pid) -> std::optional<Facts> {
        auto process = PinnedProcess::pin(pid);
        if (!process)
            return {};
        auto found = facts(*process);
        pinned = std::make_shared<PinnedProcess const>(std::move(*process));
        return found;
    }, [&](std::uint32_t parent_pid) {
        // The adopter is pinned first; if it still runs after the engine's parent is read again through the
        // engine's own pin, that parent pid named the adopter all along and not a process that took its number.
        auto adopter = orphan_adopter();
        if (!adopter || static_cast<std::uint32_t>(adopter->pid()) != parent_pid || !pinned)
            return false;
        auto again = facts(*pinned);
        return again && again->parent_pid == parent_pid && adopter->is_running();
    });
    if (auto* abandoned = std::get_if<Abandoned>(&verdict))
        abandoned->process = std::move(pinned);
    return verdict;
}

}
