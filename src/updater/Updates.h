#pragma once

// The update state, and how the page sees it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/App.h"
#include "framework/updater/Updater.h"

namespace tovrek::updater {

enum class Outcome : std::uint8_t { Current, Unreachable, Downloading, Ready };

// A downloaded and verified update waiting for a restart.
struct Pending {
    framework::Update update;
    std::string version;
    std::vector<std::uint8_t> bytes;
};

struct Updates {
    // Lock order: pending before last.
    std::mutex pending_mutex;
    std::optional<Pending> pending;                    // guarded by pending_mutex
    std::mutex last_mutex;
    std::optional<std::pair<Outcome, unsigned __int128>> last; // guarded by last_mutex; (outcome, ms since epoch)
    std::atomic<bool> checking { false };
    std::atomic<bool> required { false };

    // {"lastCheck":…,"ready":…,"required":…,"version":…}, compact, members in byte order.
    nlohmann::json snapshot();
};

// Sends the snapshot to the main window's page as window.__tovrekUpdate and a "tovrek-update" event.
void push(framework::App const& app);

// Records the outcome with the current time, then pushes.
void settle(framework::App const& app, Outcome outcome);

}
