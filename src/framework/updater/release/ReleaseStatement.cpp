/*
 * Reads the update statement out of its signature file's trusted comment and decides whether it
 * may be used now. verified_release_statement tries the keys in turn and parses the text only
 * after a key has vouched for it. check_release_statement then compares the names, the sequence
 * and the clock, and check_manifest_hash ties a manifest's bytes to the statement. The highest
 * sequence seen and the current time come in with the expectation; nothing here stores them.
 */
#include "framework/updater/release/ReleaseStatement.h"

#include <nlohmann/json.hpp>

#include "framework/updater/release/Sha256Hex.h"
#include "support/SemVer.h"

namespace tovrek::framework {

std::expected<ReleaseStatement, std::string> parse_release_statement(std::string_view text)
{
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(std::string("the update information is not a JSON object"));
    auto fail = [](char const* field, char const* what) {
        return std::unexpected("the `" + std::string(field) + "` of the update information " + what);
    };
    // Missing, not a string and empty all give null, so each of them is reported as a missing
    // field. The pointer refers into the document, which is why the values are copied into the
    // statement.
    auto text_of = [&](char const* field) -> std::string const* {
        auto found = document.find(field);
        return found != document.end() && found->is_string() && !found->get_ref<std::string const&>().empty()
            ? found->get_ptr<std::string const*>()
            : nullptr;
    };
    auto time_of = [&](char const* field) -> std::optional<WallClock::time_point> {
        auto const* value = text_of(field);
        return value ? parse_utc_time(*value) : std::nullopt;
    };

    ReleaseStatement statement;
    for (auto [field, target] : { std::pair { "product", &statement.product }, { "platform", &statement.platform },
             { "channel", &statement.channel }, { "version", &statement.version },
             { "manifest_sha256", &statement.manifest_sha256 } }) {
        auto const* value = text_of(field);
        if (!value)
            return fail(field, "is missing");
        *target = *value;
    }
    if (!SemVer::parse(statement.version))
        return fail("version", "is not a semantic version");
    // check_manifest_hash compares hashes as text, so only one spelling of a digest may be let in.
    if (!is_sha256_hex(statement.manifest_sha256))
        return fail("manifest_sha256", "is not 64 lower-case hex digits");
    auto sequence = document.find("sequence");
    // A negative number, a fraction or a number in quotes is refused here.
    if (sequence == document.end() || !sequence->is_number_unsigned())
        return fail("sequence", "is not a whole number");
    statement.sequence = sequence->get<std::uint64_t>();
    // An absent or null minimum means there is none, but a malformed one refuses the whole
    // statement, so a limit that cannot be read is never silently dropped.
    if (auto minimum = document.find("minimum_version"); minimum != document.end() && !minimum->is_null()) {
        if (!minimum->is_string() || !SemVer::parse(minimum->get_ref<std::string const&>()))
            return fail("minimum_version", "is not a semantic version");
        statement.minimum_version = minimum->get<std::string>();
    }
    auto signed_at = time_of("signed");
    if (!signed_at)
        return fail("signed", "is not a time like 2026-03-01T09:00:00Z");
    auto expires = time_of("expires");
    if (!expires)
        return fail("expires", "is not a time like 2026-03-01T09:00:00Z");
    statement.signed_at = *signed_at;
    statement.expires = *expires;
    // Optional in the same way: null counts as absent, and a rollout that does not parse fails the
    // statement.
    if (auto rollout = document.find("rollout"); rollout != document.end() && !rollout->is_null()) {
        auto parsed = parse_rollout(*rollout);
        if (!parsed)
            return std::unexpected(parsed.error());
        statement.rollout = std::move(*parsed);
    }
    return statement;
}

std::expected<ReleaseStatement, std::string> verified_release_statement(std::string_view signature_file,
    std::span<MinisignKey const> keys)
{
    auto signature = signature_file_base64(signature_file);
    // This text survives only when the list of keys is empty; otherwise the error of the last key
    // tried is reported.
    std::string error = "no key to verify the update information with";
    for (auto const& key : keys) {
        // The comment is the statement; the signed message is the same text, so either alone would vouch for it.
        auto comment = key.signed_comment(signature);
        if (!comment) {
            error = comment.error();
            continue;
        }
        auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(comment->data()), comment->size());
        // The message checked is the comment's own bytes, so a signature made over text that
        // differs from the comment, even by a final newline, is refused.
        if (auto verified = key.verify(bytes, signature); !verified) {
            error = verified.error();
            continue;
        }
        // The first key that passes both checks settles the result: a statement that then fails to
        // parse is an error, and no further key is tried.
        return parse_release_statement(*comment);
    }
    return std::unexpected("the update information does not verify: " + error);
}

std::expected<void, std::string> check_release_statement(ReleaseStatement const& statement,
    StatementExpectation const& expected)
{
    auto names = [](std::string const& product, std::string const& platform, std::string const& channel) {
        return product + " on " + platform + ", channel " + channel;
    };
    if (statement.product != expected.product || statement.platform != expected.platform
        || statement.channel != expected.channel)
        return std::unexpected("the update information is for "
            + names(statement.product, statement.platform, statement.channel) + ", not for "
            + names(expected.product, expected.platform, expected.channel));
    // An equal sequence passes, so the same statement can be checked again: with 7 seen before, 7
    // is accepted and 6 refused.
    if (statement.sequence < expected.highest_sequence)
        return std::unexpected("the update information is older than information seen before (sequence "
            + std::to_string(statement.sequence) + ", seen " + std::to_string(expected.highest_sequence)
            + "); it may be replayed, and updates wait for fresh information");
    // Comes before the expiry test because a clock that is behind would make expired information
    // look current. A signing time ahead of the clock by exactly the tolerance still passes.
    if (statement.signed_at > expected.now + statement_clock_tolerance)
        return std::unexpected("this computer's clock is behind: it says " + utc_text(expected.now)
            + ", but the update information was signed at " + utc_text(statement.signed_at) + ", "
            + span_text(statement.signed_at - expected.now) + " later; updates wait until the clock is right");
    // The moment of expiry already counts as expired, with no tolerance: for 09:00:00, a clock at
    // 08:59:59 passes and one at 09:00:00 does not.
    if (statement.expires <= expected.now)
        return std::unexpected("update information expired " + span_text(expected.now - statement.expires) + " ago ("
            + utc_text(statement.expires) + "); updates wait for fresh information");
    return {};
}

std::expected<void, std::string> check_manifest_hash(ReleaseStatement const& statement, std::string_view manifest)
{
    // Hashes the text exactly as given, so a manifest that was reformatted fails even if its JSON
    // means the same.
    auto hash = sha256_hex(manifest);
    if (hash != statement.manifest_sha256)
        return std::unexpected("the update server's manifest is not the one the update information vouches for "
            "(its SHA-256 is " + hash + ", not " + statement.manifest_sha256 + "); nothing is downloaded");
    return {};
}

}
