#pragma once

// The shell's page commands. The permission table has already admitted the call; page arguments are never read.

#include <optional>

#include "framework/Hooks.h"

namespace tovrek {

// Routes "print_window", "tovrek_check_update" and "tovrek_restart_to_update" (names compared byte for byte);
// nullopt for any other name, which the framework then rejects itself. Main thread. The restart answers later,
// through the call's settle_later, once its own thread has an answer (and never when the restart goes ahead).
std::optional<framework::CommandReply> dispatch_command(framework::App const& app, framework::CommandCall const& call);

// Opens the print panel for the main window's page; problems are logged, never reported to the page.
void print_window(framework::App const& app);

}
