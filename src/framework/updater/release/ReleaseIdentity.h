#pragma once

// What a signature says it signs. The release tooling signs each file of a release with the trusted comment
// "<product> <version> <platform key> <file name>"; a good signature is this file of this release only when its
// comment names all four, the file by the very name of the address it was fetched from. Otherwise one signed file of
// a release (its index, say) could be offered as another (its archive).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::framework {

// The name of the file an address fetches: its last path segment, before any query or fragment. Empty when the
// address ends in a folder.
std::string url_file_name(std::string_view url);

struct ReleaseIdentity {
    std::string product;
    std::string version;
    std::string platform_key;
    std::string file_name;
};

// The name the release tooling gives the archive: "Tovrek-2.7.0-linux-x86_64.tar.gz".
std::string release_archive_name(std::string_view product, std::string_view version, std::string_view platform_key);

// The four words of a verified trusted comment, when it has exactly four and none is empty.
std::optional<ReleaseIdentity> read_release_identity(std::string_view comment);

// Whether the verified trusted comment names exactly this identity; otherwise why not, for the log.
std::expected<void, std::string> check_release_identity(std::string const& comment, ReleaseIdentity const& expected);

}
