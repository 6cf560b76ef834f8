/*
 * Turns a check endpoint template into a release statement that passed its signature and content
 * checks. The channel read from the template picks both the address asked and the recorded
 * sequence the answer is compared with, so the two cannot differ. Verifying comes before checking,
 * and checking before the sequence is raised; a failure at any step returns at once.
 */
#include "framework/updater/fetch/StatementFetch.h"

#include <vector>

#include "framework/updater/fetch/CheckRecord.h"
#include "framework/updater/fetch/EndpointUrl.h"
#include "framework/updater/fetch/HttpStatus.h"
#include "framework/updater/fetch/ServerRequest.h"
#include "support/HttpClient.h"

namespace tovrek::framework {

namespace {

// A statement is a few hundred bytes; anything much larger is not one.
constexpr std::size_t max_statement_size = 16 * 1024;

}

// The first non-empty value wins and is returned undecoded: "?a=1&channel=beta#x" is cut to
// "a=1&channel=beta" and gives "beta", while "?channel=" falls through to "stable".
std::string channel_of(std::string_view endpoint_template)
{
    auto query = endpoint_template.find('?');
    if (query == endpoint_template.npos)
        return "stable";
    std::string_view rest = endpoint_template.substr(query + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        auto end = rest.find('&');
        auto pair = rest.substr(0, end);
        if (pair.starts_with("channel=") && pair.size() > 8)
            return std::string(pair.substr(8));
        // The last pair has no '&' after it; npos + 1 would wrap to 0 and read the same text
        // forever.
        rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
    }
    return "stable";
}

std::string statement_url(std::string_view endpoint_template, UpdaterSettings const& settings)
{
    // The query goes first, so that a slash inside it is not taken for the end of the folder.
    std::string_view path = endpoint_template.substr(0, endpoint_template.find_first_of("?#"));
    path = path.substr(0, path.rfind('/') + 1);
    return endpoint_url(std::string(path) + "statements/" + settings.platform() + "-"
            + percent_encode(channel_of(endpoint_template)) + ".minisig",
        settings);
}

std::expected<VouchedStatement, std::string> fetch_statement(UpdaterSettings const& settings,
    std::string_view endpoint_template, std::chrono::milliseconds time_left)
{
    // A key that is unset or does not parse is left out without an error.
    std::vector<MinisignKey> keys;
    for (auto const* key : { &settings.statement_pubkey, &settings.pubkey })
        if (!key->empty())
            if (auto parsed = MinisignKey::from_file_base64(*key))
                keys.push_back(*parsed);

    auto url = statement_url(endpoint_template, settings);
    auto request = server_request(settings, url, "application/octet-stream");
    request.timeout = time_left;
    request.max_body = max_statement_size;
    auto response = http_get(request);
    if (!response)
        return std::unexpected("the update information could not be fetched: " + response.error());
    if (response->status != 200)
        return std::unexpected("the update information at " + url + " answered with status " + status_text(*response)
            + "; nothing is updated without it");

    auto statement = verified_release_statement(response->body, keys);
    if (!statement)
        return std::unexpected(statement.error());
    auto record = CheckRecord::open(settings.state_dir);
    if (!record)
        return std::unexpected(record.error());
    auto channel = channel_of(endpoint_template);
    // The highest sequence is kept per platform and channel, so a high one on one channel does not
    // hold back another.
    StatementExpectation expected { settings.product_name, settings.platform(), channel,
        record->highest_sequence(settings.platform(), channel), WallClock::now() };
    if (auto checked = check_release_statement(*statement, expected); !checked)
        return std::unexpected(checked.error());
    // Raised after the check, or a refused statement would move the mark. If it cannot be stored
    // the statement is refused too, since the next check would not know of it.
    if (!record->raise_sequence(settings.platform(), channel, statement->sequence))
        return std::unexpected("the update information's sequence cannot be kept in " + settings.state_dir.string());
    return VouchedStatement { std::move(*statement), record->installation() };
}

}
