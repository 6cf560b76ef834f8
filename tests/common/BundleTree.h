#pragma once

// Bundle trees for updater tests: a shell that answers `--version` like the real one, and the bundle's description
// of itself written by the real scripts/describe-bundle.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "Command.h"
#include "MinisignTool.h"

namespace tovrek::testing {

inline constexpr char const* bundle_identifier = "app.tovrek.desktop";

inline void write_tree_file(std::filesystem::path const& path, std::string const& content, mode_t mode = 0644)
{
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, content.data(), content.size());
    ::chmod(path.c_str(), mode);
}

// A stand-in shell: answers `--version` as the real one does.
inline std::string version_shell(std::string const& version)
{
    return "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Tovrek " + version + "'\n";
}

// Writes lib/tovrek/bundle.json listing the tree as it is.
inline void describe_bundle(std::filesystem::path const& tree, std::string const& version)
{
    auto script = std::filesystem::path(TOVREK_SOURCE_DIR) / "scripts/describe-bundle";
    if (run_command({ script.string(), tree.string(), version }) != 0)
        throw std::runtime_error("scripts/describe-bundle failed");
}

// A small described bundle at the version: bin/tovrek and one data file.
inline void make_bundle(std::filesystem::path const& tree, std::string const& version)
{
    write_tree_file(tree / "bin/tovrek", version_shell(version), 0755);
    write_tree_file(tree / "lib/tovrek/resources/app/server.js", "// " + version + "\n");
    describe_bundle(tree, version);
}

}
