/*
 * Starts the demo engine as a real child process and follows it over HTTP from launch to exit. The
 * test sets the environment first, starts the engine through start_sidecar and waits until it is
 * ready. It then compares the status reply with the engine.json record, looks for expected texts
 * in the page, and runs one simulated image through its image and follow-on phases. Stopping the
 * sidecar comes last, since every earlier step needs the engine running.
 */
#include <chrono>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "FakePlatform.h"
#include "lib/EngineLaunch.h"
#include "lib/EngineQueries.h"
#include "lib/EngineReadiness.h"
#include "lib/Sidecar.h"
#include "support/HttpClient.h"

using namespace tovrek;
using namespace tovrek::testing;
using namespace std::chrono_literals;

namespace {

// Nothing comes back when the request fails or the status is not 200. A body that is not JSON does
// not throw: it gives a discarded value, which is why callers check is_object before reading
// fields.
std::optional<nlohmann::json> get_json(std::uint16_t port, std::string const& path)
{
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.timeout = 2s;
    request.direct = true;
    auto response = http_get(request);
    if (!response || response->status != 200)
        return std::nullopt;
    return nlohmann::json::parse(response->body, nullptr, false);
}

// The form 2024-01-02T03:04:05.678Z: digits where the pattern has "9", everything else as it stands.
bool has_iso_form(std::string const& text)
{
    std::string const pattern = "9999-99-99T99:99:99.999Z";
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the pattern has 9 any digit passes, elsewhere the characters must be equal. Only
        // the form is checked, so a month of 99 would pass, while 2024-1-02 in place of 2024-01-02
        // already fails on length.
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

long post(std::uint16_t port, std::string const& path)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Setting the fields, even to an empty string, is what makes curl send a POST rather than a
    // GET.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
    // An empty proxy string makes curl ignore proxy variables in the environment, so the request
    // goes straight to the local engine.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 2000L);
    // Returning the full size tells curl the body was taken; any other count would abort the
    // transfer. Without a callback the body would go to standard output. The plus sign turns the
    // lambda into the plain function pointer that a variadic call needs.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
        return size * count;
    });
    // Stays 0 when the transfer fails, which no real HTTP status equals, so a comparison with 202
    // or 409 then fails.
    long status = 0;
    if (curl_easy_perform(curl.get()) == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}

TEST(EngineDemo, ServesItsStatusPageAndRecordAndSimulatesPaidWork)
{
    EngineBundle bundle(demo_engine_script);
    auto data_folder = bundle.scratch("data/not/yet/there");
    ScopedEnvironment environment { { "GS_DATA_DIR", data_folder.string() }, { "DEMO_IMAGE_SECONDS", "0.4" },
        { "DEMO_FOLLOW_ON_SECONDS", "0.4" } };
    auto platform = std::make_shared<FakePlatform>();
    platform->resource_dir_value = bundle.resource_dir();
    auto sidecar = std::make_shared<Sidecar>();
    auto port = start_sidecar(make_app(platform, sidecar));
    ASSERT_TRUE(port.has_value()) << port.error();
    ASSERT_TRUE(wait_for_sidecar(*port).has_value());

    auto status = get_json(*port, "/api/version");
    ASSERT_TRUE(status && status->is_object());
    EXPECT_TRUE(status->at("version").is_string());
    ASSERT_TRUE(status->at("pid").is_number_unsigned());
    pid_t pid = status->at("pid");
    EXPECT_EQ(status->at("jobs"), (nlohmann::json { { "processingImage", 0 }, { "followOn", 0 },
                                      { "safeToRestart", true } }));

    // The record names this engine, in the folder the data folder rule gives.
    std::optional<nlohmann::json> record;
    ASSERT_TRUE(eventually([&] {
        auto text = read_file(data_folder / "engine.json");
        if (!text)
            return false;
        // A record read while still half written parses to a discarded value, not an exception, so
        // is_object is false and the next round reads the file again.
        record = nlohmann::json::parse(*text, nullptr, false);
        return record->is_object();
    }, std::chrono::seconds(10)));
    EXPECT_EQ(record->at("pid"), pid);
    EXPECT_EQ(record->at("port"), *port);
    std::string started_at = record->at("startedAt");
    EXPECT_TRUE(has_iso_form(started_at)) << started_at;

    HttpRequest page;
    page.url = "http://127.0.0.1:" + std::to_string(*port) + "/";
    page.timeout = 2s;
    page.direct = true;
    auto html = http_get(page);
    ASSERT_TRUE(html.has_value());
    EXPECT_EQ(html->status, 200);
    for (auto text : { "Generate image", "Check for updates", "Restart to update", "Print", "tovrek-update",
             "tovrek-quit", "__tovrekQuit", "print_window", "tovrek_check_update", "tovrek_restart_to_update",
             "#B4E33D" })
        EXPECT_NE(html->body.find(text), std::string::npos) << text;

    // A paid image, then its follow-on work, then idle again; a second start is refused meanwhile.
    EXPECT_EQ(post(*port, "/api/generate"), 202);
    // These checks up to the 409 must fit in the 0.4 seconds set for the image above. A shorter
    // time could let the image finish first, and the second start would no longer be refused.
    EXPECT_TRUE(engine_jobs(*port).image);
    EXPECT_FALSE(follow_on_running(*port));
    EXPECT_EQ(post(*port, "/api/generate"), 409);
    EXPECT_EQ(get_json(*port, "/api/version")->at("jobs").at("safeToRestart"), false);
    EXPECT_TRUE(eventually([&] { return follow_on_running(*port) && !engine_jobs(*port).image; }, 5s));
    EXPECT_TRUE(eventually([&] { return get_json(*port, "/api/version")->at("jobs").at("safeToRestart") == true; },
        5s));

    // It ends on SIGTERM by itself, well within the grace.
    auto stop_started = std::chrono::steady_clock::now();
    sidecar->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 1500ms);
    EXPECT_TRUE(reaped(pid));
}
