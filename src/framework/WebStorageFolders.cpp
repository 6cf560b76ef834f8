/*
 * Names the web view's data and cache folders and moves an old folder to its new place. The result
 * pairs the folder to use from now on with a message, which is empty when nothing had to move.
 */
#include "framework/WebStorageFolders.h"

#include <system_error>

namespace tovrek::framework {

WebStorageFolders web_storage_folders(std::filesystem::path const& data_home, std::filesystem::path const& cache_home)
{
    return { data_home / "tovrek" / "webview", cache_home / "tovrek" };
}

StorageMove move_old_storage(std::string_view what, std::filesystem::path const& old_place,
    std::filesystem::path const& new_place)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Links are not followed: an old place that is itself a link stays put, and even a dangling
    // link at the new place counts as taken.
    if (!fs::is_directory(fs::symlink_status(old_place, error)) || fs::exists(fs::symlink_status(new_place, error)))
        return { new_place, std::nullopt };

    auto failed = [&](std::error_code const& why) -> StorageMove {
        return { old_place, "the web view's " + std::string(what) + " in " + old_place.string() + " could not be moved to "
                + new_place.string() + " (" + why.message() + "); it is used where it is" };
    };
    fs::create_directories(new_place.parent_path(), error);
    if (error)
        return failed(error);
    fs::rename(old_place, new_place, error);
    if (error == std::errc::cross_device_link) {
        // Copied beside the new place and renamed into it: a copy cut short leaves no half folder at the new place.
        auto staging = new_place;
        // Being in the same parent folder, the staging copy can be renamed where the old folder
        // could not.
        staging += ".moving";
        fs::remove_all(staging, error);
        fs::copy(old_place, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (!error)
            fs::rename(staging, new_place, error);
        if (error) {
            // A separate code keeps the clean-up from overwriting the reason that is reported.
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            return failed(error);
        }
        // The new place is complete by now, so a failed removal changes only the message; the next
        // run finds the new folder and leaves the old one alone.
        fs::remove_all(old_place, error);
        if (error)
            return { new_place, "the web view's " + std::string(what) + " was copied from " + old_place.string() + " to "
                    + new_place.string() + ", but the old folder could not be removed (" + error.message() + ")" };
    } else if (error) {
        return failed(error);
    }
    return { new_place, "the web view's " + std::string(what) + " was moved from " + old_place.string() + " to " + new_place.string() };
}

}
