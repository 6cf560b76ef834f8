/*
 * Downloads a release from a local server through Update::download() and looks at the file it
 * keeps, the error it gives and what is left on disk. The fixture makes one archive of random
 * bytes, signs it with its own key, serves it and puts a 2.6.0 bundle in place as the installed
 * program. Tests either let a check find the update through a manifest or build it directly, which
 * skips the check. Downloads are kept in a directory beside the bundle that is named after the
 * version, so the cases of a loop work on the same file names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "BundleTree.h"
#include "FakeNetwork.h"
#include "HttpTestProxy.h"
#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "ReleaseStatementTool.h"
#include "ScratchDir.h"
#include "UpdaterTestSettings.h"
#include "framework/updater/Updater.h"

namespace fixtures = tovrek::testing;
using nlohmann::json;
using tovrek::framework::Update;
using tovrek::framework::Updater;
using tovrek::framework::UpdaterSettings;

using tovrek::testing::archive_path;

namespace {

// The words are the product, the version, the platform key and the archive's name. The first three
// have to agree with the update, or download() refuses the release even though the signature is
// good.
constexpr char const* release_comment = "Tovrek 2.7.0 linux-x86_64 Tovrek-2.7.0-linux-x86_64.tar.gz";

class UpdaterDownloadTest : public ::testing::Test {
protected:
    UpdaterDownloadTest()
        : m_keys(m_scratch.path(), "release")
    {
        // The size has to stay above the numbers used below: byte 123'456 is changed in one test,
        // another stops after 1000 bytes, and the cap of 100'000 must be exceeded. The content
        // need not be a real archive, since download() does not unpack it.
        m_archive.resize(300'000);
        // The fixed seed gives the same bytes in each run, so a failure can be repeated.
        std::mt19937 random(11);
        for (auto& byte : m_archive)
            byte = static_cast<std::uint8_t>(random());
        m_archive_file = m_scratch / "Tovrek-2.7.0-linux-x86_64.tar.gz";
        // The signing works on a file, so the archive has to be on disk before the next line.
        fixtures::write_bytes(m_archive_file, m_archive.data(), m_archive.size());
        m_signature = m_keys.sign(m_archive_file, release_comment);
        fixtures::make_bundle(m_scratch / "Tovrek", "2.6.0");
        serve(m_archive);
    }

    // Only the served bytes change; m_signature still belongs to m_archive. Serving other bytes
    // therefore gives an archive that does not match its signature.
    void serve(std::vector<std::uint8_t> const& bytes)
    {
        fixtures::HttpTestServer::Route route;
        route.body.assign(bytes.begin(), bytes.end());
        m_server.route(archive_path, route);
    }

    UpdaterSettings settings() const
    {
        return fixtures::updater_test_settings(m_server, m_keys, m_scratch / "Tovrek");
    }

    // The update as a check finds it, with the given signature file text.
    Update offered(std::string const& signature_file) const
    {
        // The signature file is passed in base64, as a manifest carries it. The last argument is
        // the platform key that the trusted comment is compared with.
        return Update(settings(), "2.7.0", json::object(), m_server.url(archive_path), fixtures::base64(signature_file),
            "linux-x86_64");
    }

    static std::expected<std::filesystem::path, std::string> download(Update const& update)
    {
        return update.download([](std::uint64_t, std::optional<std::uint64_t>) { }, [] { });
    }

    static std::vector<std::uint8_t> contents(std::filesystem::path const& file)
    {
        auto text = fixtures::read_text(file);
        // The conversion to std::uint8_t gives bytes above 127 their unsigned value again where
        // char is signed, so the result compares with m_archive.
        return { text.begin(), text.end() };
    }

    // The key pair is made in this directory, so m_scratch has to be declared before m_keys.
    fixtures::ScratchDir m_scratch;
    fixtures::MinisignKeyPair m_keys;
    fixtures::HttpTestServer m_server;
    std::vector<std::uint8_t> m_archive;
    std::filesystem::path m_archive_file;
    std::string m_signature;
};

// Replaces the first line (after the first) that starts with the prefix.
std::string replace_line(std::string const& file, std::string const& prefix, std::string const& replacement)
{
    // The + 1 steps over the newline to the start of the line. With "a\nRUx\nb\n" and the prefix
    // RU, start is 2 and end is 5. The prefix has to be there: npos + 1 wraps to 0, and the first
    // line would be replaced instead.
    auto start = file.find("\n" + prefix) + 1;
    // The newline at end is kept, so the replacement brings none. A line without one makes
    // substr() throw std::out_of_range.
    auto end = file.find('\n', start);
    return file.substr(0, start) + replacement + file.substr(end);
}

}

TEST_F(UpdaterDownloadTest, DownloadsAndVerifiesTheReleaseTheCheckFound)
{
    fixtures::HttpTestServer::Route manifest;
    // The manifest says v2.7.0, while the directory expected below is named with 2.7.0, so the v
    // must be gone by then.
    manifest.body = json { { "version", "v2.7.0" }, { "platforms", { { "linux-x86_64", {
        { "url", m_server.url(archive_path) }, { "signature", fixtures::base64(m_signature) } } } } } }.dump();
    m_server.route("/api/v1/updates/linux/universal/2.6.0", manifest);
    // The statement is made for the finished body; a change to the manifest after this line would
    // no longer fit it.
    fixtures::vouch(m_server, m_keys, m_scratch.path(), manifest.body);
    auto checked = Updater::create(settings())->check();
    ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error());

    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    int done = 0;
    auto file = (*checked)->download(
        [&](std::uint64_t so_far, std::optional<std::uint64_t> total) {
            // Progress may only grow and must not be reported once the end was, so the end
            // callback has to come last, and exactly once.
            EXPECT_EQ(done, 0) << "progress after the end";
            EXPECT_GE(so_far, received);
            received = so_far;
            announced = total;
        },
        [&] { ++done; });
    ASSERT_TRUE(file) << file.error();
    // The temporary directory may itself be reached through a symbolic link, so the expected path
    // is resolved before it is compared.
    EXPECT_EQ(*file, std::filesystem::canonical(m_scratch.path()) / ".Tovrek.release-2.7.0/ready");
    EXPECT_EQ(contents(*file), m_archive);
    // The file has the name download while it is unfinished; after the check of its signature only
    // ready remains.
    EXPECT_FALSE(std::filesystem::exists(m_scratch / ".Tovrek.release-2.7.0/download"));
    EXPECT_EQ(received, m_archive.size());
    // An empty optional is unequal to any number, so this also demands that the total size was
    // announced.
    EXPECT_EQ(announced, m_archive.size());
    EXPECT_EQ(done, 1);

    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 3u) << "the statement, the check and the archive";
    EXPECT_EQ(requests.back().target, archive_path);
    EXPECT_EQ(requests.back().headers["accept"], "application/octet-stream");
    EXPECT_EQ(requests.back().headers["user-agent"], "Tovrek/2.6.0");
}

TEST_F(UpdaterDownloadTest, AcceptsLegacySignatures)
{
    // A legacy minisign signature covers the file itself and not its BLAKE2b hash, so it is
    // verified in another way. The trusted comment is the same as in the default format.
    auto legacy = m_keys.sign(m_archive_file, release_comment, fixtures::MinisignKeyPair::Format::Legacy);
    auto file = download(offered(legacy));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(contents(*file), m_archive);
}

TEST_F(UpdaterDownloadTest, ReportsAFailedRequestWithItsStatus)
{
    // Nothing is routed at this path, so the server answers 404. The signature is good, which
    // leaves the request as the only thing to fail.
    auto update = Update(settings(), "2.7.0", json::object(), m_server.url("/releases/missing.tar.gz"),
        fixtures::base64(m_signature), "linux-x86_64");
    auto bytes = download(update);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Download request failed with status: 404 Not Found");
}

TEST_F(UpdaterDownloadTest, KeepsNothingThatDoesNotVerify)
{
    // This key's signature over the archive is valid in itself, but the settings hold the public
    // key of m_keys.
    fixtures::MinisignKeyPair other(m_scratch.path(), "other");
    auto tampered = m_archive;
    // Flipping the top bit of one byte leaves the size as it was, so only the signature can tell
    // the difference.
    tampered[123'456] ^= 0x80;
    // The second line of the file is the base64 of 74 bytes, which makes 100 characters: 2 for the
    // algorithm, 8 for the key id and 64 for the signature.
    auto signature_line = m_signature.substr(m_signature.find('\n') + 1, 100);
    // Character 60 begins byte 45, well past the 10 bytes of algorithm and key id, so the key is
    // still recognised and the signature itself is wrong. Choosing between x and y makes sure the
    // character really changes and stays valid base64.
    signature_line[60] = signature_line[60] == 'x' ? 'y' : 'x';

    struct Case {
        char const* name;
        std::string signature_file;
        std::vector<std::uint8_t> served;
        char const* error;
    };
    // The changed trusted comment leaves the archive's own signature intact; minisign covers the
    // comment with a second signature, and that one has to fail.
    Case const cases[] = {
        { "signature by another key", other.sign(m_archive_file), m_archive, "another key" },
        { "corrupted signature", replace_line(m_signature, "RU", signature_line), m_archive, "does not match" },
        { "tampered archive", m_signature, tampered, "does not match" },
        { "tampered trusted comment", replace_line(m_signature, "trusted comment: ", "trusted comment: Tovrek 9.9.9 linux-x86_64 x"),
            m_archive, "trusted comment" },
        { "not a signature file", "hello\n", m_archive, "not a minisign signature" },
    };
    for (auto const& test : cases) {
        serve(test.served);
        auto bytes = download(offered(test.signature_file));
        ASSERT_FALSE(bytes) << test.name;
        EXPECT_NE(bytes.error().find(test.error), std::string::npos) << test.name << ": " << bytes.error();
        // Neither the files nor their records may stay behind, under the unfinished name or the
        // final one.
        for (auto name : { ".Tovrek.release-2.7.0/download", ".Tovrek.release-2.7.0/download.record", ".Tovrek.release-2.7.0/ready", ".Tovrek.release-2.7.0/ready.record" })
            EXPECT_FALSE(std::filesystem::exists(m_scratch / name)) << test.name << ": " << name;
    }
}

TEST_F(UpdaterDownloadTest, GivesUpOnADownloadThatStops)
{
    fixtures::HttpTestServer::Route stops;
    stops.body.assign(m_archive.begin(), m_archive.end());
    stops.stall_after = 1000; // little enough that curl's five-second rate average drops below the limit at once
    m_server.route(archive_path, stops);
    auto quick = settings();
    // Only the time is shortened. The served bytes and the signature are good, so the stopped
    // transfer is the only cause of the error.
    quick.low_speed_time = std::chrono::seconds(1);
    Update update(quick, "2.7.0", json::object(), m_server.url(archive_path), fixtures::base64(m_signature), "linux-x86_64");
    auto bytes = download(update);
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find("could not be downloaded"), std::string::npos) << bytes.error();
}

// The signature binds the archive to a version and a platform through its trusted comment: a release signed as
// another version (offered relabelled by the manifest) or for another platform is refused, as is one signed for
// nothing in particular.
TEST_F(UpdaterDownloadTest, RefusesAReleaseSignedAsAnotherVersionOrPlatform)
{
    struct Case {
        char const* name;
        std::string comment;
        std::string platform_key;
        char const* error;
    };
    // The archive is properly signed in each case, so only the words of the comment can lead to
    // the refusal. The platform key has to match in full: linux-x86_64 does not stand for
    // linux-x86_64-app. The default comment starts with timestamp: where the product should be.
    Case const cases[] = {
        { "an older release offered as 2.7.0", "Tovrek 2.5.0 linux-x86_64 Tovrek-2.5.0-linux-x86_64.tar.gz",
            "linux-x86_64", "signed as version 2.5.0, not as the offered 2.7.0" },
        { "another platform's release", "Tovrek 2.7.0 linux-aarch64 Tovrek-2.7.0-linux-aarch64.tar.gz", "linux-x86_64",
            "signed for linux-aarch64, not for linux-x86_64" },
        { "the entry taken from the -app key", release_comment, "linux-x86_64-app", "not for linux-x86_64-app" },
        { "another product", "Other 2.7.0 linux-x86_64 Other.tar.gz", "linux-x86_64", "does not name a release of Tovrek" },
        { "minisign's default comment", "timestamp:1767225600\tfile:Tovrek-2.7.0-linux-x86_64.tar.gz", "linux-x86_64",
            "does not name a release of Tovrek" },
    };
    for (auto const& test : cases) {
        Update update(settings(), "2.7.0", json::object(), m_server.url(archive_path),
            fixtures::base64(m_keys.sign(m_archive_file, test.comment)), test.platform_key);
        auto bytes = download(update);
        ASSERT_FALSE(bytes) << test.name;
        EXPECT_NE(bytes.error().find(test.error), std::string::npos) << test.name << ": " << bytes.error();
    }
}

// Nothing is fetched for a bundle that could not be replaced, nor for a version that was rolled back before; and
// a release above the size cap is dropped as soon as it passes it.
TEST_F(UpdaterDownloadTest, FetchesNothingThatCouldNotBeInstalled)
{
    auto shared = settings();
    shared.bundle_dir = m_scratch / "local";
    fixtures::make_bundle(shared.bundle_dir, "2.6.0");
    // A file that is not part of the bundle makes the directory a shared one, which cannot be
    // replaced as a whole.
    fixtures::write_tree_file(shared.bundle_dir / "share/other/file", "another program's");
    auto refused = download(Update(shared, "2.7.0", json::object(), m_server.url(archive_path),
        fixtures::base64(m_signature), "linux-x86_64"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Tovrek cannot update itself where it is installed"), std::string::npos) << refused.error();

    // The versions that failed to start are kept beside the bundle, in a file named after it. The
    // offered 2.7.0 is on the list.
    fixtures::write_tree_file(m_scratch / ".Tovrek.rejected", "2.7.0\n");
    auto rejected = download(offered(m_signature));
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().find("did not start after an earlier update"), std::string::npos) << rejected.error();
    // This covers both refusals above and has to come before the capped download, which does ask
    // the server.
    EXPECT_TRUE(m_server.requests().empty());
    // With the entry still there, the next download would be refused for the earlier failure and
    // never reach the size cap.
    std::filesystem::remove(m_scratch / ".Tovrek.rejected");

    auto capped = settings();
    // The archive has 300'000 bytes, three times the cap.
    capped.max_download_size = 100'000;
    auto too_large = download(Update(capped, "2.7.0", json::object(), m_server.url(archive_path),
        fixtures::base64(m_signature), "linux-x86_64"));
    ASSERT_FALSE(too_large);
    EXPECT_NE(too_large.error().find("larger than"), std::string::npos) << too_large.error();
    EXPECT_FALSE(std::filesystem::exists(m_scratch / ".Tovrek.release-2.7.0/download")) << "a release that can never fit is not kept";
}

// The desktop names a proxy for every address: the update server on this machine is still asked directly (and the
// desktop not even asked about it), while the release host, which resolves nowhere, is reached through the proxy;
// where the desktop names none, the environment's proxy is taken.
TEST_F(UpdaterDownloadTest, TheReleaseHostGoesThroughTheDesktopsProxyAndLoopbackStaysDirect)
{
    fixtures::HttpTestProxy proxy;
    auto network = std::make_shared<fixtures::FakeNetwork>();
    network->set_proxies({ "direct://", proxy.url() });
    // The port and path are those of the local server, but the name does not resolve, so a direct
    // connection cannot bring the archive.
    std::string const release_url = "http://release-host.test:" + std::to_string(m_server.port()) + archive_path;
    fixtures::HttpTestServer::Route manifest;
    manifest.body = json { { "version", "2.7.0" }, { "platforms", { { "linux-x86_64", {
        { "url", release_url }, { "signature", fixtures::base64(m_signature) } } } } } }.dump();
    m_server.route("/api/v1/updates/linux/universal/2.6.0", manifest);
    fixtures::vouch(m_server, m_keys, m_scratch.path(), manifest.body);
    auto with_network = settings();
    with_network.network = network;
    auto checked = Updater::create(with_network)->check();
    ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error());

    // "direct://" first: the environment's proxy, as libcurl takes it, here one that wants credentials.
    fixtures::HttpTestProxy environment_proxy(fixtures::HttpTestProxy::Mode::AskForCredentials);
    ::setenv("http_proxy", environment_proxy.url().c_str(), 1);
    // The variable is set for this one download and removed before the assertions, because a
    // failing ASSERT leaves the test at once and later tests in the process would inherit the
    // proxy.
    auto refused = download(**checked);
    ::unsetenv("http_proxy");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Download request failed with status: 407 Proxy Authentication Required");
    // A proxy is sent the full address in the request line for plain HTTP, so the log shows both
    // that it was asked and for what.
    EXPECT_EQ(environment_proxy.log(), std::vector<std::string> { "GET " + release_url + " HTTP/1.1" });
    EXPECT_TRUE(proxy.log().empty());

    // The update shares this network object, so the new list counts for the next download without
    // another check.
    network->set_proxies({ proxy.url(), "direct://" });
    auto file = download(**checked);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(contents(*file), m_archive);
    EXPECT_EQ(proxy.log(), std::vector<std::string> { "GET " + release_url + " HTTP/1.1" });
    // The two entries are the two downloads. Statement and check went to the loopback address and
    // left no entry, and the second download asked again instead of keeping the first answer.
    EXPECT_EQ(network->asked(), (std::vector<std::string> { release_url, release_url }));
}
