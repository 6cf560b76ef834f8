#pragma once

// The update state, and how the page sees it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/App.h"
#include "framework/updater/Updater.h"
#include "updater/FailureNotes.h"

namespace tovrek::updater {

enum class Outcome : std::uint8_t { Current, Unreachable, Downloading, Ready };

// The text the page sees for an outcome: "current", "unreachable", "downloading" or "ready".
char const* page_text(Outcome outcome);

// A downloaded and verified update waiting for a restart.
struct Pending {
    framework::Update update;
    std::string version;           // canonical semantic version, no leading "v"
    std::filesystem::path archive; // the archive file beside the bundle; its signature has been verified
};

// How far the running download is, in bytes.
struct Progress {
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total; // unknown until the server says
};

// One record for the whole run, in the managed state. Nothing clears `last` once set; every check decides
// `required` again.
struct Updates {
    // Lock order: pending before last. Only snapshot() holds both.
    std::mutex pending_mutex;
    std::optional<Pending> pending; // guarded by pending_mutex
    std::mutex last_mutex;
    std::optional<std::pair<Outcome, unsigned __int128>> last; // guarded by last_mutex; (outcome, ms since epoch)
    std::optional<Progress> progress;                          // guarded by last_mutex; only while downloading
    // The release the last check found but does not download while the connection is metered; guarded by
    // last_mutex, and cleared by every other outcome.
    std::optional<std::string> waiting_for_unmetered;
    // The release the page asked for (a check it started found it): downloaded on a metered connection too.
    std::optional<std::string> asked_for;                      // guarded by pending_mutex
    std::atomic<bool> page_asked { false };                    // the page asked for a check the running one serves
    std::atomic<bool> checking { false };                      // a check runs; at most one at a time
    std::atomic<bool> installing { false };                    // a restart request is installing the pending update
    std::optional<std::string> installing_version;             // guarded by pending_mutex; the version being installed
    std::optional<std::string> undone;                         // the update rolled back before this start; set once,
                                                               // before any thread but main runs
    std::optional<std::string> rejected_told;                  // only the running check: the rejected release it logged
    std::atomic<bool> required { false };                      // a signed offer's minimum is above the running version
    FailureNotes failures;                                     // why checks fail, each cause told once in a row

    // {"lastCheck":…,"ready":…,"required":…,"version":…}: dump() writes the members in byte order. While a
    // download reports how far it is, "progress":{"done":…,"total":…} (total null while unknown) comes too; while a
    // restart installs the update, "installing":VERSION; in the run that a rollback started, "undone":VERSION,
    // the version whose update was undone; while a release waits for a connection that is not metered,
    // "waiting":{"reason":"metered","version":…}.
    nlohmann::json snapshot();
};

// Sends the snapshot to the main window's page as window.__tovrekUpdate and a "tovrek-update" event. Does nothing
// without a main window; a script that cannot be queued is dropped silently.
void push(framework::App const& app);

// Records the outcome with the current wall-clock time (0 before the epoch), then pushes. Any download progress
// ends with it.
void settle(framework::App const& app, Outcome outcome);

// Settles `Current` for a check that found this release and leaves it for a connection that is not metered; the
// page learns why from "waiting".
void settle_waiting_for_unmetered(framework::App const& app, std::string const& version);

// Records how far the download is and pushes it.
void report_progress(framework::App const& app, Progress progress);

}
