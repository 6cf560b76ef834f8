/*
 * Turns the arguments into a single requested action and builds the texts for help and refusal.
 * Reading only fills in a request; nothing is printed or exited here, so acting on it is left to
 * the caller. Both texts contain the same short usage line.
 */
#include "lib/CommandLine.h"

namespace tovrek {

namespace {

constexpr std::string_view short_usage = "Usage: tovrek [--help | --version]\n";

}

CommandLineRequest read_command_line(std::span<char const* const> arguments)
{
    CommandLineRequest request;
    bool help = false;
    bool version = false;
    for (std::string_view argument : arguments) {
        if (argument == "-h" || argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else {
            // Refusal returns at once and overrides options already seen: "--help -x" is refused
            // with "-x", not answered with help.
            request.action = CommandLineAction::Refuse;
            request.refused = argument;
            return request;
        }
    }
    // Help wins over version in either order, and with neither the default action, Run, stands.
    if (help)
        request.action = CommandLineAction::Help;
    else if (version)
        request.action = CommandLineAction::Version;
    return request;
}

std::string help_text()
{
    return std::string(short_usage)
        + "\n"
          "Starts Tovrek. If it is already running in this session, its window is brought forward instead.\n"
          "\n"
          "Options:\n"
          "  -h, --help     print this help and exit\n"
          "      --version  print the name and version and exit\n"
          "\n"
          "Shortcuts in the window: Ctrl+Q or Ctrl+W to quit, Ctrl+P to print the page.\n"
          "See tovrek(1) for the folders Tovrek uses.\n";
}

std::string refusal_text(std::string_view refused)
{
    std::string text = "tovrek: ";
    // Only the leading dash picks the wording: "-x" is an unknown option, "x" or an empty argument
    // an unexpected argument.
    text += refused.starts_with('-') ? "unknown option '" : "unexpected argument '";
    text += refused;
    text += "'\n";
    text += short_usage;
    text += "Try 'tovrek --help' for more information.\n";
    return text;
}

}
