#pragma once

// The engine record as the shell reads it: the engine writes engine.json, the shell never changes it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::leftover {

struct EngineRecord {
    std::int32_t pid = 0;                  // 2 to 2147483647
    std::uint16_t port = 0;                // 1 to 65535
    std::optional<std::int64_t> started_at; // startedAt, when it is a time parse_iso_secs accepts
};

// The record in a JSON text; nothing when the text is not UTF-8, not a JSON object, or pid or port is missing or
// not accepted (only an unsigned integer token in range counts: no string, fraction, exponent or sign).
std::optional<EngineRecord> parse_engine_record(std::string_view text);

// An engine writes a few hundred bytes; anything longer is not its record.
inline constexpr std::size_t max_record_size = 64 * 1024;

// The whole text of a record file, read without waiting: nothing when it is missing or unreadable, not a regular
// file (a FIFO, a device; a link counts as what it points to), or longer than max_record_size.
std::optional<std::string> read_record_text(std::filesystem::path const& path);

// The record in data_folder/engine.json; nothing also when read_record_text gives nothing.
std::optional<EngineRecord> read_engine_record(std::filesystem::path const& data_folder);

}
