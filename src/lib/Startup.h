#pragma once

// The main window and the start-up of the engine behind it.

#include <expected>
#include <string>
#include <string_view>

#include "framework/App.h"

namespace tovrek {

// The set-up hook, once the loop is ready: creates the main window on the start page, starts the update cycle and
// the signal watcher, then the start-up thread. Never waits for the engine. An error ends the application.
std::expected<void, std::string> set_up(framework::App const& app);

// The start-up thread's body: clears a leftover engine, launches ours, waits until it answers and shows its page.
// A failure is logged and sent to the start page as "sidecar-failed"; nothing is retried.
void start_up(framework::App const& app);

// Logs the failure and puts the start page into its failed state: sent as "sidecar-failed" now, and again to a
// start page that begins listening later.
void report_failure(framework::App const& app, std::string const& text);

// A page began listening to an application event: a start failure it missed is sent again.
void on_listening(framework::App const& app, std::string_view window, std::string_view event);

}
