#pragma once

// What a checked release statement means for this installation.

#include <string_view>

#include "framework/updater/release/ReleaseStatement.h"

namespace tovrek::framework {

struct StatementDecision {
    bool offered = false;  // the release is open for this installation (or required), and not halted
    bool required = false; // the running version is below the statement's minimum_version
};

// A required update ignores the schedule; a halt stops every installation that does not run the release yet.
StatementDecision statement_decision(ReleaseStatement const& statement, std::string_view installation,
    std::string_view running_version, WallClock::time_point now);

}
