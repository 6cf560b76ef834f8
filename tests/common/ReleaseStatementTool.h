#pragma once

// Signed release statements for tests, made as the release tooling makes them: the statement's JSON is both the
// trusted comment and the signed message of a real minisign signature.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "HttpTestServer.h"
#include "MinisignTool.h"

namespace tovrek::testing {

// Where a shell whose check endpoint is /api/v1/updates/{{target}}/universal/… finds the stable channel's statement.
inline std::string const statement_path = "/api/v1/updates/linux/universal/statements/linux-x86_64-stable.minisig";

inline std::string utc_text(std::chrono::system_clock::time_point time)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

inline std::string sha256_hex(std::string const& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// A fresh statement (signed a minute ago, expiring in 7 days) naming this manifest text and latest version.
inline nlohmann::json release_statement(std::string const& manifest, std::string const& version,
    std::uint64_t sequence = 1)
{
    auto now = std::chrono::system_clock::now();
    return { { "product", "Tovrek" }, { "platform", "linux-x86_64" }, { "channel", "stable" },
        { "sequence", sequence }, { "version", version }, { "manifest_sha256", sha256_hex(manifest) },
        { "signed", utc_text(now - std::chrono::minutes(1)) }, { "expires", utc_text(now + std::chrono::days(7)) } };
}

// The signature file's text for the statement, signed in the folder.
inline std::string sign_statement(MinisignKeyPair const& keys, std::filesystem::path const& folder,
    nlohmann::json const& statement)
{
    auto text = statement.dump();
    auto file = folder / "statement.json";
    std::ofstream(file, std::ios::binary) << text;
    return keys.sign(file, text);
}

inline void serve_statement(HttpTestServer& server, std::string const& signature_file)
{
    HttpTestServer::Route route;
    route.body = signature_file;
    server.route(statement_path, route);
}

// Serves a fresh statement for the manifest text; its version is the manifest's own (without leading "v"s), or
// `version` for a text that names none (a 204, or an answer that is not a manifest).
inline void vouch(HttpTestServer& server, MinisignKeyPair const& keys, std::filesystem::path const& folder,
    std::string const& manifest, std::string version = "2.6.0")
{
    auto document = nlohmann::json::parse(manifest, nullptr, false);
    if (document.is_object() && document.contains("version") && document["version"].is_string()) {
        auto named = document["version"].get<std::string>();
        while (named.starts_with('v'))
            named.erase(0, 1);
        if (!named.empty() && named.find_first_not_of("0123456789.-+abcdefghijklmnopqrstuvwxyz") == named.npos
            && std::count(named.begin(), named.end(), '.') >= 2)
            version = named;
    }
    serve_statement(server, sign_statement(keys, folder, release_statement(manifest, version)));
}

}
