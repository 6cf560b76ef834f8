#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tovrek::framework {

// Swaps two existing entries of one file system in a single step: afterwards each path names what the other did.
std::expected<void, std::string> exchange_paths(std::filesystem::path const& a, std::filesystem::path const& b);

}
