#pragma once

// Where the web view keeps its storage and its cache, and the one-time move of the cache from where earlier versions
// kept it (a folder named after the application's identifier).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::framework {

struct WebStorageFolders {
    std::filesystem::path storage; // cookies, local storage, databases
    std::filesystem::path cache;
};

// <data home>/tovrek/webview and <cache home>/tovrek: the application's own folders, never a data folder that the
// user chose for their files (it may be synced or shared).
WebStorageFolders web_storage_folders(std::filesystem::path const& data_home, std::filesystem::path const& cache_home);

struct StorageMove {
    std::filesystem::path place;       // where to keep using it: the new place, or the old one if it could not move
    std::optional<std::string> report; // a line for the log when something was moved or could not be
};

// Moves an old folder to its new place, once: only when the old one exists and nothing is at the new place yet.
// A move across file systems is a copy, then the old folder is removed. `what` names it in the report ("storage").
StorageMove move_old_storage(std::string_view what, std::filesystem::path const& old_place,
    std::filesystem::path const& new_place);

}
