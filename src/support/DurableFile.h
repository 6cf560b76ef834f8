#pragma once

// Small state files that must be whole or absent after a crash, and the folder flush that makes a rename last.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace tovrek {

// Writes a small file whole or not at all (a temporary name, flushed, renamed, the folder flushed), with the mode
// given.
bool write_file_durably(std::filesystem::path const& path, std::string const& text, mode_t mode = 0644);

// Replaces the text of an existing small file where it lies (written, cut to length, flushed): for a full disk,
// where a new file cannot be had. Not atomic; only for a record whose torn text reads as the worse case.
bool rewrite_in_place(std::filesystem::path const& path, std::string const& text);

// Makes the entries of a folder (renames, new names) durable.
std::expected<void, std::string> sync_folder(std::filesystem::path const& folder);

// Removes the file if it is there; one that cannot be removed stays for the next try.
void remove_file(std::filesystem::path const& path);

// The size of the regular file at the path (not through a link); 0 for anything else.
std::uint64_t regular_file_size(std::filesystem::path const& path);

// A small file's text (its first 4 KiB); empty when it cannot be read.
std::string read_small_file(std::filesystem::path const& path);

}
