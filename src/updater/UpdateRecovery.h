#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/App.h"

namespace tovrek::updater {

// First thing at a start, before the toolkit, the web context and the session bus, so that a new version on
// probation which dies in any of them has had its start counted: unless another process runs the bundle (a lock
// test, no bus needed), finishes or undoes an install, confirmation or rollback that was cut short, removes its
// leftovers, and counts the start. When the previous version was put back instead, the path of its shell, to be
// started in place of this process, which must start nothing.
std::optional<std::filesystem::path> recover_update();

// The same before an install from a file, which is no start of this version: nothing is counted, and a version on
// probation is not confirmed or rolled back here.
std::optional<std::filesystem::path> recover_before_install();

// In the launch, once this process is the session's running copy: says when the update state was left to another
// process that runs the bundle.
void report_recovery();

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
