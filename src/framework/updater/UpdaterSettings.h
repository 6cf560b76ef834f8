#pragma once

// What the updater works with: where it asks, which key it trusts, what runs now, and the limits that keep a slow or
// hostile server from holding it. Every part of the updater reads these; this header includes nothing of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Config.h"
#include "framework/Network.h"

namespace tovrek::framework {

// How much one release may unpack into, whatever its description says. A bundle is a few hundred entries and a
// few hundred MiB; these leave room for a large engine while refusing archives made to fill the disk or to keep
// the unpacking busy for long.
struct UnpackLimits {
    std::uint64_t max_entries = 100'000;
    std::uint64_t max_bytes = std::uint64_t(4) << 30; // the files' content, as their headers declare it
};

struct UpdaterSettings {
    std::vector<std::string> endpoints; // URL templates; {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
    std::string pubkey;                 // base64 of a minisign public-key file
    std::string statement_pubkey;       // base64 of a second key trusted for release statements only; may be empty
    std::string current_version;        // the running version
    std::string target;                 // "linux" or "darwin"
    std::string arch;                   // "x86_64"
    std::string bundle_type = "app";
    std::filesystem::path bundle_dir;   // the bundle an install replaces
    std::string product_name = "Tovrek"; // first word of a release's trusted comment, and of `--version`
    std::string identifier;             // the bundle identifier that bundle.json must name
    std::string user_agent;
    std::filesystem::path ca_file;      // the only authority trusted for https when set (test builds); else the system's
    std::filesystem::path state_dir;    // where update checks keep what they have seen (see CheckRecord.h)
    // The desktop's word on proxies (see ProxyRoute.h); without it requests take libcurl's defaults.
    std::shared_ptr<Network const> network;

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
    // The largest window a file's delta may ask for: a delta that asks for more is not decoded, and the file's
    // object is fetched instead. Decoding maps the source and the new file rather than holding a window in memory.
    std::uint64_t max_delta_window = std::uint64_t(1) << 30;
    // Asked before each request of a download and as its bytes arrive: while it says yes, the download stops where
    // it is, keeps what arrived for the next one, and fails with download_paused_text.
    std::function<bool()> pause_download;

    // "<target>-<arch>", the platform key without the package kind: what bundle.json names.
    std::string platform() const { return target + "-" + arch; }
};

inline constexpr std::string_view download_paused_text = "the download is paused; what arrived is kept for the next one";

// The settings the application runs with: endpoints and key from the configuration, the running version, this
// build's target and architecture, and the bundle folder that an install replaces.
UpdaterSettings updater_settings_from(Config const& config, std::filesystem::path bundle_dir);

}
