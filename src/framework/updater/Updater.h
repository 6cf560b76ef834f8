#pragma once

// The updater facility: asks the update server for a newer release, downloads and verifies it (minisign), and
// installs it in place of the application bundle.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadProgress.h"
#include "framework/updater/release/Manifest.h"

namespace tovrek::framework {

// One offered release: the manifest's data and what download and install need.
class Update {
public:
    // platform_key: the manifest key the release was taken from (the plain platform key without "platforms").
    // index: where the release's signed index and objects are, when the manifest offers them.
    Update(UpdaterSettings settings, std::string version, nlohmann::json raw_json, std::string download_url,
        std::string signature, std::string platform_key, std::optional<IndexOffer> index = std::nullopt,
        bool required = false);

    std::string const& current_version() const { return m_settings.current_version; }
    std::string const& version() const { return m_version; } // the manifest's version without its leading "v"s
    nlohmann::json const& raw_json() const { return m_raw_json; }
    std::string const& download_url() const { return m_download_url; }
    std::string const& signature() const { return m_signature; } // base64 of the minisign signature file
    std::string const& platform_key() const { return m_platform_key; }
    // The running version is below the signed release statement's minimum_version (nothing else decides it).
    bool required() const { return m_required; }

    // Downloads the archive into a file beside the bundle (see ReleaseDownload.h), continuing what an earlier call
    // received of it, and verifies its signature over the whole file against the configured key. on_progress gets
    // the bytes done and the total as they grow; on_done runs once the body is complete. Returns the verified file
    // (kept beside the bundle as the ready release, also across restarts) unless the signature fails or its trusted
    // comment does not name this release: "<product> <version> <platform key> <archive name>"; a file that fails
    // is removed, so the next check fetches it anew. Nothing is fetched when the bundle could not be replaced or
    // this version was rolled back before.
    // With an index offered, the release is first assembled from the running bundle's files and the objects of the
    // changed ones (see ReleaseAssembly.h), and the tree returned instead; should that fail, or the changed files be
    // too large a share, the archive is downloaded as above, once, with one log line saying why.
    std::expected<std::filesystem::path, std::string> download(DownloadProgress const& on_progress,
        std::function<void()> const& on_done) const;

    // Unpacks the verified archive file, or takes the assembled tree, and puts it in place of the bundle, all or
    // nothing (see install_bundle); once installed, the ready file and the objects are removed.
    std::expected<void, std::string> install(std::filesystem::path const& archive) const;

private:
    UpdaterSettings m_settings;
    std::string m_version;
    nlohmann::json m_raw_json;
    std::string m_download_url;
    std::string m_signature;
    std::string m_platform_key;
    std::optional<IndexOffer> m_index;
    bool m_required = false;
};

class Updater {
public:
    // Fails when the settings cannot work: no endpoint, a public key that is missing or does not decode, a running
    // version that is not a semantic version.
    static std::expected<Updater, std::string> create(UpdaterSettings settings);

    // Asks the endpoints in turn until one answers. No value: no newer release. An error: the check did not
    // complete (the last endpoint's error). Each endpoint's signed release statement is fetched and checked first
    // (see StatementFetch.h): a refusal is an error, "nothing newer" included. A release not yet open for this
    // installation's rollout bucket is no newer release.
    std::expected<std::optional<Update>, std::string> check() const;

    UpdaterSettings const& settings() const { return m_settings; }

    // Whether an install could replace the bundle; otherwise the text that tells the user why not.
    std::expected<void, std::string> can_replace_bundle() const;

    // Removes downloads kept beside the bundle (in progress or ready): the server offers nothing newer any more.
    void forget_downloads() const;

    // The release the last check() found halted by its publisher: its downloads are gone, and one waiting for a
    // restart is to be dropped too.
    std::optional<std::string> const& halted_release() const { return m_halted; }

private:
    explicit Updater(UpdaterSettings settings)
        : m_settings(std::move(settings))
    {
    }

    UpdaterSettings m_settings;
    mutable std::optional<std::string> m_halted;
};

}
