// Feeds every file of the given corpus folders through the harness it is linked with, without a fuzzing engine, so
// that the corpora run as plain tests under any compiler and sanitizer.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "FuzzSupport.h"

int main(int argc, char** argv)
{
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(argv[i], error))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        if (error || files.empty()) {
            std::cerr << argv[i] << ": no corpus here\n";
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (auto const& file : files) {
            std::ifstream stream(file, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
            if (!stream.good() && !stream.eof()) {
                std::cerr << file << ": unreadable\n";
                return 1;
            }
            // The path first, so that a crash names its input.
            std::cerr << file.filename().string() << "\n";
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    std::cout << replayed << " inputs replayed\n";
    return replayed > 0 ? 0 : 1;
}
