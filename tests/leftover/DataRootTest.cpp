/*
 * Checks how data_root_from picks a data folder from environment variables, given either as name
 * and value pairs or through a lookup function. The table tests hand their cases to
 * expect_folders, which compares the answers and prints the environment on a mismatch. The last
 * test records which names a lookup is asked for. Cases whose folder comes from XDG_DATA_HOME or
 * HOME are left out on Apple platforms.
 */
#include <gtest/gtest.h>

#include "leftover/Leftover.h"

using tovrek::leftover::data_root_from;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

struct FolderCase {
    Env env;
    std::optional<std::filesystem::path> folder;
};

void expect_folders(std::initializer_list<FolderCase> cases)
{
    for (auto const& c : cases) {
        std::string env;
        for (auto const& [name, value] : c.env)
            env += name + "=" + value + " ";
        EXPECT_EQ(data_root_from(c.env), c.folder) << (env.empty() ? "(empty)" : env);
    }
}

// A non-empty HOME appears here only beside a non-empty GS_ variable that wins over it, so the
// expected folders do not depend on the platform's default.
TEST(DataRoot, FollowsTheVariablesInOrderAndSkipsEmptyOnes)
{
    expect_folders({
        { { { "HOME", "/home/a" }, { "GS_OUTPUT_DIR", "/out" }, { "GS_DATA_DIR", "/data" } }, "/data" },
        { { { "HOME", "/home/a" }, { "GS_OUTPUT_DIR", "/out" } }, "/out" },
        { { { "XDG_DATA_HOME", "/xdg" }, { "GS_OUTPUT_DIR", "/out" } }, "/out" },
        { { { "GS_DATA_DIR", "" }, { "GS_OUTPUT_DIR", "/out" } }, "/out" },
        { { { "GS_DATA_DIR", "" }, { "GS_OUTPUT_DIR", "" }, { "HOME", "" } }, std::nullopt },
        { {}, std::nullopt },
        // The first pair with a name gives its value, even when that value is empty.
        { { { "GS_DATA_DIR", "/first" }, { "GS_DATA_DIR", "/second" } }, "/first" },
        { { { "GS_DATA_DIR", "" }, { "GS_DATA_DIR", "/second" } }, std::nullopt },
    });
}

#ifndef __APPLE__
// XDG_DATA_HOME and HOME are bases that get a subfolder appended, unlike the GS_ variables, whose
// value is the folder itself: "/xdg/" gives "/xdg/tovrek".
TEST(DataRoot, OnLinuxFollowsTheXdgBaseDirectoryRule)
{
    expect_folders({
        { { { "HOME", "/home/a" } }, "/home/a/.local/share/tovrek" },
        { { { "HOME", "/home/a/" } }, "/home/a/.local/share/tovrek" },
        { { { "HOME", "/home/a" }, { "XDG_DATA_HOME", "/home/a/data" } }, "/home/a/data/tovrek" },
        { { { "XDG_DATA_HOME", "/xdg/" } }, "/xdg/tovrek" },
        { { { "GS_DATA_DIR", "" }, { "GS_OUTPUT_DIR", "" }, { "XDG_DATA_HOME", "" }, { "HOME", "/h" } },
            "/h/.local/share/tovrek" },
        // A relative XDG_DATA_HOME is not valid and is ignored.
        { { { "HOME", "/h" }, { "XDG_DATA_HOME", "data" } }, "/h/.local/share/tovrek" },
        { { { "HOME", "/h" }, { "XDG_DATA_HOME", "./data" } }, "/h/.local/share/tovrek" },
        { { { "XDG_DATA_HOME", "data" } }, std::nullopt },
        { { { "XDG_DATA_HOME", "" }, { "XDG_DATA_HOME", "/second" }, { "HOME", "/h" } }, "/h/.local/share/tovrek" },
        // Names match exactly.
        { { { "gs_data_dir", "/lower" }, { "GS_DATA_DIR ", "/space" }, { "xdg_data_home", "/x" }, { "HOME", "/h" } },
            "/h/.local/share/tovrek" },
    });
}
#endif

TEST(DataRoot, AsksTheLookupByName)
{
    std::vector<std::string> asked;
    // The return type is spelled out because a string literal and nullopt would not deduce to one
    // type.
    auto folder = data_root_from([&](std::string_view name) -> std::optional<std::string> {
        asked.emplace_back(name);
        if (name == "GS_OUTPUT_DIR")
            return "/out";
        return std::nullopt;
    });
    EXPECT_EQ(folder, std::filesystem::path("/out"));
    // The search ends at the first non-empty answer, so XDG_DATA_HOME and HOME are not asked for.
    EXPECT_EQ(asked, (std::vector<std::string> { "GS_DATA_DIR", "GS_OUTPUT_DIR" }));
}

}
