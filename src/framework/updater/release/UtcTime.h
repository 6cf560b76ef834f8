#pragma once

// Times in release information: UTC, written as 2026-03-01T09:00:00Z (whole seconds, "Z").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::framework {

using WallClock = std::chrono::system_clock;

// The time written as YYYY-MM-DDTHH:MM:SSZ; nothing for any other form.
std::optional<WallClock::time_point> parse_utc_time(std::string_view text);

// The time in that form, to the second.
std::string utc_text(WallClock::time_point time);

// A span as people say it: "3 days", "5 hours", "12 minutes" (rounded down, at least "1 minute").
std::string span_text(WallClock::duration span);

}
