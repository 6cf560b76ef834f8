/*
 * Keeps the installation's identifier and the highest sequences seen in one small JSON file, read
 * whole on opening and rewritten whole when something changes. Lookups answer from memory, and a
 * raised sequence goes to memory first and then to the file.
 */
#include "framework/updater/fetch/CheckRecord.h"

#include <array>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "support/DurableFile.h"

namespace tovrek::framework {

namespace {

// One flat key, such as "linux-x86_64 stable", lets the map be stored as a plain JSON object;
// reading and raising must build it alike.
std::string key_of(std::string const& platform, std::string const& channel)
{
    return platform + " " + channel;
}

std::string fresh_identifier()
{
    // Only a negative result is a failure: libsodium returns 1 when it is already set up. The
    // empty string then makes open fail.
    if (sodium_init() < 0)
        return {};
    std::array<unsigned char, 16> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    // 16 bytes give 32 hex digits, and libsodium adds a closing NUL: 33 characters, the last
    // dropped below.
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

}

std::expected<CheckRecord, std::string> CheckRecord::open(std::filesystem::path const& state_dir)
{
    if (state_dir.empty())
        return std::unexpected(std::string("there is no state folder to keep what update checks have seen"));
    CheckRecord record(state_dir / "update-checks.json");
    std::ifstream in(record.m_file, std::ios::binary);
    std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    // With exceptions off, text that does not parse gives a discarded value, which is no object,
    // so nothing is taken from it.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_object()) {
        if (auto id = document.find("installation"); id != document.end() && id->is_string())
            record.m_installation = id->get<std::string>();
        if (auto sequences = document.find("sequences"); sequences != document.end() && sequences->is_object())
            for (auto const& [key, value] : sequences->items())
                if (value.is_number_unsigned())
                    record.m_sequences[key] = value.get<std::uint64_t>();
    }
    // An identifier of another length is replaced, while the sequences read above are kept and
    // written again with the new one.
    if (record.m_installation.size() == 32)
        return record;
    record.m_installation = fresh_identifier();
    std::error_code ignored;
    std::filesystem::create_directories(state_dir, ignored);
    if (record.m_installation.empty() || !record.write())
        return std::unexpected("the update checks' record cannot be written in " + state_dir.string());
    return record;
}

std::uint64_t CheckRecord::highest_sequence(std::string const& platform, std::string const& channel) const
{
    auto found = m_sequences.find(key_of(platform, channel));
    return found == m_sequences.end() ? 0 : found->second;
}

bool CheckRecord::raise_sequence(std::string const& platform, std::string const& channel, std::uint64_t sequence)
{
    // A key not seen before starts at 0, so sequence 0 is never written.
    auto& kept = m_sequences[key_of(platform, channel)];
    if (sequence <= kept)
        return true;
    kept = sequence;
    return write();
}

bool CheckRecord::write() const
{
    nlohmann::json document = { { "installation", m_installation }, { "sequences", m_sequences } };
    // The installation's identifier is the user's own: never readable by others.
    return write_file_durably(m_file, document.dump() + "\n", 0600);
}

}
