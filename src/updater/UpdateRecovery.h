#pragma once

#include <string_view>

#include "framework/App.h"

namespace tovrek::updater {

// At the very start: finishes or undoes an install that was cut short and removes its leftovers. When the version
// in the bundle had its chance and never showed its engine page, the previous version is put back and started in
// place of this process.
void recover_update(char** argv);

// A page finished loading in the window: once it is the engine's page, the running version is known to work and
// the previous version kept beside the bundle is removed (on a thread of its own: it may be large).
void confirm_update(framework::App const& app, std::string_view window);

}
