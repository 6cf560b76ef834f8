#pragma once

// What the command line asks for. Read before anything else runs: help and version need no display, and an
// argument the shell does not know is refused rather than ignored.

#include <span>
#include <string>
#include <string_view>

namespace tovrek {

enum class CommandLineAction {
    Run,     // no arguments: start the application (or bring the running copy forward)
    Help,    // -h or --help anywhere, and nothing unknown
    Version, // --version, and nothing unknown
    Refuse,  // an argument that is not an option of ours; `refused` names the first one
};

struct CommandLineRequest {
    CommandLineAction action = CommandLineAction::Run;
    std::string refused;
};

// The arguments after the program name.
CommandLineRequest read_command_line(std::span<char const* const> arguments);

// The full help, for standard output.
std::string help_text();

// What standard error gets for a refused argument: what was wrong and the short usage.
std::string refusal_text(std::string_view refused);

// The exit status of a refused command line, as command-line programs use it for a usage error.
inline constexpr int usage_error_status = 2;

}
