/*
 * Feeds argument lists to read_command_line and compares the request it returns: the action and
 * the refused argument, and in the second table also the reason and the two file names. Two tests
 * walk tables of cases, and the one between them compares the wording that refusal_text and
 * help_text give. The lists leave out the program name, so an empty list stands for a plain start.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/CommandLine.h"

using namespace tovrek;

// An unknown argument outranks a help option given before it, and help outranks an earlier version
// option: "--help", "--bogus" gives Refuse, while "--version", "--help" gives Help.
TEST(CommandLine, HelpAndVersionAnswerOnlyWhenNothingUnknownIsGiven)
{
    struct Case {
        std::vector<char const*> arguments;
        CommandLineAction action;
        // Empty both when nothing is refused and when the refused argument is itself empty, as in
        // the last row; the action tells the two apart.
        char const* refused;
    };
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
        // The joined arguments name the failing row, since EXPECT_EQ lets the loop go on after a
        // mismatch.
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
        "tovrek: unknown option '--bogus'\nUsage: tovrek [--help | --version | --install-update FILE [--signature PATH]]\nTry 'tovrek --help' for more information.\n");
    // Just the start is compared here; an argument without a leading dash is called unexpected,
    // not unknown.
    EXPECT_TRUE(refusal_text("picture.png").starts_with("tovrek: unexpected argument 'picture.png'\n"));
    EXPECT_TRUE(help_text().starts_with("Usage: tovrek [--help | --version | --install-update FILE [--signature PATH]]\n"));
}

TEST(CommandLine, InstallUpdateTakesAFileAndAnOptionalSignature)
{
    struct Case {
        std::vector<char const*> arguments;
        CommandLineAction action;
        char const* file;
        char const* signature;
        char const* refused;
        // Unknown is also expected where nothing was refused, so the reason carries meaning only
        // beside Refuse.
        CommandLineFault why;
    };
    auto const install = CommandLineAction::InstallUpdate;
    auto const refuse = CommandLineAction::Refuse;
    // Both options take their value after a space or an equals sign, and in either order. For a
    // missing value, refused holds the bare option name: "--install-update=" is reported as
    // "--install-update", whereas the unknown "--install-updates=r" is reported whole.
    Case const cases[] = {
        { { "--install-update", "r.tar.gz" }, install, "r.tar.gz", "", "", CommandLineFault::Unknown },
        { { "--install-update=r.tar.gz" }, install, "r.tar.gz", "", "", CommandLineFault::Unknown },
        { { "--signature", "s", "--install-update", "r" }, install, "r", "s", "", CommandLineFault::Unknown },
        { { "--install-update", "r", "--signature=s" }, install, "r", "s", "", CommandLineFault::Unknown },
        { { "--install-update", "r", "--help" }, CommandLineAction::Help, "r", "", "", CommandLineFault::Unknown },
        { { "--install-update" }, refuse, "", "", "--install-update", CommandLineFault::MissingValue },
        { { "--install-update=" }, refuse, "", "", "--install-update", CommandLineFault::MissingValue },
        { { "--install-update", "" }, refuse, "", "", "--install-update", CommandLineFault::MissingValue },
        { { "--install-update", "a", "--install-update", "b" }, refuse, "a", "", "--install-update",
            CommandLineFault::Repeated },
        { { "--signature", "s" }, refuse, "", "s", "--signature", CommandLineFault::NeedsInstall },
        { { "--install-update", "r", "extra" }, refuse, "r", "", "extra", CommandLineFault::Unknown },
        { { "--install-updates=r" }, refuse, "", "", "--install-updates=r", CommandLineFault::Unknown },
    };
    for (auto const& c : cases) {
        auto request = read_command_line(c.arguments);
        std::string shown;
        for (auto* argument : c.arguments)
            shown += std::string(argument) + " ";
        EXPECT_EQ(request.action, c.action) << shown;
        EXPECT_EQ(request.refused, c.refused) << shown;
        EXPECT_EQ(request.why, c.why) << shown;
        // The file and signature columns count for install rows; in Help and Refuse rows they are
        // not compared.
        if (c.action == install) {
            EXPECT_EQ(request.update_file, c.file) << shown;
            EXPECT_EQ(request.signature_file, c.signature) << shown;
        }
    }
    EXPECT_EQ(refusal_text("--install-update", CommandLineFault::MissingValue),
        "tovrek: option '--install-update' needs a file name after it\n"
        "Usage: tovrek [--help | --version | --install-update FILE [--signature PATH]]\n"
        "Try 'tovrek --help' for more information.\n");
}
