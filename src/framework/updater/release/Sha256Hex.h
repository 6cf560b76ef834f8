#pragma once

// A SHA-256 as the release index writes it: 64 lower-case hex digits.

#include <array>
#include <string>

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

}
