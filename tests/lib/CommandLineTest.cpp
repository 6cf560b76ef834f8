/*
 * Checks how program arguments become an action and which text goes with a refusal. The first test
 * runs a table of argument lists through read_command_line and compares both the action and the
 * refused argument. The second compares refusal_text in full for an option, then only the opening
 * line for a plain argument and for help_text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/CommandLine.h"

using namespace tovrek;

TEST(CommandLine, HelpAndVersionAnswerOnlyWhenNothingUnknownIsGiven)
{
    struct Case {
        std::vector<char const*> arguments;
        CommandLineAction action;
        char const* refused;
    };
    // Help wins over version even when version comes first, and one unknown argument refuses the
    // whole list even after --help. The empty argument is refused with an empty text, the same
    // text as for Run, so only the action tells those two apart.
    Case const cases[] = {
        { {}, CommandLineAction::Run, "" },
        { { "--help" }, CommandLineAction::Help, "" },
        { { "-h" }, CommandLineAction::Help, "" },
        { { "--version" }, CommandLineAction::Version, "" },
        { { "--version", "--help" }, CommandLineAction::Help, "" },
        { { "--bogus" }, CommandLineAction::Refuse, "--bogus" },
        { { "--help", "--bogus" }, CommandLineAction::Refuse, "--bogus" },
        { { "--version=1" }, CommandLineAction::Refuse, "--version=1" },
        { { "-" }, CommandLineAction::Refuse, "-" },
        { { "picture.png" }, CommandLineAction::Refuse, "picture.png" },
        { { "" }, CommandLineAction::Refuse, "" },
    };
    for (auto const& c : cases) {
        auto request = read_command_line(c.arguments);
        std::string shown;
        for (auto* argument : c.arguments)
            shown += std::string(argument) + " ";
        EXPECT_EQ(request.action, c.action) << shown;
        EXPECT_EQ(request.refused, c.refused) << shown;
    }
}

TEST(CommandLine, RefusalNamesTheArgumentAndEndsWithTheShortUsage)
{
    EXPECT_EQ(refusal_text("--bogus"),
        "tovrek: unknown option '--bogus'\nUsage: tovrek [--help | --version]\nTry 'tovrek --help' for more information.\n");
    EXPECT_TRUE(refusal_text("picture.png").starts_with("tovrek: unexpected argument 'picture.png'\n"));
    EXPECT_TRUE(help_text().starts_with("Usage: tovrek [--help | --version]\n"));
}
