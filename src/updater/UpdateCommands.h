#pragma once

#include <expected>
#include <string>

#include "framework/App.h"

namespace tovrek::updater {

// Starts one check on a thread of its own and returns at once. If a check is running, that thread does nothing.
void tovrek_check_update(framework::App const& app);

// Installs the pending update and restarts into it, unless the engine has work in flight. Blocking (engine questions,
// the install): the page command runs it on a thread of its own. One at a time: a request while another installs
// gets "The update is already being installed."
// A value means the engine has been stopped and the restart requested: the page's call must never settle.
// An error is the text for the page: a refusal by the gate, the text saying that this copy is updated the way it
// was installed (its bundle is not this user's to replace), "No update is ready.", or the install's own failure
// text (the pending update is then kept, so a later request tries it again).
std::expected<void, std::string> tovrek_restart_to_update(framework::App const& app);

}
