#pragma once

// Updater settings for tests: version 2.6.0 on linux-x86_64, asking the test server, trusting the key pair, with
// the bundle at the given folder.

#include <filesystem>

#include "BundleTree.h"
#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "framework/updater/Updater.h"

namespace tovrek::testing {

// Where the test server answers a check from 2.6.0, and where it keeps 2.7.0's archive (named as the release
// tooling names it, which its signature names).
inline constexpr char const* check_path = "/api/v1/updates/linux/universal/2.6.0";
inline constexpr char const* archive_path = "/releases/2.7.0/Tovrek-2.7.0-linux-x86_64.tar.gz";

inline framework::UpdaterSettings updater_test_settings(HttpTestServer const& server, MinisignKeyPair const& keys,
    std::filesystem::path const& bundle_dir)
{
    framework::UpdaterSettings settings;
    settings.endpoints = { server.url("/api/v1/updates/{{target}}/universal/{{current_version}}?channel=stable") };
    settings.pubkey = keys.public_key_base64();
    settings.current_version = "2.6.0";
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.bundle_dir = bundle_dir;
    settings.identifier = bundle_identifier;
    settings.user_agent = "Tovrek/2.6.0";
    settings.state_dir = bundle_dir.parent_path() / "state";
    return settings;
}

}
