/*
 * Decodes minisign public keys and signature files and verifies data, open files or just the
 * trusted comment against them with libsodium. Each check first goes through parse, which settles
 * format, algorithm and key id, then verifies the signature over the data where there is data, and
 * last the global signature over the comment. The comment is returned only when every step has
 * passed, so a caller that gets one may rely on it being signed. Keys and signatures arrive with a
 * whole file wrapped in base64, whose second line is base64 again.
 */
#include "framework/updater/release/Minisign.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrek::framework {

namespace {

constexpr std::size_t key_id_size = 8;
// Two algorithm letters, the key id and the Ed25519 key: 2 + 8 + 32 = 42 bytes once decoded.
constexpr std::size_t key_line_size = 2 + key_id_size + crypto_sign_PUBLICKEYBYTES;
// The same head followed by a 64-byte signature: 74 bytes.
constexpr std::size_t signature_line_size = 2 + key_id_size + crypto_sign_BYTES;
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void ensure_sodium()
{
    // Safe to call from several threads and more than once; it only fails when no randomness source exists, which
    // verification does not need.
    [[maybe_unused]] static int const result = sodium_init();
}

// Decodes the whole text or nothing. Characters in ignore are skipped; without it, even a space is
// refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, char const* ignore = nullptr)
{
    // Room for the largest result: 56 characters decode to at most 42 bytes and get 45. The last 3
    // cover a length that is not a multiple of four.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    char const* end = nullptr;
    // When given an end pointer, libsodium stops at the first character it cannot use and still
    // reports success, so end must be compared with the end of the text to refuse trailing
    // rubbish.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignore, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The lines of a small text file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text)
{
    // The views point into text, which must outlive them. A final line end adds no empty line:
    // "a\nb\n" gives two lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string key_id_hex(std::uint8_t const* id)
{
    // minisign prints the id as a little-endian 64-bit number in hex, without leading zeros.
    std::uint64_t number = 0;
    // Runs from the last byte down to the first, as the last is the most significant: an id of 01
    // 02 followed by zeros prints as 201.
    for (std::size_t i = key_id_size; i-- > 0;)
        number = number << 8 | id[i];
    // 16 hex digits and the terminating NUL.
    char text[17];
    std::snprintf(text, sizeof text, "%" PRIX64, number);
    return text;
}

}

// Undoes only the outer base64, ignoring blanks and line breaks in it; from_file_text then decodes
// the key line inside.
std::expected<MinisignKey, std::string> MinisignKey::from_file_base64(std::string_view base64)
{
    auto text = base64_decode(base64, " \t\r\n");
    if (!text)
        return std::unexpected(std::string("the update public key is not valid base64"));
    return from_file_text(std::string_view(reinterpret_cast<char const*>(text->data()), text->size()));
}

std::expected<MinisignKey, std::string> MinisignKey::from_file_text(std::string_view text)
{
    ensure_sodium();
    auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string("the update public key is not a minisign public-key file"));
    auto key = base64_decode(trim(lines[1]));
    // The exact size is required here so that the fixed offsets read below stay within the decoded
    // bytes.
    if (!key || key->size() != key_line_size)
        return std::unexpected(std::string("the update public key line does not decode to a minisign key"));
    if ((*key)[0] != 'E' || (*key)[1] != 'd')
        return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
    MinisignKey result;
    std::memcpy(result.m_key_id.data(), key->data() + 2, key_id_size);
    std::memcpy(result.m_public_key.data(), key->data() + 2 + key_id_size, crypto_sign_PUBLICKEYBYTES);
    return result;
}

// One signature file, decoded and checked against the key's id; the comment is verified separately.
struct MinisignKey::Parsed {
    std::vector<std::uint8_t> signature; // algorithm, key id, signature
    std::string comment;
    // The signature over the main signature's bytes and the comment, checked in verified_comment.
    std::vector<std::uint8_t> global;

    // With "D" the signature is over the BLAKE2b-512 hash of the data, with "d" over the data
    // itself; parse admits no other letter.
    bool prehashed() const { return signature[1] == 'D'; }
    // Skips the algorithm and key id, 10 bytes. The pointer is valid as long as this object's
    // signature is.
    std::uint8_t const* bytes() const { return signature.data() + 2 + key_id_size; }
};

// Checks form and key id but no signature, so what it returns, comment included, is unproven until
// the callers verify it.
std::expected<MinisignKey::Parsed, std::string> MinisignKey::parse(std::string_view signature_base64) const
{
    ensure_sodium();
    auto file = base64_decode(signature_base64, " \t\r\n");
    if (!file)
        return std::unexpected(std::string("the release signature is not valid base64"));
    auto lines = lines_of(std::string_view(reinterpret_cast<char const*>(file->data()), file->size()));
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("the release signature is not a minisign signature file"));

    auto signature = base64_decode(trim(lines[1]));
    if (!signature || signature->size() != signature_line_size)
        return std::unexpected(std::string("the release signature line does not decode to a minisign signature"));
    if ((*signature)[0] != 'E' || ((*signature)[1] != 'D' && (*signature)[1] != 'd'))
        return std::unexpected(std::string("the release signature uses an unknown algorithm"));
    // The id only tells which key was used. Comparing it early lets the message name both keys,
    // where verification could only say that the signature does not match.
    if (std::memcmp(signature->data() + 2, m_key_id.data(), key_id_size) != 0) {
        return std::unexpected("the release was signed with another key (" + key_id_hex(signature->data() + 2)
            + ", expected " + key_id_text() + ")");
    }
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("the global signature of the release does not decode"));
    // The comment is kept exactly as it stands after the prefix, without trimming, since the
    // global signature covers those bytes.
    return Parsed { std::move(*signature), std::string(lines[2].substr(trusted_prefix.size())), std::move(*global) };
}

std::expected<std::string, std::string> MinisignKey::verified_comment(Parsed const& parsed) const
{
    // The signed message is the 64 signature bytes followed by the comment, without algorithm or
    // key id. This ties the comment to this one signature: moved to another release's file, it no
    // longer verifies.
    std::vector<std::uint8_t> signed_comment(parsed.bytes(), parsed.bytes() + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), parsed.comment.begin(), parsed.comment.end());
    if (crypto_sign_verify_detached(parsed.global.data(), signed_comment.data(), signed_comment.size(), m_public_key.data()) != 0)
        return std::unexpected(std::string("the trusted comment of the release signature does not verify"));
    return parsed.comment;
}

std::expected<std::string, std::string> MinisignKey::verify(std::span<std::uint8_t const> data, std::string_view signature_base64) const
{
    auto parsed = parse(signature_base64);
    if (!parsed)
        return std::unexpected(parsed.error());
    int verified;
    if (parsed->prehashed()) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash {};
        // An unkeyed hash of 64 bytes, the length minisign signs; a shorter one would give a
        // different hash and never verify.
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(parsed->bytes(), hash.data(), hash.size(), m_public_key.data());
    } else {
        verified = crypto_sign_verify_detached(parsed->bytes(), data.data(), data.size(), m_public_key.data());
    }
    if (verified != 0)
        return std::unexpected(std::string("the release signature does not match the downloaded archive"));
    // Reached only once the data matches, so a good comment cannot hide a bad archive.
    return verified_comment(*parsed);
}

// Gives the same result as verify for the file's bytes, but reads a prehashed file in pieces, so
// memory use does not grow with the archive. The descriptor stays open and belongs to the caller.
std::expected<std::string, std::string> MinisignKey::verify_file(int fd, std::string_view signature_base64) const
{
    auto parsed = parse(signature_base64);
    if (!parsed)
        return std::unexpected(parsed.error());
    // Reads errno, so it must be called right after the call that failed.
    auto unreadable = [] { return std::unexpected("the downloaded archive cannot be read (" + std::string(std::strerror(errno)) + ")"); };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return unreadable();
    auto size = static_cast<std::size_t>(info.st_size);
    int verified;
    if (parsed->prehashed()) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<std::uint8_t> piece(1 << 20);
        for (off_t at = 0;;) {
            // pread takes its own position, so the descriptor's offset neither matters nor moves.
            // An interrupted read is retried at the same position, and a short read just advances
            // by what it got.
            ssize_t got = ::pread(fd, piece.data(), piece.size(), at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return unreadable();
            if (got == 0)
                break;
            crypto_generichash_update(&state, piece.data(), static_cast<std::size_t>(got));
            at += got;
        }
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash {};
        crypto_generichash_final(&state, hash.data(), hash.size());
        verified = crypto_sign_verify_detached(parsed->bytes(), hash.data(), hash.size(), m_public_key.data());
    } else if (size == 0) {
        // mmap refuses a length of zero, so an empty file is verified without a mapping.
        verified = crypto_sign_verify_detached(parsed->bytes(), nullptr, 0, m_public_key.data());
    } else {
        // Without prehashing, the verify call needs the whole message in one block; mapping the
        // file provides that without a buffer of its size.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED)
            return unreadable();
        verified = crypto_sign_verify_detached(parsed->bytes(), static_cast<unsigned char const*>(mapped), size,
            m_public_key.data());
        ::munmap(mapped, size);
    }
    if (verified != 0)
        return std::unexpected(std::string("the release signature does not match the downloaded archive"));
    return verified_comment(*parsed);
}

// Proves that the key's owner signed this comment along with this signature, but says nothing
// about any archive: for that, verify or verify_file must be called.
std::expected<std::string, std::string> MinisignKey::signed_comment(std::string_view signature_base64) const
{
    auto parsed = parse(signature_base64);
    if (!parsed)
        return std::unexpected(parsed.error());
    return verified_comment(*parsed);
}

std::string MinisignKey::key_id_text() const
{
    return key_id_hex(m_key_id.data());
}

// Wraps a signature file's text in the outer base64 that parse takes off again.
std::string signature_file_base64(std::string_view text)
{
    // The length libsodium gives counts the terminating NUL, which is written into the string and
    // removed below.
    std::string encoded(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char const*>(text.data()), text.size(),
        sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back(); // the terminating NUL
    return encoded;
}

}
