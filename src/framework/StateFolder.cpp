#include "framework/StateFolder.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

namespace tovrek::framework {

std::optional<std::filesystem::path> state_folder_from(EnvLookup const& lookup, std::string_view name)
{
    // A relative XDG_STATE_HOME is invalid and ignored, as the XDG base directory rule says.
    if (auto state_home = lookup("XDG_STATE_HOME"); state_home && state_home->starts_with('/'))
        return std::filesystem::path(*state_home) / name;
    if (auto home = lookup("HOME"); home && home->starts_with('/'))
        return std::filesystem::path(*home) / ".local/state" / name;
    return std::nullopt;
}

namespace {

std::optional<std::string> from_environment(std::string_view variable)
{
    // A variable that is set but empty comes back as an empty string, which then fails the test
    // for a leading slash.
    if (char const* value = std::getenv(std::string(variable).c_str()))
        return std::string(value);
    return std::nullopt;
}

}

std::filesystem::path state_folder()
{
    return state_folder_from(from_environment, "tovrek").value_or(std::filesystem::path());
}

std::expected<std::filesystem::path, std::string> ensure_state_folder(std::string_view name)
{
    auto folder = state_folder_from(from_environment, name);
    if (!folder)
        return std::unexpected(std::string("neither XDG_STATE_HOME nor HOME is set"));

    std::error_code error;
    auto parent = folder->parent_path();
    std::filesystem::create_directories(parent, error);
    if (error)
        return std::unexpected(parent.string() + ": " + error.message());
    // Its own folder is private: the log names paths and what the engine printed.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(folder->string() + ": " + std::generic_category().message(errno));
    if (!std::filesystem::is_directory(*folder, error))
        return std::unexpected(folder->string() + ": not a folder");
    // Made private whoever made it: a folder that an earlier version or the user created may be open to all.
    if (::chmod(folder->c_str(), 0700) != 0)
        return std::unexpected(folder->string() + " could not be made private: " + std::generic_category().message(errno));
    return *folder;
}

}
