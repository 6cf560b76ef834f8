/*
 * Runs a table of made-up environments through the state folder rule. Variables reach it through a
 * lookup callback instead of the process environment. An absolute XDG_STATE_HOME wins, then an
 * absolute HOME with .local/state below it; with neither there is no folder.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/StateFolder.h"

namespace {

std::optional<std::filesystem::path> folder_for(std::map<std::string, std::string> const& env)
{
    return tovrek::framework::state_folder_from([&](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        // An absent variable gives nullopt and one set to "" gives an empty string, so the table
        // can hold unset and empty as separate cases.
        return found == env.end() ? std::nullopt : std::optional(found->second);
    }, "tovrek");
}

}

TEST(StateFolder, FollowsTheBaseDirectoryRule)
{
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::filesystem::path> folder;
    };
    std::vector<Case> const cases = {
        { { { "XDG_STATE_HOME", "/s" }, { "HOME", "/h" } }, "/s/tovrek" },
        { { { "HOME", "/h" } }, "/h/.local/state/tovrek" },
        { { { "XDG_STATE_HOME", "" }, { "HOME", "/h" } }, "/h/.local/state/tovrek" },
        { { { "XDG_STATE_HOME", "relative/state" }, { "HOME", "/h" } }, "/h/.local/state/tovrek" }, // invalid: ignored
        { { { "XDG_STATE_HOME", "relative/state" } }, std::nullopt },
        { { { "HOME", "" } }, std::nullopt },
        { { { "HOME", "relative" } }, std::nullopt },
        { {}, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(::testing::PrintToString(test.env));
        EXPECT_EQ(folder_for(test.env), test.folder);
    }
}
