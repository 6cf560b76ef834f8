#pragma once

// What the engine's GET /api/version body says, as far as the shell reads it. Every caller that looks at the body
// reads it here; a member that is missing or not of the expected kind is simply absent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrek {

struct VersionAnswer {
    std::optional<std::int64_t> pid;                // top-level pid, a JSON integer that fits 64 signed bits
    std::optional<bool> safe_to_restart;            // jobs.safeToRestart, a JSON boolean
    std::optional<std::uint64_t> processing_image;  // jobs.processingImage, an integer token without sign
    std::optional<std::uint64_t> follow_on;         // jobs.followOn, likewise
};

// Nothing is present when the body is not one JSON object.
VersionAnswer read_version_answer(std::string_view body);

}
