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

#include "framework/updater/FileInstall.h"
#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/DownloadProgress.h"
#include "framework/updater/release/Manifest.h"
#include "framework/updater/release/Minisign.h"
#include "framework/updater/release/ReleaseIndex.h"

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
    // This version was installed here before and rolled back: it is never installed again on its own.
    bool rejected() const;

    // Downloads the release into its own place beside the bundle (see ReleasePlace.h), continuing what an earlier
    // call received of it, and verifies its signature over the whole file against the configured key. on_progress
    // gets the bytes done and the total as they grow; on_done runs once the body is complete. Returns the verified
    // file (kept beside the bundle as the waiting release, also across restarts) unless the signature fails or its
    // trusted comment does not name this release: "<product> <version> <platform key> <archive name>"; a file that
    // fails is removed, so the next check fetches it anew. Nothing is fetched when the bundle could not be replaced,
    // this version was rolled back before, or another process runs the bundle (only its running copy writes beside
    // it). What other offers left unfinished is removed first; a release of another version that waits verified is
    // removed only once this one is ready.
    // With an index offered, the release is first assembled from the running bundle's files and the objects of the
    // changed ones (see ReleaseAssembly.h), and the tree returned instead; should that fail, or the changed files be
    // too large a share, the archive is downloaded as above, once, with one log line saying why.
    // pause: asked before each request and as bytes arrive; while it says yes, nothing more is fetched, what
    // arrived is kept for the next call (which continues it with a range request), and the call fails with
    // download_paused_text. A release already complete beside the bundle is returned whatever it says.
    std::expected<std::filesystem::path, std::string> download(DownloadProgress const& on_progress,
        std::function<void()> const& on_done, std::function<bool()> pause = {}) const;

    // Unpacks the verified archive file, or takes the assembled tree, and puts it in place of the bundle, all or
    // nothing (see install_bundle), holding the release's place meanwhile. Just before, the archive's signature and
    // identity are checked again over the very descriptor that is unpacked, or the tree against its kept index,
    // whose signature is checked again too. Once installed, the release's place is removed.
    std::expected<void, std::string> install(std::filesystem::path const& archive) const;

private:
    std::expected<void, std::string> verify_archive(MinisignKey const& key, int fd) const;
    IndexExpectation index_expectation() const;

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

    // The server offers nothing newer: removes the releases kept beside the bundle that the running version has
    // reached, and those untouched for longer than kept_release_age, but never the one waiting for a restart in this
    // run nor one a restart is installing. A flapping server thus never costs a release above the running version
    // what arrived of it.
    void forget_downloads(std::optional<std::string> const& waiting) const;
    static constexpr std::chrono::days kept_release_age { 14 };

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
