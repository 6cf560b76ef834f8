#pragma once

// Small state files that must be whole or absent after a crash, and the folder flush that makes a rename last.

#include <expected>
#include <filesystem>
#include <string>

namespace tovrek {

// Writes a small file whole or not at all (a temporary name, flushed, renamed, the folder flushed).
bool write_file_durably(std::filesystem::path const& path, std::string const& text);

// Replaces the text of an existing small file where it lies (written, cut to length, flushed): for a full disk,
// where a new file cannot be had. Not atomic; only for a record whose torn text reads as the worse case.
bool rewrite_in_place(std::filesystem::path const& path, std::string const& text);

// Makes the entries of a folder (renames, new names) durable.
std::expected<void, std::string> sync_folder(std::filesystem::path const& folder);

// A small file's text (its first 4 KiB); empty when it cannot be read.
std::string read_small_file(std::filesystem::path const& path);

}
