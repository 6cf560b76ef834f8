#pragma once

// Callbacks the shell gives the framework. All run on the main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/App.h"

namespace tovrek::framework {

// What the page's call settles to.
struct CommandReply {
    enum class Kind { Resolve, Reject, Never, Later };
    Kind kind = Kind::Resolve;
    nlohmann::json value;

    static CommandReply resolve(nlohmann::json value = nullptr) { return { Kind::Resolve, std::move(value) }; }
    static CommandReply reject(nlohmann::json value) { return { Kind::Reject, std::move(value) }; }
    static CommandReply never() { return { Kind::Never, nullptr }; } // the process is going away
    static CommandReply later() { return { Kind::Later, nullptr }; } // settled through CommandCall::settle_later
};

// One call of a named command by a page, already admitted by the permission table.
struct CommandCall {
    std::string name;
    std::string window; // label of the calling window
    std::string origin; // origin of the calling frame, as the web engine reported it
    nlohmann::json args;
    // Settles the call afterwards, for a command that answered CommandReply::later(). Any thread; only the first
    // use counts, and a use after the page has gone does nothing.
    std::function<void(CommandReply)> settle_later;
};

// The code an exit request carries when it comes from Platform::restart(); outside the range of process exit
// statuses, so it is never mistaken for one.
inline constexpr int restart_code = 256;

struct Hooks {
    // As early as the back end can, before any window or web engine exists: work started here runs while they are
    // made. The loop does not run yet; tasks posted now run once it does. An error ends the application.
    std::function<std::expected<void, std::string>(App const&)> launch;
    // Once the loop is ready. An error ends the application.
    std::function<std::expected<void, std::string>(App const&)> setup;
    // An exit request (code absent when the last window went away, restart_code for a restart); true prevents
    // it, except for a restart.
    std::function<bool(App const&, std::optional<int> code)> exit_requested;
    // The loop is ending, or the application ends because it could not be set up.
    std::function<void(App const&)> exit;
    // A window's close request; true prevents the close.
    std::function<bool(App const&, std::string_view window)> close_requested;
    // A page finished loading in a window.
    std::function<void(App const&, std::string_view window)> page_loaded;
    // A page really shows in a window: its main-frame load committed and finished without a load failure, from a
    // successful answer for web addresses; never the web view's own error page. Comes before page_loaded.
    std::function<void(App const&, std::string_view window)> page_shown;
    // The web process of a window's page ended (a crash, out of memory, killed); the window shows nothing until
    // something loads into it. The reason is a short text for the log; `during` says whether the page's own
    // navigation was under way.
    std::function<void(App const&, std::string_view window, std::string_view reason, EndedDuring during)> page_ended;
    // A page in the window began listening to an application event (its right to do so already checked).
    std::function<void(App const&, std::string_view window, std::string_view event)> listening;
    // A command call; nullopt means "not mine", and the framework rejects the call itself.
    std::function<std::optional<CommandReply>(App const&, CommandCall const&)> command;
};

}
