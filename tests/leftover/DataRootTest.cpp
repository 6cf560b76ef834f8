#include <gtest/gtest.h>

#include "leftover/Leftover.h"

using tovrek::leftover::data_root_from;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(DataRoot, FollowsTheVariablesInOrderAndSkipsEmptyOnes)
{
    struct Case {
        Env env;
        std::optional<std::filesystem::path> folder;
    };
    Case const cases[] = {
        { { { "HOME", "/home/a" }, { "GS_OUTPUT_DIR", "/out" }, { "GS_DATA_DIR", "/data" } }, "/data" },
        { { { "HOME", "/home/a" }, { "GS_OUTPUT_DIR", "/out" } }, "/out" },
        { { { "HOME", "/home/a" } }, "/home/a/Library/Application Support/tovrek" },
        { { { "HOME", "/home/a/" } }, "/home/a/Library/Application Support/tovrek" },
        { { { "GS_DATA_DIR", "" }, { "GS_OUTPUT_DIR", "/out" } }, "/out" },
        { { { "GS_DATA_DIR", "" }, { "GS_OUTPUT_DIR", "" }, { "HOME", "/h" } }, "/h/Library/Application Support/tovrek" },
        { { { "GS_DATA_DIR", "" }, { "GS_OUTPUT_DIR", "" }, { "HOME", "" } }, std::nullopt },
        { {}, std::nullopt },
        // The first pair with a name gives its value, even when that value is empty.
        { { { "GS_DATA_DIR", "/first" }, { "GS_DATA_DIR", "/second" } }, "/first" },
        { { { "GS_DATA_DIR", "" }, { "GS_DATA_DIR", "/second" }, { "HOME", "/h" } },
            "/h/Library/Application Support/tovrek" },
        // Names match exactly.
        { { { "gs_data_dir", "/lower" }, { "GS_DATA_DIR ", "/space" }, { "HOME", "/h" } },
            "/h/Library/Application Support/tovrek" },
    };
    for (auto const& c : cases) {
        auto folder = data_root_from(c.env);
        EXPECT_EQ(folder, c.folder) << (c.env.empty() ? "(empty)" : c.env.front().first + "=" + c.env.front().second);
    }
}

TEST(DataRoot, AsksTheLookupByName)
{
    std::vector<std::string> asked;
    auto folder = data_root_from([&](std::string_view name) -> std::optional<std::string> {
        asked.emplace_back(name);
        if (name == "GS_OUTPUT_DIR")
            return "/out";
        return std::nullopt;
    });
    EXPECT_EQ(folder, std::filesystem::path("/out"));
    EXPECT_EQ(asked, (std::vector<std::string> { "GS_DATA_DIR", "GS_OUTPUT_DIR" }));
}

}
