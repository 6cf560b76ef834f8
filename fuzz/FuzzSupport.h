#pragma once

// Shared by the harnesses: each defines LLVMFuzzerTestOneInput, which the fuzzing engine calls with generated
// input and the replay driver with every file of the harness's corpus.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>
#include <vector>

namespace tovrek::fuzz {

// A property that must hold for any input. A broken one is a finding: it is named and the process aborts, so the
// fuzzer keeps the input and a replay of the corpus fails.
inline void require(bool holds, char const* what, std::source_location where = std::source_location::current())
{
    if (holds)
        return;
    std::fprintf(stderr, "%s:%u: broken: %s\n", where.file_name(), static_cast<unsigned>(where.line()), what);
    std::abort();
}

inline std::string_view text_of(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// The input cut at NUL bytes into at most `count` parts, the last one taking the rest (NULs included). Missing
// parts are empty.
inline std::vector<std::string_view> parts(std::string_view input, std::size_t count)
{
    std::vector<std::string_view> result;
    while (result.size() + 1 < count) {
        auto end = input.find('\0');
        if (end == input.npos)
            break;
        result.push_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    result.push_back(input);
    result.resize(count);
    return result;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);
