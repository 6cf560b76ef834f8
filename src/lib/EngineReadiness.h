#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tovrek {

// What lets the readiness wait act before its next poll. Each is optional; without them it only polls.
struct ReadinessCues {
    // Readable once the engine has ended: the wait then fails at once.
    int engine_exit = -1;
    // The engine writes its record into the data folder once it listens: a record there naming this pid makes the
    // wait try again at once.
    pid_t engine_pid = 0;
    std::optional<std::filesystem::path> data_folder;
};

// Polls GET /api/version every 150 ms until the engine answers (status below 400) or 45 s pass, and tries at once
// when the cues say the engine listens. Fails with "Tovrek's engine did not start.", also at once when the engine
// has ended.
std::expected<void, std::string> wait_for_sidecar(std::uint16_t port, ReadinessCues const& cues = {});

}
