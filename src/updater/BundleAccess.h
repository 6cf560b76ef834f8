#pragma once

#include <filesystem>

namespace tovrek::updater {

// What the restart command answers when this copy cannot replace its own bundle.
inline constexpr char const* installed_for_all_users_text
    = "Tovrek was installed for all users, so it is updated the way it was installed.";

// Whether this user can put a new bundle in place of this one: an update writes beside the bundle and renames it,
// so both the bundle's folder and the folder it sits in must be writable.
bool user_can_write_bundle(std::filesystem::path const& bundle);

}
