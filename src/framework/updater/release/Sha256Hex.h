#pragma once

// A SHA-256 as the release index writes it: 64 lower-case hex digits.

#include <array>
#include <string>
#include <string_view>

#include <sodium.h>

namespace tovrek::framework {

// Finishes the hash; the state is spent.
inline std::string finish_sha256_hex(crypto_hash_sha256_state& state)
{
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&state, digest.data());
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

// The SHA-256 of bytes held whole.
inline std::string sha256_hex(std::string_view bytes)
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    return finish_sha256_hex(state);
}

// The text is a SHA-256 as the index writes it.
inline bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == text.npos;
}

}
