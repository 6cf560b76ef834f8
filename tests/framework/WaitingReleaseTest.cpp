#include <gtest/gtest.h>

#include "BundleTree.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "TarWriter.h"
#include "UpdaterTestSettings.h"
#include "framework/updater/Updater.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using tovrek::framework::IndexOffer;
using tovrek::framework::Update;
using tovrek::framework::Updater;

namespace {

std::string path_of(std::string const& version)
{
    return "/releases/" + version + "/Tovrek-" + version + "-linux-x86_64.tar.gz";
}

std::vector<std::uint8_t> release_archive(std::string const& version)
{
    auto description = json { { "identifier", fixtures::bundle_identifier }, { "version", version },
        { "platform", "linux-x86_64" }, { "files", { "bin", "bin/tovrek", "lib", "lib/tovrek", "lib/tovrek/bundle.json" } } };
    return fixtures::TarWriter()
        .folder("Tovrek/")
        .folder("Tovrek/bin/")
        .file("Tovrek/bin/tovrek", fixtures::version_shell(version), 0755)
        .file("Tovrek/lib/tovrek/bundle.json", description.dump())
        .finish();
}

// A bundle at 2.6.0 and a server that offers releases signed with the test key.
class WaitingReleaseTest : public ::testing::Test {
protected:
    WaitingReleaseTest()
        : m_keys(m_scratch.path(), "release")
    {
        fixtures::make_bundle(m_scratch / "Tovrek", "2.6.0");
    }

    // The release served at its path; its update as a manifest would offer it, with an index when one is given.
    Update offered(std::string const& version, std::vector<std::uint8_t> const& archive,
        std::optional<IndexOffer> index = std::nullopt)
    {
        fixtures::HttpTestServer::Route route;
        route.body.assign(archive.begin(), archive.end());
        m_server.route(path_of(version), route);
        auto file = m_scratch / "signed.tar.gz";
        fixtures::write_bytes(file, archive.data(), archive.size());
        auto signature = fixtures::base64(m_keys.sign(file, fixtures::release_comment(version)));
        return Update(settings(), version, json::object(), m_server.url(path_of(version)), signature, "linux-x86_64",
            std::move(index));
    }

    tovrek::framework::UpdaterSettings settings() const
    {
        return fixtures::updater_test_settings(m_server, m_keys, m_scratch / "Tovrek");
    }

    fixtures::ScratchDir m_scratch;
    fixtures::MinisignKeyPair m_keys;
    fixtures::HttpTestServer m_server;
};

}

// 2.7.0 waits verified. 2.8.0 is offered: its index, objects and archive all fail. The server then says nothing is
// newer, as one node of a flapping server may. 2.7.0 is still there, and its restart installs it.
TEST_F(WaitingReleaseTest, AVerifiedReleaseOutlivesAFailedNewerOfferAndANothingNewerAnswer)
{
    auto waiting_update = offered("2.7.0", release_archive("2.7.0"));
    auto waiting = waiting_update.download({}, {});
    ASSERT_TRUE(waiting) << waiting.error();

    auto newer = offered("2.8.0", release_archive("2.8.0"),
        IndexOffer { m_server.url("/releases/2.8.0/index.json"), fixtures::base64("not a signature"), m_server.url("/objects") });
    fixtures::HttpTestServer::Route gone;
    gone.status = 404;
    gone.reason = "Not Found";
    m_server.route(path_of("2.8.0"), gone);
    {
        fixtures::LogCapture quiet;
        ASSERT_FALSE(newer.download({}, {}));
    }
    EXPECT_TRUE(fs::exists(*waiting));

    Updater::create(settings())->forget_downloads(std::nullopt);
    EXPECT_TRUE(fs::exists(*waiting)) << "a release above the running version is kept";

    auto installed = waiting_update.install(*waiting);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fixtures::read_text(m_scratch / "Tovrek/bin/tovrek"), fixtures::version_shell("2.7.0"));
    EXPECT_FALSE(fs::exists(m_scratch / ".Tovrek.release-2.7.0")) << "an installed release's place is removed";
}

// Bytes put in the waiting archive's place after it verified, a release signed for another version or none at all,
// are refused by the install, which says why; the bundle stays as it was.
TEST_F(WaitingReleaseTest, TheInstallRefusesAWaitingArchiveThatChangedAfterItVerified)
{
    auto const other = release_archive("2.7.0-other");
    struct Case {
        char const* name;
        std::vector<std::uint8_t> bytes;
    };
    auto hostile = release_archive("2.7.0");
    hostile.push_back(0);
    std::vector<Case> const cases {
        { "another archive", other },
        { "the archive with a byte more", hostile },
        { "nothing", {} },
    };
    for (auto const& test : cases) {
        auto update = offered("2.7.0", release_archive("2.7.0"));
        auto waiting = update.download({}, {});
        ASSERT_TRUE(waiting) << test.name << ": " << waiting.error();
        fixtures::write_bytes(*waiting, test.bytes.data(), test.bytes.size());
        fixtures::LogCapture log;
        auto installed = update.install(*waiting);
        ASSERT_FALSE(installed) << test.name;
        EXPECT_EQ(fixtures::read_text(m_scratch / "Tovrek/bin/tovrek"), fixtures::version_shell("2.6.0")) << test.name;
        auto said = log.matching("the waiting release was refused just before its install: ");
        ASSERT_EQ(said.size(), 1u) << test.name;
        EXPECT_NE(said[0].find("signature"), std::string::npos) << test.name << ": " << said[0];
    }
}
