#pragma once

// What the command line asks for. Read before anything else runs: help, version and an install from a file need no
// display, and an argument the shell does not know is refused rather than ignored.

#include <span>
#include <string>
#include <string_view>

namespace tovrek {

enum class CommandLineAction {
    Run,           // no arguments: start the application (or bring the running copy forward)
    Help,          // -h or --help anywhere, and nothing unknown
    Version,       // --version, and nothing unknown
    InstallUpdate, // --install-update FILE, optionally --signature PATH
    Refuse,        // an argument that is not an option of ours, or an option used wrongly; see `refused`, `why`
};

// Why a command line is refused.
enum class CommandLineFault {
    Unknown,       // `refused` is not an option of ours
    MissingValue,  // the option `refused` needs a value after it
    Repeated,      // the option `refused` is given twice
    NeedsInstall,  // the option `refused` goes only with --install-update
};

struct CommandLineRequest {
    CommandLineAction action = CommandLineAction::Run;
    std::string refused;
    CommandLineFault why = CommandLineFault::Unknown;
    std::string update_file;    // InstallUpdate: the release archive
    std::string signature_file; // InstallUpdate: its signature file; empty for the archive's name + ".minisig"
};

// The arguments after the program name.
CommandLineRequest read_command_line(std::span<char const* const> arguments);

// The full help, for standard output.
std::string help_text();

// What standard error gets for a refused command line: what was wrong and the short usage.
std::string refusal_text(std::string_view refused, CommandLineFault why = CommandLineFault::Unknown);

// The exit status of a refused command line, as command-line programs use it for a usage error.
inline constexpr int usage_error_status = 2;

}
