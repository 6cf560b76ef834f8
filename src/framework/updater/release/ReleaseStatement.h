#pragma once

// The signed release statement: what the publisher vouches for now, for one product, platform and channel. It is a
// minisign signature file whose trusted comment is the statement itself as one line of JSON, and whose signed
// message is that same text, so one small file at a fixed address carries it:
//
//   {"product":"Tovrek","platform":"linux-x86_64","channel":"stable","sequence":1767261600,"version":"2.7.0",
//    "manifest_sha256":"<64 hex digits>","minimum_version":"2.5.0","signed":"2026-01-01T10:00:00Z",
//    "expires":"2026-01-08T10:00:00Z","rollout":{"start":…,"schedule":[[0,10],[24,100]],"halted":false}}
//
// minimum_version and rollout may be left out. The sequence only ever grows: a statement below the highest one an
// installation has seen is a replay.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/updater/release/Minisign.h"
#include "framework/updater/release/Rollout.h"
#include "framework/updater/release/UtcTime.h"

namespace tovrek::framework {

struct ReleaseStatement {
    std::string product;
    std::string platform; // "linux-x86_64"
    std::string channel;  // "stable"
    std::uint64_t sequence = 0;
    std::string version; // the latest release, a semantic version
    std::string manifest_sha256;
    std::optional<std::string> minimum_version;
    WallClock::time_point signed_at {};
    WallClock::time_point expires {};
    Rollout rollout;
};

// The statement from its JSON text; refuses missing or malformed fields.
std::expected<ReleaseStatement, std::string> parse_release_statement(std::string_view text);

// The statement a signature file (its text) carries, when one of the keys signed it.
std::expected<ReleaseStatement, std::string> verified_release_statement(std::string_view signature_file,
    std::span<MinisignKey const> keys);

// What this installation expects of a statement.
struct StatementExpectation {
    std::string product;
    std::string platform;
    std::string channel;
    std::uint64_t highest_sequence = 0; // the highest it has seen
    WallClock::time_point now;
};

// How far a statement's signing time may lie ahead of this computer's clock before the clock is called behind.
inline constexpr auto statement_clock_tolerance = std::chrono::hours(1);

// Refuses a statement for another product, platform or channel, a replayed one (its sequence below the highest
// seen), one signed well after now by this clock (the clock is behind) and an expired one. Each refusal's text says
// which, for the log.
std::expected<void, std::string> check_release_statement(ReleaseStatement const& statement,
    StatementExpectation const& expected);

// Refuses a manifest whose SHA-256 is not the one the statement names.
std::expected<void, std::string> check_manifest_hash(ReleaseStatement const& statement, std::string_view manifest);

}
