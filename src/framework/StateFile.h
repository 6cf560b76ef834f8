#pragma once

// Small files in the state folder (the window's place, the log) that anyone with the user's rights may have replaced
// by something else: a named pipe would hang the start, a link to a device would feed it without end, a link in
// place of a temporary file would be written through. These open only regular files, never block on opening and
// never follow a link at the last step.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::framework {

// The whole file, if it is a regular file of at most max_size bytes; nothing when there is no file. Anything else
// (a pipe, a device, a link, a folder, a larger file) fails with the reason.
std::expected<std::optional<std::string>, std::string> read_state_file(std::filesystem::path const& file,
    std::size_t max_size);

// Writes the text to a temporary file beside the file (created afresh, readable by the user only) and renames it
// into place: a crash while writing leaves the old file, not half of a new one. Fails with the reason.
std::expected<void, std::string> write_state_file(std::filesystem::path const& file, std::string_view text);

// Makes sure the file can be appended to as a private regular file: created (mode 0600) when missing, made 0600
// when it is there. Fails with the reason when something else is at the path.
std::expected<void, std::string> prepare_private_file(std::filesystem::path const& file);

}
