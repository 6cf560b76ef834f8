/*
 * Asks access(), which goes by the real user id, about both the bundle folder and its parent.
 */
#include "updater/BundleAccess.h"

#include <unistd.h>

namespace tovrek::updater {

bool user_can_write_bundle(std::filesystem::path const& bundle)
{
    auto folder = bundle.lexically_normal();
    // "/a/b/" has an empty filename and becomes "/a/b"; otherwise parent_path() below would name
    // the bundle itself again.
    if (!folder.has_filename()) // written with a trailing slash
        folder = folder.parent_path();
    auto writable = [](std::filesystem::path const& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; };
    return writable(folder) && writable(folder.parent_path());
}

}
