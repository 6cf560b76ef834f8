#pragma once

// What update checks remember in the state folder, in update-checks.json: this installation's random identifier,
// which places it in a staged rollout and never leaves the machine, and the highest statement sequence seen for each
// platform and channel, which refuses replayed statements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace tovrek::framework {

class CheckRecord {
public:
    // The record in this folder; a missing or unreadable one starts anew with a fresh identifier, written at once.
    // Fails when the folder cannot hold it.
    static std::expected<CheckRecord, std::string> open(std::filesystem::path const& state_dir);

    std::string const& installation() const { return m_installation; }

    // 0 when none was seen.
    std::uint64_t highest_sequence(std::string const& platform, std::string const& channel) const;

    // Keeps a higher sequence; false when it could not be written.
    bool raise_sequence(std::string const& platform, std::string const& channel, std::uint64_t sequence);

private:
    explicit CheckRecord(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }
    bool write() const;

    std::filesystem::path m_file;
    std::string m_installation;
    std::map<std::string, std::uint64_t> m_sequences;
};

}
