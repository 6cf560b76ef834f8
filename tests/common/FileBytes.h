#pragma once

// A file's bytes, read in one go: tests compare whole program images, and a read byte by byte takes tens of
// seconds for one of those under the address sanitizer.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tovrek::testing {

// Empty for a file that cannot be read.
inline std::string read_bytes(std::filesystem::path const& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    if (error || !in)
        return {};
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// For files too large to print when an expectation fails.
inline bool same_bytes(std::filesystem::path const& a, std::filesystem::path const& b)
{
    std::error_code error_a, error_b;
    if (std::filesystem::file_size(a, error_a) != std::filesystem::file_size(b, error_b) || error_a || error_b)
        return false;
    return read_bytes(a) == read_bytes(b);
}

}
