/*
 * Works out the data folder from environment variables, where the first usable one in a fixed
 * order wins and the path is returned without a look at the disk.
 */
#include "leftover/Leftover.h"

namespace tovrek::leftover {

std::optional<std::filesystem::path> data_root_from(Lookup const& lookup)
{
    // An empty value counts as unset, so GS_DATA_DIR="" lets GS_OUTPUT_DIR decide.
    auto set = [&](std::string_view name) -> std::optional<std::string> {
        auto value = lookup(name);
        if (!value || value->empty())
            return {};
        return value;
    };
    // Both GS_ folders are taken as they stand, with no "tovrek" added.
    if (auto folder = set("GS_DATA_DIR"))
        return std::filesystem::path(*folder);
    if (auto folder = set("GS_OUTPUT_DIR"))
        return std::filesystem::path(*folder);
#ifdef __APPLE__
    if (auto home = set("HOME"))
        return std::filesystem::path(*home) / "Library/Application Support/tovrek";
#else
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rule says.
    if (auto data_home = set("XDG_DATA_HOME"); data_home && data_home->starts_with('/'))
        return std::filesystem::path(*data_home) / "tovrek";
    if (auto home = set("HOME"))
        return std::filesystem::path(*home) / ".local/share/tovrek";
#endif
    return {};
}

std::optional<std::filesystem::path> data_root_from(std::vector<std::pair<std::string, std::string>> const& env)
{
    return data_root_from([&](std::string_view name) -> std::optional<std::string> {
        // When a name occurs twice, its first entry counts, even if that one is empty.
        for (auto const& [key, value] : env)
            if (key == name)
                return value;
        return {};
    });
}

}
