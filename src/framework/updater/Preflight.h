#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tovrek::framework {

// Runs `<tree>/bin/tovrek --version`: the new shell loads all its libraries and says which version it is. It must
// exit 0 within the time limit and print "<product> <version>" as its first line. Fails with a short reason.
std::expected<void, std::string> preflight_shell(std::filesystem::path const& tree, std::string const& product,
    std::string const& version, std::chrono::milliseconds limit = std::chrono::seconds(10));

}
