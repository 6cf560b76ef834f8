#pragma once

// A release given to a growing share of installations: from a start time, a schedule of (hours after the start,
// share in percent) that ends at 100, and a halt. Each installation's place in the line is a bucket from 0 to 9999,
// a hash of its random identifier and the release's version, so the same installations are first for a release
// whatever the check, and another release draws them anew.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/updater/release/UtcTime.h"

namespace tovrek::framework {

struct RolloutStep {
    double hours = 0; // after the start
    double share = 0; // percent of installations, 0 to 100
};

struct Rollout {
    WallClock::time_point start {};
    std::vector<RolloutStep> schedule { { 0, 100 } }; // without a rollout: everyone at once
    bool halted = false;
};

// {"start": "2026-03-01T09:00:00Z", "schedule": [[0, 10], [24, 50], [48, 100]], "halted": false}; every member
// may be left out (start: the epoch; schedule: 100% at once; halted: false). The schedule's hours and shares
// never go down, and its last share is 100.
std::expected<Rollout, std::string> parse_rollout(nlohmann::json const& value);

// This installation's bucket for a release: 0 to 9999.
std::uint32_t rollout_bucket(std::string_view installation, std::string_view version);

// The share open at this time: the share of the last step reached, 0 before the first.
double rollout_share(Rollout const& rollout, WallClock::time_point now);

// Whether the release is open for the bucket at this time (a halted one never is).
bool rollout_open(Rollout const& rollout, std::uint32_t bucket, WallClock::time_point now);

}
