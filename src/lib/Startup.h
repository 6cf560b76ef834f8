#pragma once

// The main window and the start-up of the engine behind it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/App.h"

namespace tovrek {

// The launch hook, before the window and the web engine are made: starts the signal watcher, then the start-up
// thread, so that the engine starts while the window is being made. An error ends the application.
std::expected<void, std::string> launch(framework::App const& app);

// The set-up hook, once the loop is ready: creates the main window on the start page and starts the update cycle;
// shows the engine page at once if the engine has already answered. Never waits for the engine. An error ends the
// application.
std::expected<void, std::string> set_up(framework::App const& app);

// The start-up thread's body: clears a leftover engine, launches ours, waits until it answers and shows its page
// once the window exists; then watches it. A failure to start is logged and sent to the start page as
// "sidecar-failed"; an engine that ends unasked is logged and reaped, and the window goes back to the start page,
// which hears "sidecar-stopped". Nothing is retried or restarted, but for a new version on probation that fails
// either way before its page showed: the previous version is put back at once and started in place of this
// process. Returns once the engine has ended (or failed).
void start_up(framework::App const& app);

// Logs the failure text and puts the start page into its failed state: sent as "sidecar-failed" now, and again to a
// start page that begins listening later. The event carries the details (see failure_details): the text, how the
// engine ended and its last error lines when given, and where the log file is.
void report_failure(framework::App const& app, std::string const& text,
    std::optional<std::string> ending = std::nullopt, std::vector<std::string> error_tail = {});

// A page began listening to an application event: a start failure it missed is sent again.
void on_listening(framework::App const& app, std::string_view window, std::string_view event);

}
