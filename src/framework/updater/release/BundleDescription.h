#pragma once

// A bundle's description of itself, lib/tovrek/bundle.json, written by the bundle and release scripts as their last
// step:
//   {"identifier": "...", "version": "2.7.0", "platform": "linux-x86_64", "files": ["bin", "bin/tovrek", ...]}
// "files" lists every file, folder and link of the bundle (bundle.json itself included) relative to its root, with
// "/" between components. An install replaces a folder only when this description owns everything in it.

#include <expected>
#include <filesystem>
#include <set>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrek::framework {

inline constexpr char const* bundle_description_path = "lib/tovrek/bundle.json";
// Descriptions are a few hundred names; anything far larger is not one.
inline constexpr std::uintmax_t max_bundle_description_size = 16 * 1024 * 1024;

struct BundleDescription {
    std::string identifier;
    std::string version;
    std::string platform;
    std::set<std::string> files;
};

// Reads a description from its text. Fails with a short reason. Texts name paths relative to the bundle only: they
// may reach the page, which has no business with where the user keeps things.
std::expected<BundleDescription, std::string> parse_bundle_description(std::string_view text);

// Reads the folder's bundle.json. Fails with a short reason.
std::expected<BundleDescription, std::string> read_bundle_description(std::filesystem::path const& folder);

// Reads the folder's bundle.json and checks that it names this identifier and platform, that it lists every entry
// in the folder, at any depth, and that every entry it lists is there. Fails with a short reason naming the first
// entry that is not the bundle's own, or that is missing.
std::expected<BundleDescription, std::string> check_bundle_folder(std::filesystem::path const& folder,
    std::string const& identifier, std::string const& platform);

}
