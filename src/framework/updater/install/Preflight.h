#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tovrek::framework {

// Where a bundle keeps the runtime that runs its engine.
inline constexpr char const* runtime_path = "lib/tovrek/resources/node";

// Where a bundle keeps its shell: what the preflight tries, and what runs after a rollback.
inline constexpr char const* shell_path = "bin/tovrek";

// Runs `<tree>/bin/tovrek --version`: the new shell loads all its libraries and says which version it is, every
// symbol bound at load (LD_BIND_NOW), so that one the system lacks fails here and not at the new version's start.
// It must exit 0 within the time limit and print "<product> <version>" as its first line. Fails with a short reason.
std::expected<void, std::string> preflight_shell(std::filesystem::path const& tree, std::string const& product,
    std::string const& version, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `<tree>/lib/tovrek/resources/node --version`: the engine's runtime loads all its libraries on this system. It
// must exit 0 within the time limit and print its version ("v20.11.1"). Fails with a short reason.
std::expected<void, std::string> preflight_runtime(std::filesystem::path const& tree,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}
