#pragma once

// An update from a release file the user names, for a machine that cannot reach the update server: the archive
// and its signature as the release tooling wrote them, checked and installed as a downloaded release is.

#include <expected>
#include <filesystem>
#include <string>

#include "framework/updater/UpdaterSettings.h"

namespace tovrek::framework {

// Why a release file is not installed; each kind is a way out of its own for the command line.
enum class FileRefusal {
    Unreadable,    // the archive or its signature is missing or cannot be read
    BadSignature,  // the signature does not verify with the release key, or signs no release archive of this product
    NotNewer,      // the release is the running version or an older one
    OtherPlatform, // the release is for another platform
    CannotReplace, // the bundle cannot be replaced here, or another process runs it
    InstallFailed, // the install refused the release or could not finish; the bundle is as it was
};

struct FileRefused {
    FileRefusal kind;
    std::string text; // one sentence for the user
};

struct ReleaseFile {
    std::filesystem::path archive;
    std::filesystem::path signature; // the minisign signature file of the archive
};

// Verifies the archive with the configured key, requires its trusted comment to name the product, a version above
// the running one, this platform and the archive's name as the release tooling gives it ("<product>-<version>-
// <platform>.tar.gz", whatever the file is called now), and then installs it in place of the bundle as a
// downloaded release is installed (see install_bundle): checked again over the descriptor that is unpacked,
// preflight, the previous version kept for the probation of the new one. Nothing beside the bundle is written
// before every check has passed. The value is the installed version.
std::expected<std::string, FileRefused> install_release_file(UpdaterSettings const& settings, ReleaseFile const& file);

}
