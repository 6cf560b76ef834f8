#pragma once

// A release's index: every file, folder and link of its bundle with its mode, and each file's size and SHA-256 or
// each link's target, signed like the archive. With it an update needs only the files the running bundle does not
// already hold; each is fetched as an object named by its SHA-256, or as a delta from a content it does hold.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater/release/Minisign.h"

namespace tovrek::framework {

// A zstd delta that makes a file's content from another content of the same path in an earlier release, served
// beside the objects as "<source SHA-256>-<target SHA-256>" (delta_object_name).
struct DeltaOffer {
    std::string source_sha256;
    std::uint64_t size = 0; // the delta's own size
};

// More deltas for one file than this and the index is refused: the release tooling writes one per earlier release.
inline constexpr std::size_t max_deltas_per_file = 16;

struct IndexEntry {
    enum class Kind { File, Folder, Link };

    std::string path; // relative to the bundle, '/'-separated, never leaving it
    Kind kind = Kind::File;
    unsigned mode = 0;      // permission bits
    std::uint64_t size = 0; // files
    std::string sha256;     // files: 64 lower-case hex digits
    std::string target;     // links
    std::optional<std::uint64_t> object_size; // files: the size of its object, when the index says it
    std::vector<DeltaOffer> deltas;           // files: each smaller than the object
};

std::string delta_object_name(std::string_view source_sha256, std::string_view target_sha256);

struct ReleaseIndex {
    std::string identifier;
    std::string version;
    std::string platform;
    std::vector<IndexEntry> entries; // sorted by path, each path once
};

// More entries than this and the index is refused, as an archive with more is.
inline constexpr std::size_t max_index_entries = 100'000;

// The name the release tooling gives the index, and signs in its trusted comment after product, version and
// platform: "Tovrek-2.7.0-linux-x86_64.index.json".
std::string release_index_name(std::string_view product, std::string_view version, std::string_view platform);

std::expected<ReleaseIndex, std::string> parse_release_index(std::string_view text);

// What a release is compared with: the index as its signature vouches for it. The signature must be the key's over
// exactly these bytes, its trusted comment "<product> <version> <platform> <file name>" for this very release and
// the name of the file it was fetched as, and the index itself must name the same identifier, version and platform:
// an index is never taken for another release's, nor another signed file for an index.
struct IndexExpectation {
    std::string product;
    std::string identifier;
    std::string version;
    std::string platform;
    std::string file_name; // the last path segment of the index's address
};
std::expected<ReleaseIndex, std::string> verify_release_index(MinisignKey const& key, std::span<std::uint8_t const> bytes,
    std::string_view signature_base64, IndexExpectation const& expected);

// The SHA-256 of a file's content as 64 lower-case hex digits; an error when it cannot be read.
std::expected<std::string, std::string> file_sha256(std::filesystem::path const& file);

// How a release's files are had: those whose content the running bundle already holds (told by hashing its files as
// they are on disk, never from its own description) are copied from there; the rest are fetched, each content once.
// A content not held is made from a delta when the running bundle holds the delta's source; the smallest such delta
// is chosen.
struct PlannedDelta {
    DeltaOffer const* offer = nullptr;
    std::filesystem::path source; // a file of the running bundle with the delta's source content
};
struct IndexPlan {
    std::map<std::string, std::filesystem::path> copies; // SHA-256 → a file of the running bundle with that content
    std::vector<IndexEntry const*> fetches;              // one file entry per content not held
    std::map<std::string, PlannedDelta> deltas;          // target SHA-256 → its delta, for fetches that have one
    std::uint64_t fetch_bytes = 0;                       // their sizes, uncompressed; a delta's own size for a file made from one
    std::uint64_t total_bytes = 0;                       // every file's size in the release, uncompressed
    std::optional<std::uint64_t> object_bytes;           // the deltas and objects to fetch, when the index sizes each
};
IndexPlan plan_from_index(ReleaseIndex const& index, std::filesystem::path const& running_bundle);

}
