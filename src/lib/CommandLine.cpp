#include "lib/CommandLine.h"

#include <optional>

namespace tovrek {

namespace {

constexpr std::string_view short_usage
    = "Usage: tovrek [--help | --version | --install-update FILE [--signature PATH]]\n";

// An option that takes a value, as "--name VALUE" or "--name=VALUE".
struct ValueOption {
    std::string_view name;
    std::string* value;
    bool seen = false;
};

CommandLineRequest refuse(std::string_view argument, CommandLineFault why)
{
    CommandLineRequest request;
    request.action = CommandLineAction::Refuse;
    request.refused = argument;
    request.why = why;
    return request;
}

}

CommandLineRequest read_command_line(std::span<char const* const> arguments)
{
    CommandLineRequest request;
    bool help = false;
    bool version = false;
    ValueOption options[] = {
        { "--install-update", &request.update_file },
        { "--signature", &request.signature_file },
    };
    auto& install = options[0];
    auto& signature = options[1];
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        std::string_view argument = arguments[at];
        if (argument == "-h" || argument == "--help") {
            help = true;
            continue;
        }
        if (argument == "--version") {
            version = true;
            continue;
        }
        ValueOption* option = nullptr;
        std::optional<std::string_view> value;
        for (auto& candidate : options) {
            if (argument == candidate.name)
                option = &candidate;
            else if (argument.starts_with(candidate.name) && argument.substr(candidate.name.size()).starts_with('=')) {
                option = &candidate;
                value = argument.substr(candidate.name.size() + 1);
            }
        }
        if (!option)
            return refuse(argument, CommandLineFault::Unknown);
        if (option->seen)
            return refuse(option->name, CommandLineFault::Repeated);
        if (!value && at + 1 < arguments.size())
            value = arguments[++at];
        if (!value || value->empty())
            return refuse(option->name, CommandLineFault::MissingValue);
        option->seen = true;
        *option->value = *value;
    }
    if (signature.seen && !install.seen)
        return refuse(signature.name, CommandLineFault::NeedsInstall);
    if (help)
        request.action = CommandLineAction::Help;
    else if (version)
        request.action = CommandLineAction::Version;
    else if (install.seen)
        request.action = CommandLineAction::InstallUpdate;
    return request;
}

std::string help_text()
{
    return std::string(short_usage)
        + "\n"
          "Starts Tovrek. If it is already running in this session, its window is brought forward instead.\n"
          "\n"
          "Options:\n"
          "  -h, --help                 print this help and exit\n"
          "      --version              print the name and version and exit\n"
          "      --install-update FILE  install the signed release archive FILE, then start the new version;\n"
          "                             its signature is FILE.minisig unless named with --signature\n"
          "      --signature PATH       the minisign signature file of the archive for --install-update\n"
          "\n"
          "Shortcuts in the window: Ctrl+Q or Ctrl+W to quit, Ctrl+P to print the page.\n"
          "See tovrek(1) for the folders Tovrek uses and the exit statuses of --install-update.\n";
}

std::string refusal_text(std::string_view refused, CommandLineFault why)
{
    std::string text = "tovrek: ";
    switch (why) {
    case CommandLineFault::Unknown:
        text += refused.starts_with('-') ? "unknown option '" : "unexpected argument '";
        text += refused;
        text += "'";
        break;
    case CommandLineFault::MissingValue:
        text += "option '" + std::string(refused) + "' needs a file name after it";
        break;
    case CommandLineFault::Repeated:
        text += "option '" + std::string(refused) + "' is given more than once";
        break;
    case CommandLineFault::NeedsInstall:
        text += "option '" + std::string(refused) + "' goes only with --install-update";
        break;
    }
    text += "\n";
    text += short_usage;
    text += "Try 'tovrek --help' for more information.\n";
    return text;
}

}
