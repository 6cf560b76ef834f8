#pragma once

// The record kept beside a file being downloaded: what it is fetched as, so that only the same release from the same
// address is continued, and only with a validator the server gave for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovrek::framework {

// What a partial or ready file was fetched as.
struct DownloadRecord {
    std::string url;
    std::string version;
    std::string validator; // what If-Range carries; empty when the server gave none (the file cannot be continued)
    std::optional<std::uint64_t> total;
};

// The record at this path; none when it is missing or unreadable.
std::optional<DownloadRecord> read_download_record(std::filesystem::path const& path);

// Writes the record whole or not at all.
bool write_download_record(std::filesystem::path const& path, DownloadRecord const& record);

}
