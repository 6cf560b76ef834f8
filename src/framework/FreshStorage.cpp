#include "framework/FreshStorage.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace tovrek::framework {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view set_aside_prefix = ".discarded-";

// A name beside the storage folder that no other run uses.
fs::path set_aside_name(fs::path const& storage, int number)
{
    return storage.parent_path()
        / (storage.filename().string() + std::string(set_aside_prefix) + std::to_string(::getpid()) + "-"
            + std::to_string(number));
}

}

std::optional<std::string> start_empty(fs::path const& storage, std::vector<fs::path> const& old_places)
{
    std::error_code error;
    fs::create_directories(storage.parent_path(), error);
    if (error)
        return "the web view's storage folder " + storage.string() + " could not be made: " + error.message();

    // What an earlier start set aside and did not finish removing.
    std::vector<fs::path> doomed;
    auto prefix = storage.filename().string() + std::string(set_aside_prefix);
    for (fs::directory_iterator entry(storage.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(prefix))
            doomed.push_back(entry->path());
    }

    // Renamed aside, which is instant; what cannot be renamed (another file system) is removed where it is.
    int number = 0;
    for (auto const& place : old_places) {
        if (fs::symlink_status(place, error).type() == fs::file_type::not_found)
            continue;
        auto aside = set_aside_name(storage, number++);
        fs::rename(place, aside, error);
        doomed.push_back(error ? place : aside);
    }
    if (fs::symlink_status(storage, error).type() != fs::file_type::not_found) {
        auto aside = set_aside_name(storage, number++);
        fs::rename(storage, aside, error);
        if (error)
            return "the web view's storage in " + storage.string() + " could not be emptied (" + error.message()
                + "); it is used as it is";
        doomed.push_back(aside);
    }
    if (::mkdir(storage.c_str(), 0700) != 0 && errno != EEXIST)
        return "the web view's storage folder " + storage.string() + " could not be made: "
            + std::generic_category().message(errno);

    if (!doomed.empty()) {
        // Removing takes as long as the pile is big; a quit meanwhile leaves the rest for the next start.
        std::thread([doomed = std::move(doomed)] {
            for (auto const& path : doomed) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        }).detach();
    }
    return std::nullopt;
}

double share_of_volume(std::uintmax_t bytes, std::uintmax_t volume)
{
    constexpr std::uintmax_t assumed_volume = 1ull << 40; // a terabyte: the smallest share on any real disk
    if (volume == 0)
        volume = assumed_volume;
    return std::clamp(static_cast<double>(bytes) / static_cast<double>(volume), 0.0, 1.0);
}

}
