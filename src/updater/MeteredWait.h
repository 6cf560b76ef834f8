#pragma once

// Releases on a metered connection: a check still runs and tells the page what it found, but only a release the
// page asked for is downloaded, and a download under way pauses (keeping what arrived) once the connection becomes
// metered. When it is no longer metered, a check runs at once and continues the paused download where it stopped.

#include <functional>
#include <string>

#include "framework/App.h"

namespace tovrek::updater {

// Whether the download of this release is to pause now: the connection is metered, and neither the check that
// found it nor a page request since asked for it. A page request is remembered for the release, so a later check
// downloads it too. page_asked: the running check was started by the page.
std::function<bool()> metered_pause(framework::App const& app, std::string const& version, bool page_asked);

// The check ends without the release: settles `Current` with the page told why, and logs one INFO line per release
// that waits, not one per check.
void wait_for_unmetered(framework::App const& app, std::string const& version);

// A release waits for a connection that is not metered, and the connection is not metered now.
bool resume_due(framework::App const& app);

// Starts a check each time the connection stops being metered while a release waits for that, for as long as the
// watch is kept.
framework::NetworkWatch resume_when_unmetered(framework::App const& app);

}
