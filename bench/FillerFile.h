#pragma once

// Large files for the benchmarks: fast to write, the same for the same seed, and of no use to a compressor.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovrek::bench {

// size bytes of splitmix64 output from seed, after an optional head.
inline void write_filler_file(std::filesystem::path const& path, std::size_t size, std::uint64_t seed,
    std::string const& head = "")
{
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    out << head;
    for (std::size_t written = 0; written < size;) {
        for (auto& word : block) {
            seed += 0x9e3779b97f4a7c15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        auto chunk = std::min(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(chunk));
        written += chunk;
    }
}

}
