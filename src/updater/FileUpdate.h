#pragma once

// `tovrek --install-update FILE`: a release file installed without the update server, then started in place of
// this process. Each kind of refusal has an exit status of its own, documented in tovrek(1).

#include <expected>
#include <filesystem>
#include <string>

#include "framework/Config.h"

namespace tovrek::updater {

inline constexpr int update_not_started_status = 1;    // installed, but the new version could not be started
inline constexpr int update_unreadable_status = 3;     // the file or its signature is missing or cannot be read
inline constexpr int update_bad_signature_status = 4;  // not signed with the release key, or not a release archive
inline constexpr int update_not_newer_status = 5;      // the running version or an older one
inline constexpr int update_other_platform_status = 6; // a release for another platform
inline constexpr int update_cannot_replace_status = 7; // this bundle cannot be replaced here, or another copy runs it
inline constexpr int update_install_failed_status = 8; // refused or cut short during the install; nothing changed

struct FileUpdateRefused {
    int status;
    std::string text; // one sentence for standard error, without the program's name
};

// Checks and installs the release file in place of the running bundle (signature: the archive's name with
// ".minisig" added when empty). The value is the new version's shell, to be started in place of this process.
std::expected<std::filesystem::path, FileUpdateRefused> install_update_from_file(framework::Config const& config,
    std::filesystem::path const& archive, std::filesystem::path signature);

}
