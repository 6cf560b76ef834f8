/*
 * Keeps the record of how the last update check ended and hands the whole update state to the page
 * as JSON. Each settling call and each progress report goes the same way: change the fields under
 * `last_mutex`, release it, then push a fresh snapshot. The page thus gets complete states, not
 * differences, and a push that is lost is made good by the next one.
 */
#include "updater/Updates.h"

#include <chrono>

#include "framework/Log.h"

namespace tovrek::updater {

char const* page_text(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Current: return "current";
    case Outcome::Unreachable: return "unreachable";
    case Outcome::Downloading: return "downloading";
    case Outcome::Ready: return "ready";
    }
    // Reached only by a value outside the four enumerators, which then reads as a failed check.
    return "unreachable";
}

nlohmann::json Updates::snapshot()
{
    std::lock_guard pending_lock(pending_mutex);
    std::optional<std::pair<Outcome, std::uint64_t>> last_copy;
    std::optional<Progress> progress_copy;
    std::optional<std::string> waiting_copy;
    {
        std::lock_guard last_lock(last_mutex);
        // Narrowed to 64 bits because the JSON type has no 128-bit integer.
        if (last)
            last_copy.emplace(last->first, static_cast<std::uint64_t>(last->second));
        progress_copy = progress;
        waiting_copy = waiting_for_unmetered;
    }

    nlohmann::json object = nlohmann::json::object();
    object["ready"] = pending.has_value();
    object["version"] = pending ? nlohmann::json(pending->version) : nlohmann::json(nullptr);
    object["required"] = required.load();
    if (last_copy) {
        nlohmann::json last_check = nlohmann::json::object();
        last_check["outcome"] = page_text(last_copy->first);
        last_check["at"] = last_copy->second;
        object["lastCheck"] = std::move(last_check);
    } else {
        object["lastCheck"] = nullptr;
    }
    // From here on a key is left out when it has no value, unlike "version" and "lastCheck", which
    // are then null.
    if (installing_version)
        object["installing"] = *installing_version;
    if (undone)
        object["undone"] = *undone;
    if (progress_copy) {
        object["progress"] = { { "done", progress_copy->done },
            { "total", progress_copy->total ? nlohmann::json(*progress_copy->total) : nlohmann::json(nullptr) } };
    }
    if (waiting_copy)
        object["waiting"] = { { "reason", "metered" }, { "version", *waiting_copy } };
    return object;
}

void push(framework::App const& app)
{
    if (!app->has_window("main"))
        return;
    std::string text = app.state<Updates>().snapshot().dump();
    log::updater().debug("update state to the page: {}", text);
    // The state is assigned before the event fires, so a listener that reads it gets the new one.
    std::string script = "window.__tovrekUpdate = " + text + "; window.dispatchEvent(new CustomEvent('tovrek-update'));";
    // The page keeps its older state until the next push; nothing to report.
    (void)app->eval("main", std::move(script));
}

namespace {

unsigned __int128 now_in_milliseconds()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    // Whole milliseconds, the rest cut off: 1.234567890 s gives 1 * 1000 + 234 = 1234.
    return static_cast<unsigned __int128>(seconds.count()) * 1000 + static_cast<unsigned __int128>(nanoseconds.count() / 1'000'000);
}

void settle_as(framework::App const& app, Outcome outcome, std::optional<std::string> waiting)
{
    auto at = now_in_milliseconds();
    {
        auto& updates = app.state<Updates>();
        std::lock_guard lock(updates.last_mutex);
        // All three change under one lock, so no snapshot pairs a new outcome with the progress or
        // waiting release of an earlier one.
        updates.last.emplace(outcome, at);
        updates.progress.reset();
        updates.waiting_for_unmetered = std::move(waiting);
    }
    // Outside the block above: the snapshot locks `last_mutex` again, and a std::mutex locked
    // twice by one thread can deadlock.
    push(app);
}

}

void settle(framework::App const& app, Outcome outcome)
{
    settle_as(app, outcome, std::nullopt);
}

void settle_waiting_for_unmetered(framework::App const& app, std::string const& version)
{
    settle_as(app, Outcome::Current, version);
}

void report_progress(framework::App const& app, Progress progress)
{
    {
        auto& updates = app.state<Updates>();
        std::lock_guard lock(updates.last_mutex);
        updates.progress = progress;
    }
    push(app);
}

}
