#pragma once

// What the start page shows under "Details" when the engine did not start or stopped: everything the shell knows of
// why, as one text the user can copy into a message to support.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrek {

struct FailureFacts {
    std::string text;                  // the failure text, first line
    std::optional<std::string> ending; // how the engine ended ("the engine exited with status 3"), if it did
    std::vector<std::string> error_tail; // the engine's last lines of error output, oldest first
    std::optional<std::filesystem::path> log_file;
};

// The failure text, how the engine ended, its last error lines under a heading, and where the log file is, one
// item a line.
std::string failure_details(FailureFacts const& facts);

}
