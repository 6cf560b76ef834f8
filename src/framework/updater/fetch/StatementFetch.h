#pragma once

// The release statement from the update server: fetched from its fixed address beside the check endpoint,
// verified, held against what this installation has seen, and remembered.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/release/ReleaseStatement.h"

namespace tovrek::framework {

// The channel a check endpoint asks for: its query's `channel`, "stable" without one.
std::string channel_of(std::string_view endpoint_template);

// Where the statement for this platform and channel is: the endpoint's folder (its last path segment and query
// dropped) + "statements/<platform>-<channel>.minisig", placeholders filled as for the check.
// https://h/api/v1/updates/{{target}}/universal/{{current_version}}?channel=stable gives
// https://h/api/v1/updates/linux/universal/statements/linux-x86_64-stable.minisig.
std::string statement_url(std::string_view endpoint_template, UpdaterSettings const& settings);

struct VouchedStatement {
    ReleaseStatement statement;
    std::string installation; // this installation's identifier, for its rollout bucket
};

// Fetches, verifies (the release key or the statement key) and checks the statement for this endpoint, then keeps
// its sequence as the highest seen. Any refusal is the error, one sentence for the log.
std::expected<VouchedStatement, std::string> fetch_statement(UpdaterSettings const& settings,
    std::string_view endpoint_template, std::chrono::milliseconds time_left);

}
