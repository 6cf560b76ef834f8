#pragma once

// The update server's answer to a check: which release it offers and where this platform's archive is.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrek::framework {

// Where a release's signed index and its file objects are: what an update that fetches only changed files needs.
struct IndexOffer {
    std::string url;       // the index
    std::string signature; // base64 of its minisign signature file
    std::string objects;   // the folder of objects, each named by its SHA-256
};

struct Manifest {
    std::string version;   // without leading "v"s; a valid semantic version
    std::string url;       // where this platform's archive is
    std::string signature; // base64 of its minisign signature file
    std::string platform_key; // the key of "platforms" the release came from; the plain key without "platforms"
    std::optional<IndexOffer> index; // absent, or not an object of three non-empty texts: the archive alone is used
};

// Reads the release for this platform: "platforms" is looked up under "<target>-<arch>-<bundle_type>", then
// "<target>-<arch>"; without "platforms", the top-level "url" and "signature" apply. "notes", when present, must be a
// string and "pub_date" an RFC 3339 date-time.
std::expected<Manifest, std::string> parse_manifest(nlohmann::json const& document, std::string_view target,
    std::string_view arch, std::string_view bundle_type);

}
