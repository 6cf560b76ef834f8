#pragma once

// The release index as the release tooling also serves it: compressed with zstd, at the index's address with ".zst"
// added. The signature is over the index itself, so the compressed form needs no trust of its own.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tovrek::framework {

// Where the compressed form of the index at url is served.
std::string compressed_index_url(std::string_view url);

// The index that the zstd frames hold: refused when it would be larger than max_size, when it asks for a window
// larger than the index may be, or when it is not whole.
std::expected<std::string, std::string> decompress_index(std::string_view compressed, std::size_t max_size);

}
