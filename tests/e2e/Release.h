#pragma once

// The next release of the end-to-end build, made by the release tooling, and the update server that offers it at
// the address compiled into that build.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AppRun.h"
#include "HttpTestServer.h"

namespace tovrek::e2e {

inline std::string const current_version = TOVREK_E2E_VERSION;
inline std::string const next_version = TOVREK_E2E_NEXT_VERSION;

// The path of the update check for a running version (the query is "?channel=stable").
std::string check_path(std::string const& version);

// Which build of the next version a release packs, and the --url-base its manifest names (objects beside it).
struct ReleaseBuild {
    std::filesystem::path shell = TOVREK_E2E_NEXT_APP;
    std::string url_base = "http://127.0.0.1:" + std::to_string(TOVREK_E2E_UPDATE_PORT) + "/releases";
};

struct Release {
    // Packs a bundle holding the next version's build and the given engine with scripts/release, signed with the
    // build's test key, into the folder. assets: a file the bundle also carries as its engine's static/assets.bin.
    // shell_wrapper: a script packed as bin/tovrek, with the shell beside it as bin/tovrek-real.
    static Release make(std::filesystem::path const& folder, std::filesystem::path const& engine_script,
        std::optional<std::filesystem::path> const& assets = std::nullopt,
        std::optional<std::string> const& shell_wrapper = std::nullopt, ReleaseBuild const& build = {});

    std::filesystem::path out;    // what scripts/release wrote in --out: archive, index, signatures, manifest.json
    std::filesystem::path binary; // the bundle's bin/tovrek as packed (the wrapper, when there is one)
    std::filesystem::path archive;
    std::string archive_path; // where the update server serves it
    std::string manifest;
    std::filesystem::path index;   // the signed index of the release's files
    std::string index_path;        // where the update server serves it
    std::filesystem::path objects; // the files' objects, each named by its SHA-256, served at <objects URL>/<name>
    std::filesystem::path statement; // the signed release statement the tooling wrote beside the manifest
};

// Where the build asks for the stable channel's release statement.
std::string statement_path();

// Runs scripts/release-statement on the statement file with the build's test key and the options given (a new
// statement with --manifest, else a re-signing: --rollout, --halt...).
void sign_statement(std::filesystem::path const& statement, std::vector<std::string> const& options);

// Serves a fresh statement that vouches for this answer to the check: for a manifest, its SHA-256 and version; for
// anything else (a 204, an error page), the running version.
void vouch(testing::HttpTestServer& server, std::filesystem::path const& folder, std::string const& answer);

// Serves the statement file at its address.
void serve_statement(testing::HttpTestServer& server, std::filesystem::path const& statement);

// The runtime launcher every release carries in place of the machine's Node.js.
std::string runtime_launcher();

// Routes: the running version is offered the release; the release's own version is told there is nothing newer.
void serve(testing::HttpTestServer& server, Release const& release);

// Routes for the release's index and objects, which its manifest offers: an updater can fetch only what changed.
void serve_index(testing::HttpTestServer& server, Release const& release);

// The same server telling every version of this build that it is current, with a statement (signed in the folder)
// that names the running version.
void serve_nothing_newer(testing::HttpTestServer& server, std::filesystem::path const& folder);

// Writes the test bundle's description of itself at the running version, as the bundle tooling does: without it
// the updater refuses to replace the folder.
void describe(TestBundle const& bundle);

}
