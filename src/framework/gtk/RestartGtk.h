#pragma once

// The running executable, found once at start (an update may replace the bundle later), and starting it afresh.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovrek::framework::gtk {

// The executable's path with every link resolved (from /proc/self/exe).
std::expected<std::filesystem::path, std::string> running_executable();

// Replaces this process with the executable, given the same arguments. Returns only when that failed.
std::string restart_executable(std::filesystem::path const& executable, std::vector<std::string> const& arguments);

}
