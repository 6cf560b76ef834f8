#pragma once

#include <chrono>

#include "framework/App.h"

namespace tovrek::updater {

// When the update thread checks: once after `first`, then again `every` after each check has ended.
struct Schedule {
    std::chrono::milliseconds first = std::chrono::seconds(20);
    std::chrono::milliseconds every = std::chrono::hours(6);
};

// Starts the detached update thread and returns at once, and has a check start whenever the connection stops being
// metered while a release waits for that. Not being able to start the thread ends the process.
void spawn(framework::App const& app, Schedule schedule = {});

// One check, unless one is already running (then nothing at all: nothing settled, pushed or logged); another right
// after it when it paused a download for a metered connection that is no longer metered by its end.
// `checking` is reset on every way out, an exception included.
void check_once(framework::App const& app);

// check_once on a detached thread of that name, for a check asked for outside the schedule; a thread that cannot
// be started is logged, and the periodic checks still run.
void check_in_background(framework::App const& app, char const* thread_name);

// The body of one check: set up, check, minimum version, download, and the outcomes it settles. Only
// check_once calls it.
void check_inner(framework::App const& app);

}
