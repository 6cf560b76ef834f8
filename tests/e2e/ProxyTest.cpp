#include <gtest/gtest.h>

#include <fstream>

#include "AppRun.h"
#include "Command.h"
#include "EnginePage.h"
#include "HttpTestProxy.h"
#include "MinisignTool.h"
#include "Release.h"
#include "ScratchDir.h"
#include "UpdateStory.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::HttpTestProxy;
using tovrek::testing::HttpTestServer;
using tovrek::testing::ScratchDir;

namespace {

// A host that resolves nowhere: only a proxy that takes every name for this machine reaches it.
std::string const release_origin = "http://release-host.test:" + std::to_string(TOVREK_E2E_UPDATE_PORT);
std::string const archive_name = "Tovrek-" + next_version + "-linux-x86_64.tar.gz";

// The update server offers the next version, whose archive lies on the release host; its signature is the
// build's, over bytes that stand for the release (a download is verified, not unpacked).
void offer_from_release_host(HttpTestServer& server, fs::path const& folder)
{
    auto archive = folder / archive_name;
    std::ofstream(archive) << "the next release, as far as its download goes";
    auto signature = folder / "archive.minisig";
    ASSERT_EQ(tovrek::testing::run_command({ "minisign", "-S", "-s", TOVREK_E2E_KEY_DIR "/update.key", "-m",
                  archive.string(), "-x", signature.string(), "-t",
                  "Tovrek " + next_version + " linux-x86_64 " + archive_name }), 0);
    HttpTestServer::Route archive_route;
    archive_route.body_file = archive;
    server.route("/releases/" + archive_name, archive_route);
    nlohmann::json offer = { { "version", next_version },
        { "platforms", { { "linux-x86_64", { { "url", release_origin + "/releases/" + archive_name },
                                               { "signature", tovrek::testing::base64(tovrek::testing::read_text(signature)) } } } } } };
    HttpTestServer::Route check;
    check.body = offer.dump();
    check.headers = { "Content-Type: application/json" };
    server.route(check_path(current_version), check);
    vouch(server, folder, check.body);
}

// The desktop's proxy resolver (the test GIO module) names the proxy for the release host only.
std::map<std::string, std::string> with_proxy(EnginePage const& page, HttpTestProxy const& proxy)
{
    auto env = page.environment();
    env["GIO_EXTRA_MODULES"] = TOVREK_GIO_TEST_MODULES;
    env["GIO_USE_PROXY_RESOLVER"] = "tovrek-test";
    env["TOVREK_TEST_PROXY"] = proxy.url();
    env["TOVREK_TEST_PROXY_HOSTS"] = "release-host.test";
    return env;
}

}

// The release comes through the proxy the desktop names for its host, and the update server on this machine is
// asked directly.
TEST(E2eProxy, TheReleaseComesThroughTheDesktopsProxy)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-proxy");
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    offer_from_release_host(server, scratch.path());
    HttpTestProxy proxy;
    EnginePage page(bundle, checking_page);
    AppRun app(bundle, with_proxy(page, proxy));
    ASSERT_TRUE(page.wait_for_report("update", std::nullopt, 45s)) << "the engine page did not report\n" << story(page, app);

    page.add_file("check-1", "");
    ASSERT_TRUE(eventually([&] {
        for (auto const& report : page.reports())
            if (report.key == "update" && report.value["ready"] == true)
                return true;
        return false;
    }, 30s)) << "no ready update reached the page\n" << story(page, app);
    EXPECT_EQ(page.reports().back().value["version"], next_version);

    EXPECT_EQ(proxy.log(), std::vector<std::string> { "GET " + release_origin + "/releases/" + archive_name + " HTTP/1.1" });
    std::size_t downloads = 0;
    for (auto const& request : server.requests())
        downloads += request.target == "/releases/" + archive_name;
    EXPECT_EQ(downloads, 1u);
}

// A proxy that wants credentials fails the download with a line that says so, once however often it is tried.
TEST(E2eProxy, AProxyAskingForCredentialsIsLoggedOnce)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-proxy-407");
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    offer_from_release_host(server, scratch.path());
    HttpTestProxy proxy(HttpTestProxy::Mode::AskForCredentials);
    EnginePage page(bundle, checking_page);
    AppRun app(bundle, with_proxy(page, proxy));
    ASSERT_TRUE(page.wait_for_report("update", std::nullopt, 45s)) << "the engine page did not report\n" << story(page, app);

    std::string const line = "[tovrek_lib::updater][WARN] update download did not complete: the release could not "
                             "be downloaded: the proxy " + proxy.url() + " asks for credentials (status 407 Proxy "
                             "Authentication Required)";
    for (int asked = 1; asked <= 2; ++asked) {
        page.add_file("check-" + std::to_string(asked), "");
        ASSERT_TRUE(eventually([&] { return proxy.log().size() == static_cast<std::size_t>(asked); }, 30s))
            << story(page, app);
        ASSERT_TRUE(eventually([&] {
            std::size_t unreachable = 0;
            for (auto const& report : page.reports())
                if (report.key == "update" && report.value["lastCheck"].is_object())
                    unreachable += report.value["lastCheck"]["outcome"] == "unreachable";
            return unreachable == static_cast<std::size_t>(asked);
        }, 30s)) << story(page, app);
    }
    EXPECT_EQ(app.count_lines(line), 1u) << story(page, app);
    EXPECT_EQ(app.count_lines("asks for credentials"), 1u) << story(page, app);
}
