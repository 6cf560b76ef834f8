#pragma once

// How the shell answers the framework's run-loop, window and page events. All run on the main thread.

#include <optional>
#include <string_view>

#include "framework/App.h"

namespace tovrek {

// A window's close request: true keeps the window (the quit guard refused); otherwise the application is asked to
// exit with code 0 and the close goes ahead.
bool on_close_requested(framework::App const& app, std::string_view window);

// An exit request, whatever its code: true prevents it (the quit guard refused).
bool on_exit_requested(framework::App const& app, std::optional<int> code);

// The loop is ending: the engine is stopped before the process exits.
void on_exit(framework::App const& app);

// A page finished loading: it learns the update state, then the quit state.
void on_page_loaded(framework::App const& app, std::string_view window);

}
