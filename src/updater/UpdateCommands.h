#pragma once

#include <string>

#include "framework/App.h"

namespace tovrek::updater {

// Starts one check in the background and returns at once.
void tovrek_check_update(framework::App const& app);

// Installs the pending update and restarts into it, unless the engine has work in flight. Returns only when the
// restart is refused or the install fails, with the text for the page.
std::string tovrek_restart_to_update(framework::App const& app);

}
