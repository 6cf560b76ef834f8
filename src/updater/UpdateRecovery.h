#pragma once

#include <string>
#include <string_view>

#include "framework/App.h"

namespace tovrek::updater {

// In the launch, once this process is the session's running copy and before it starts anything: finishes or undoes
// an install, confirmation or rollback that was cut short, removes its leftovers, and counts a start of a new
// version on probation. False when the previous version was put back instead: the application then restarts into
// it and this launch must start nothing.
bool recover_update(framework::App const& app);

// Whether another process ran this bundle when this one started (its recovery was left to that one): then that
// process checks, downloads and installs updates, and this one leaves what lies beside the bundle alone.
bool another_copy_updates();

// A page really showed in a window (Hooks::page_shown): once it is the engine's page in the main window, a version
// on probation is confirmed and the previous version kept beside the bundle is removed (on a thread of its own: it
// may be large).
void confirm_update(framework::App const& app, std::string_view window);

// The start failed in a way the shell saw before the engine's page showed (the engine could not start or ended,
// the set-up failed): a version on probation is rolled back at the next start without waiting for its other starts.
// Any thread.
void start_failed(std::string const& reason);

}
