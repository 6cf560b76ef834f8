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

#include "framework/Config.h"
#include "framework/updater/ArchiveSurvey.h"
#include "framework/updater/Manifest.h"

namespace tovrek::framework {

struct UpdaterSettings {
    std::vector<std::string> endpoints; // URL templates; {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
    std::string pubkey;                 // base64 of a minisign public-key file
    std::string current_version;        // the running version
    std::string target;                 // "linux" or "darwin"
    std::string arch;                   // "x86_64"
    std::string bundle_type = "app";
    std::filesystem::path bundle_dir;   // the bundle an install replaces
    std::string product_name = "Tovrek"; // first word of a release's trusted comment, and of `--version`
    std::string identifier;             // the bundle identifier that bundle.json must name
    std::string user_agent;

    // A server that accepts and then goes quiet must not hold a check (and with it every later check) forever,
    // so both requests give up when connecting takes too long or the data rate stays below the limit. A large
    // download on a slow but moving line is never cut off: there is no cap on the total time.
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(30) };
    long low_speed_limit = 1024; // bytes per second
    std::chrono::seconds low_speed_time { 60 };
    // A download that trickles (a server sending just over the limit above) would hold `checking`, and every later
    // check with it, for days. So each window of the download must bring at least this average rate, or the
    // download ends "unreachable" and the next check starts it again.
    std::size_t min_download_rate = 16 * 1024; // bytes per second
    std::chrono::milliseconds download_rate_window { std::chrono::minutes(10) };
    // A check is a small exchange: it has a deadline of its own and a bounded answer. The download goes to a file
    // beside the bundle until the restart, so it has a size cap instead of a time cap.
    std::chrono::milliseconds check_time_limit { std::chrono::minutes(2) };
    std::size_t max_manifest_size = 1024 * 1024;
    std::size_t max_download_size = std::size_t(1) << 30;
    UnpackLimits unpack_limits {}; // how much an install may unpack

    // "<target>-<arch>", the platform key without the package kind: what bundle.json names.
    std::string platform() const { return target + "-" + arch; }
};

// The settings the application runs with: endpoints and key from the configuration, the running version, this
// build's target and architecture, and the bundle folder that an install replaces.
UpdaterSettings updater_settings_from(Config const& config, std::filesystem::path bundle_dir);

// How far a download is: the bytes received of the archive (a continued download counts what it had), and its
// size once the server said it.
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// One offered release: the manifest's data and what download and install need.
class Update {
public:
    // platform_key: the manifest key the release was taken from (the plain platform key without "platforms").
    // index: where the release's signed index and objects are, when the manifest offers them.
    Update(UpdaterSettings settings, std::string version, nlohmann::json raw_json, std::string download_url,
        std::string signature, std::string platform_key, std::optional<IndexOffer> index = std::nullopt);

    std::string const& current_version() const { return m_settings.current_version; }
    std::string const& version() const { return m_version; } // the manifest's version without its leading "v"s
    nlohmann::json const& raw_json() const { return m_raw_json; }
    std::string const& download_url() const { return m_download_url; }
    std::string const& signature() const { return m_signature; } // base64 of the minisign signature file
    std::string const& platform_key() const { return m_platform_key; }

    // Whether the manifest's signature carries a trusted comment signed by the configured key that names exactly
    // this release. Only such a manifest is believed about anything else it says; the archive is checked again
    // in full by download().
    std::expected<void, std::string> signed_offer() const;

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
};

class Updater {
public:
    // Fails when the settings cannot work: no endpoint, a public key that is missing or does not decode, a running
    // version that is not a semantic version.
    static std::expected<Updater, std::string> create(UpdaterSettings settings);

    // Asks the endpoints in turn until one answers. No value: no newer release. An error: the check did not
    // complete (the last endpoint's error).
    std::expected<std::optional<Update>, std::string> check() const;

    UpdaterSettings const& settings() const { return m_settings; }

    // Whether an install could replace the bundle; otherwise the text that tells the user why not.
    std::expected<void, std::string> can_replace_bundle() const;

    // Removes downloads kept beside the bundle (in progress or ready): the server offers nothing newer any more.
    void forget_downloads() const;

private:
    explicit Updater(UpdaterSettings settings)
        : m_settings(std::move(settings))
    {
    }

    UpdaterSettings m_settings;
};

}
