#pragma once

// The running executable, found once at start (an update may replace the bundle later), and starting it afresh.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovrek::framework::gtk {

// The executable's path with every link resolved (from /proc/self/exe).
std::expected<std::filesystem::path, std::string> running_executable();

// Hands the children that an earlier image of this process left to GLib, which reaps each one as it ends. A restart
// replaces the image in place, and the old image's web engine helpers end only when their connections close at
// that moment: nothing in the new image knows them, and they would stay zombies until it exits. Call before this
// image starts any child of its own.
void reap_inherited_children();

// Replaces this process with the executable, given the same arguments. Returns only when that failed.
std::string restart_executable(std::filesystem::path const& executable, std::vector<std::string> const& arguments);

}
