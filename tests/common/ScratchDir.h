#pragma once

// A fresh folder under the system's temporary folder (or a memory-backed one), removed with everything in it at the
// end of the test.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace tovrek::testing {

class ScratchDir {
public:
    explicit ScratchDir(std::string const& prefix = "tovrek-test", std::filesystem::path const& parent = std::filesystem::temp_directory_path())
    {
        auto pattern = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch folder");
        m_path = pattern;
    }
    // For tests that sync their files thousands of times and cut processes, never power: durability plays no part
    // in what they check, and on a disk the syncs would take most of their time.
    static std::filesystem::path memory_backed()
    {
        std::error_code error;
        std::filesystem::path shm = "/dev/shm";
        if (std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK | X_OK) == 0)
            return shm;
        return std::filesystem::temp_directory_path();
    }

    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;
    ~ScratchDir()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& child) const { return m_path / child; }

private:
    std::filesystem::path m_path;
};

}
