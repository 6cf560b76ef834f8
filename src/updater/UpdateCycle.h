#pragma once

#include "framework/App.h"

namespace tovrek::updater {

// Starts the update thread: 20 s, then one check every six hours.
void spawn(framework::App const& app);

// One check, unless one is already running (then nothing at all).
void check_once(framework::App const& app);

}
