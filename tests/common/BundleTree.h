#pragma once

// Bundle trees for updater tests: a shell that answers `--version` like the real one, and the bundle's description
// of itself written by the real scripts/describe-bundle.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Command.h"
#include "MinisignTool.h"
#include "TarWriter.h"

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

// A release archive of the smallest bundle at the version (for x86_64): its shell and its description.
inline std::vector<std::uint8_t> release_archive_of(std::string const& version)
{
    auto description = nlohmann::json { { "identifier", bundle_identifier }, { "version", version },
        { "platform", "linux-x86_64" },
        { "files", { "bin", "bin/tovrek", "lib", "lib/tovrek", "lib/tovrek/bundle.json" } } };
    return TarWriter()
        .folder("Tovrek/")
        .folder("Tovrek/bin/")
        .file("Tovrek/bin/tovrek", version_shell(version), 0755)
        .file("Tovrek/lib/tovrek/bundle.json", description.dump())
        .finish();
}

// The trusted comment the release tooling signs.
inline std::string release_comment(std::string const& version)
{
    return "Tovrek " + version + " linux-x86_64 Tovrek-" + version + "-linux-x86_64.tar.gz";
}

// A small described bundle at the version: bin/tovrek and one data file.
inline void make_bundle(std::filesystem::path const& tree, std::string const& version)
{
    write_tree_file(tree / "bin/tovrek", version_shell(version), 0755);
    write_tree_file(tree / "lib/tovrek/resources/app/server.js", "// " + version + "\n");
    describe_bundle(tree, version);
}

}
