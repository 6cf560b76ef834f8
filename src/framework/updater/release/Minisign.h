#pragma once

// Verification of minisign signatures (Ed25519) with libsodium.
//
// A public-key file is an untrusted-comment line and a key line: base64 of "Ed", an 8-byte key id and the 32-byte
// key. A signature file is an untrusted-comment line, a signature line (base64 of the algorithm, the key id and
// the 64-byte signature), a "trusted comment: " line and the global signature over signature and comment text.
// The algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 hash.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tovrek::framework {

class MinisignKey {
public:
    // From the base64 of a whole public-key file, as the configuration stores it.
    static std::expected<MinisignKey, std::string> from_file_base64(std::string_view base64);

    // From the text of a public-key file.
    static std::expected<MinisignKey, std::string> from_file_text(std::string_view text);

    // Succeeds when the signature file (base64 of its text) was made by this key for exactly these bytes and its
    // trusted comment is the one that was signed; the value is that trusted comment.
    std::expected<std::string, std::string> verify(std::span<std::uint8_t const> data, std::string_view signature_base64) const;

    // As verify(), over an open file from its start, read in pieces: a prehashed ("ED") signature is checked
    // without holding the file in memory; a legacy ("Ed") one signs the whole message, which is then mapped.
    std::expected<std::string, std::string> verify_file(int fd, std::string_view signature_base64) const;

    // The trusted comment of the signature file when this key signed it, whatever data the signature is for: what a
    // manifest's signature says about its release before any byte of the release is fetched.
    std::expected<std::string, std::string> signed_comment(std::string_view signature_base64) const;

    // The key id as minisign prints it (up to 16 hex digits).
    std::string key_id_text() const;

private:
    struct Parsed;

    MinisignKey() = default;
    std::expected<Parsed, std::string> parse(std::string_view signature_base64) const;
    std::expected<std::string, std::string> verified_comment(Parsed const& parsed) const;

    std::array<std::uint8_t, 8> m_key_id {};
    std::array<std::uint8_t, 32> m_public_key {};
};

// The base64 of a signature file's text, as the verifications take it (and as a manifest carries it).
std::string signature_file_base64(std::string_view text);

}
