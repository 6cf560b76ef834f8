/*
 * Downloads releases from a local HTTP server that can cut a body off half-way, and checks what
 * the next download fetches again. The fixture keeps a 2.6.0 bundle and a signing key pair in a
 * scratch folder; the tests sign an archive, serve it and pass an Update to download(), which
 * records the progress reports. Each download uses a new Update, so what one passes to the next is
 * on disk, in a release folder beside the bundle. The tests compare the server's running count of
 * body bytes with the archive's size, so a needless fetch shows even when the resulting file is
 * right.
 */
#include <gtest/gtest.h>

#include <random>

#include "BundleTree.h"
#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "ReleaseStatementTool.h"
#include "ScratchDir.h"
#include "TarWriter.h"
#include "UpdaterTestSettings.h"
#include "framework/updater/Updater.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using tovrek::framework::Update;
using tovrek::framework::Updater;
using tovrek::framework::UpdaterSettings;

namespace {

constexpr char const* release_path = "/releases/2.7.0/Tovrek-2.7.0-linux-x86_64.tar.gz";

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed)
{
    // The standard fixes mt19937's output for a given seed, so the same size and seed give the
    // same bytes on every run. Different seeds give files of equal length that only their content
    // tells apart.
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// A release archive with a data file that does not compress, so that a cut half-way lies inside it.
std::vector<std::uint8_t> large_release(std::string const& version)
{
    auto description = json { { "identifier", fixtures::bundle_identifier }, { "version", version },
        { "platform", "linux-x86_64" },
        { "files", { "bin", "bin/tovrek", "lib", "lib/tovrek", "lib/tovrek/bundle.json", "lib/tovrek/data.bin" } } };
    // data.bin is the last entry and, at 300,000 bytes, far outweighs the small ones before it,
    // which is what puts the middle of the archive inside it.
    auto noise = random_bytes(300'000, 5);
    return fixtures::TarWriter()
        .folder("Tovrek/")
        .folder("Tovrek/bin/")
        .file("Tovrek/bin/tovrek", fixtures::version_shell(version), 0755)
        .file("Tovrek/lib/tovrek/bundle.json", description.dump())
        .file("Tovrek/lib/tovrek/data.bin", std::string(noise.begin(), noise.end()))
        .finish();
}

// The scratch folder lives as long as one test, not one row of a table: a test that loops over
// cases has to clear the earlier downloads itself.
class UpdaterResumeTest : public ::testing::Test {
protected:
    UpdaterResumeTest()
        : m_keys(m_scratch.path(), "release")
    {
        fixtures::make_bundle(m_scratch / "Tovrek", "2.6.0");
    }

    // Built anew for each use because the endpoint contains the server's address; the bundle
    // folder and the key stay the same, so two Updates made from it share their place on disk.
    UpdaterSettings settings(fixtures::HttpTestServer const& server) const
    {
        return fixtures::updater_test_settings(server, m_keys, m_scratch / "Tovrek");
    }

    // The base64 signature file of these bytes as the release of this version.
    // Signed as the version's release, named as the file at the path (the release's own name unless given).
    std::string signature(std::vector<std::uint8_t> const& bytes, std::string const& version, std::string const& path = "")
    {
        // Every call overwrites the same file. That is harmless because the signature is returned
        // as text and does not refer back to it.
        auto file = m_scratch / "signed.tar.gz";
        fixtures::write_bytes(file, bytes.data(), bytes.size());
        // Only the last part of the path enters the comment:
        // "/mirror/Tovrek-2.7.0-linux-x86_64.tar.gz" with version 2.7.0 gives "Tovrek 2.7.0
        // linux-x86_64 Tovrek-2.7.0-linux-x86_64.tar.gz", so moving a file to another folder does
        // not change what is signed.
        auto comment = path.empty() ? fixtures::release_comment(version)
                                    : "Tovrek " + version + " linux-x86_64 " + fs::path(path).filename().string();
        return fixtures::base64(m_keys.sign(file, comment));
    }

    // Downloads, noting every progress report's bytes done and the last total.
    struct Downloaded {
        std::expected<fs::path, std::string> file;
        // Kept in the order the reports came: front() tells where a download began, half-way for a
        // continued one and 0 for a fresh one.
        std::vector<std::uint64_t> done;
        std::optional<std::uint64_t> total;
    };
    static Downloaded download(Update const& update)
    {
        // Starts as an error, since a default-constructed expected would hold an empty path and
        // count as a success.
        Downloaded result { std::unexpected(std::string()), {}, std::nullopt };
        result.file = update.download(
            [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                result.done.push_back(done);
                result.total = total;
            },
            [] { });
        return result;
    }

    static std::vector<std::uint8_t> contents(fs::path const& file)
    {
        auto text = fixtures::read_text(file);
        // Two string iterators select the range constructor. Each char converts modulo 256, so a
        // signed -1 becomes 255 and the bytes compare equal to the archive's.
        return { text.begin(), text.end() };
    }

    void remove_downloads() const
    {
        // fs::remove returns false for a missing file instead of throwing, so this also works
        // before the first download. Only 2.7.0's files are named; a table row that downloads
        // another version leaves its own behind.
        for (auto name : { ".Tovrek.release-2.7.0/download", ".Tovrek.release-2.7.0/download.record", ".Tovrek.release-2.7.0/ready", ".Tovrek.release-2.7.0/ready.record" })
            fs::remove(m_scratch / name);
    }

    // Must stay above m_keys: members are initialised in the order of declaration, and the key
    // pair is created inside this folder.
    fixtures::ScratchDir m_scratch;
    fixtures::MinisignKeyPair m_keys;
};

}

// A download cut half-way keeps what arrived; the next download asks for the rest, and keeps it only when the
// server answers with exactly the rest of the same file. Otherwise it starts from the first byte.
TEST_F(UpdaterResumeTest, ContinuesACutDownloadOnlyWhereItIsTheSameFile)
{
    auto const archive = random_bytes(1 << 20, 7);
    // The same length as archive, so a size comparison alone could not tell that the file changed.
    auto const changed = random_bytes(1 << 20, 8);
    auto const half = archive.size() / 2;
    std::string const date = "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT";
    struct Case {
        char const* name;
        bool ranges;
        std::vector<std::string> headers;         // the archive's validators, before and after the cut
        std::vector<std::string> headers_after;   // when the file changed meanwhile
        std::string path_after;                   // where the next offer points
        std::string version_after;
        bool continues;
    };
    // Every row differs from the first in one condition only, so a wrong outcome points at that
    // condition. The 2.7.1 row comes last, as remove_downloads() does not clear that version's
    // files.
    Case const cases[] = {
        { "continued by ETag", true, { "ETag: \"v1\"" }, {}, release_path, "2.7.0", true },
        { "continued by Last-Modified", true, { date }, {}, release_path, "2.7.0", true },
        { "a weak ETag cannot vouch for ranges", true, { "ETag: W/\"v1\"" }, {}, release_path, "2.7.0", false },
        { "a server that ignores ranges", false, { "ETag: \"v1\"" }, {}, release_path, "2.7.0", false },
        { "the file changed on the server", true, { "ETag: \"v1\"" }, { "ETag: \"v2\"" }, release_path, "2.7.0", false },
        { "another address", true, { "ETag: \"v1\"" }, {}, "/mirror/Tovrek-2.7.0-linux-x86_64.tar.gz", "2.7.0", false },
        { "another version", true, { "ETag: \"v1\"" }, {}, release_path, "2.7.1", false },
    };
    auto const first_signature = signature(archive, "2.7.0");
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Without this, the finished 2.7.0 release of the previous row would be reused and the
        // first download would succeed instead of being cut.
        remove_downloads();
        // A new server per row starts the byte count and the request list from nothing, which the
        // exact totals below rely on.
        fixtures::HttpTestServer server;
        fixtures::HttpTestServer::Route cut;
        cut.body.assign(archive.begin(), archive.end());
        cut.headers = test.headers;
        cut.ranges = test.ranges;
        cut.drop_after = half;
        server.route(release_path, cut);
        auto first = download(Update(settings(server), "2.7.0", json::object(), server.url(release_path),
            first_signature, "linux-x86_64"));
        ASSERT_FALSE(first.file);
        EXPECT_NE(first.file.error().find("could not be downloaded"), std::string::npos) << first.file.error();
        // The cut must leave exactly the 524,288 bytes that were sent. The rest of the row means
        // nothing without this partial, hence ASSERT.
        ASSERT_EQ(fs::file_size(m_scratch / ".Tovrek.release-2.7.0/download"), half);
        ASSERT_EQ(server.body_bytes_sent(), half);

        // No later headers means the file stayed as it was. The reference binds to one of the two
        // vectors without copying it.
        auto const& served = test.headers_after.empty() ? archive : changed;
        // Copied from the cut route, so validators and range support stay the same unless the row
        // changes them; only the cut is lifted.
        fixtures::HttpTestServer::Route whole = cut;
        whole.drop_after.reset();
        whole.body.assign(served.begin(), served.end());
        if (!test.headers_after.empty())
            whole.headers = test.headers_after;
        server.route(test.path_after, whole);
        // The signature covers the bytes served now, so the second download can verify in every
        // row, whether it continued or started over.
        auto second = download(Update(settings(server), test.version_after, json::object(), server.url(test.path_after),
            signature(served, test.version_after, test.path_after), "linux-x86_64"));
        ASSERT_TRUE(second.file) << second.file.error();
        EXPECT_EQ(contents(*second.file), served);
        // Holds for the 2.7.1 row as well: the partial left in 2.7.0's folder has to go although
        // the new release has a folder of its own.
        EXPECT_FALSE(fs::exists(m_scratch / ".Tovrek.release-2.7.0/download"));

        auto request = server.requests().back();
        if (test.continues) {
            // Both downloads together: 524,288 bytes before the cut and 524,288 after it make
            // 1,048,576, the archive once.
            EXPECT_EQ(server.body_bytes_sent(), archive.size()) << "the received half was fetched again";
            EXPECT_EQ(request.headers["range"], "bytes=" + std::to_string(half) + "-");
            // Takes what follows the first space: "ETag: \"v1\"" gives "\"v1\"" with its quotes,
            // and the Last-Modified line gives the whole date, since its first space comes right
            // after the colon.
            EXPECT_EQ(request.headers["if-range"], test.headers[0].substr(test.headers[0].find(' ') + 1));
            ASSERT_FALSE(second.done.empty());
            EXPECT_EQ(second.done.front(), half);
        } else {
            // The half is wasted here: 524,288 + 1,048,576 = 1,572,864 bytes sent.
            EXPECT_EQ(server.body_bytes_sent(), half + served.size());
            ASSERT_FALSE(second.done.empty());
            EXPECT_EQ(second.done.front(), 0u);
        }
        // Progress may start at 0 or half-way but must not go back. back() is valid because both
        // branches above asserted that there was a report.
        EXPECT_TRUE(std::is_sorted(second.done.begin(), second.done.end()));
        EXPECT_EQ(second.done.back(), served.size());
        EXPECT_EQ(second.total, served.size());
    }
}

// The partial outlives the process that fetched it: a new updater, after a new check, continues it, and the
// release it completes installs, after which nothing of the download is left.
TEST_F(UpdaterResumeTest, ContinuesAfterARestartAndInstalls)
{
    auto const archive = large_release("2.7.0");
    auto const half = archive.size() / 2;
    auto const release_signature = signature(archive, "2.7.0");
    fixtures::HttpTestServer server;
    fixtures::HttpTestServer::Route manifest;
    manifest.body = json { { "version", "2.7.0" }, { "url", server.url(release_path) },
        { "signature", release_signature } }.dump();
    // The endpoint in the settings with its placeholders filled in: target linux, current version
    // 2.6.0.
    server.route("/api/v1/updates/linux/universal/2.6.0", manifest);
    fixtures::vouch(server, m_keys, m_scratch.path(), manifest.body);
    fixtures::HttpTestServer::Route release;
    release.body.assign(archive.begin(), archive.end());
    release.headers = { "ETag: \"r1\"" };
    release.ranges = true;
    release.drop_after = half;
    server.route(release_path, release);

    {
        // The inner block destroys this offer before the next check, so the second download can
        // build only on what is on disk.
        auto checked = Updater::create(settings(server))->check();
        // Two conditions: the check succeeded, and it holds an offer. Both must be true before **
        // reaches the Update.
        ASSERT_TRUE(checked && *checked);
        ASSERT_FALSE(download(**checked).file);
    }
    ASSERT_EQ(fs::file_size(m_scratch / ".Tovrek.release-2.7.0/download"), half);

    release.drop_after.reset();
    server.route(release_path, release);
    auto checked = Updater::create(settings(server))->check();
    ASSERT_TRUE(checked && *checked);
    auto second = download(**checked);
    ASSERT_TRUE(second.file) << second.file.error();
    // Signed again only to learn its length. Each of the two checks fetched the manifest and the
    // signed statement once, so twice their sizes is subtracted to leave the archive's bytes.
    auto statement_size = fixtures::sign_statement(m_keys, m_scratch.path(), fixtures::release_statement(manifest.body, "2.7.0")).size();
    EXPECT_EQ(server.body_bytes_sent() - 2 * (manifest.body.size() + statement_size), archive.size()) << "bytes fetched twice";

    auto installed = (*checked)->install(*second.file);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fixtures::read_text(m_scratch / "Tovrek/bin/tovrek"), fixtures::version_shell("2.7.0"));
    for (auto name : { ".Tovrek.release-2.7.0/download", ".Tovrek.release-2.7.0/download.record", ".Tovrek.release-2.7.0/ready", ".Tovrek.release-2.7.0/ready.record" })
        EXPECT_FALSE(fs::exists(m_scratch / name)) << name;
}

// A release downloaded and verified in an earlier run is not fetched again: it is checked again and used.
TEST_F(UpdaterResumeTest, AVerifiedReleaseFromAnEarlierRunIsNotFetchedAgain)
{
    auto const archive = random_bytes(300'000, 9);
    fixtures::HttpTestServer server;
    fixtures::HttpTestServer::Route release;
    release.body.assign(archive.begin(), archive.end());
    server.route(release_path, release);
    auto const release_signature = signature(archive, "2.7.0");
    // Makes a new Update on each call, as a later run would, so no result kept in memory can
    // explain a saved fetch.
    auto update = [&] {
        return Update(settings(server), "2.7.0", json::object(), server.url(release_path), release_signature, "linux-x86_64");
    };
    ASSERT_TRUE(download(update()).file);
    auto again = download(update());
    ASSERT_TRUE(again.file) << again.file.error();
    EXPECT_EQ(contents(*again.file), archive);
    // Still 300,000 after two downloads: the second sent no request that returned a body.
    EXPECT_EQ(server.body_bytes_sent(), archive.size());

    // Changed on disk meanwhile: refused, removed, and fetched again.
    auto ready = m_scratch / ".Tovrek.release-2.7.0/ready";
    // One flipped bit keeps the length, so only a check of the content can notice the damage.
    auto damaged = archive;
    damaged[1000] ^= 1;
    fixtures::write_bytes(ready, damaged.data(), damaged.size());
    auto fetched = download(update());
    ASSERT_TRUE(fetched.file) << fetched.file.error();
    EXPECT_EQ(contents(*fetched.file), archive);
    EXPECT_EQ(server.body_bytes_sent(), 2 * archive.size());
}
