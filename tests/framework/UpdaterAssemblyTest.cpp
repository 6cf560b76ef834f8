/*
 * Drives Update against small bundle trees on disk and a local HTTP server, to see which files it
 * fetches and which tree ends up installed. A test first has scripts/release turn a tree into an
 * archive, a signed index and objects, then sets up an older bundle, routes the release on a
 * server (often with one thing broken), and calls download and then install. Outcomes are read
 * from three places: the server's request log, the captured log lines, and two listing_of
 * overloads that put a folder and an index into the same comparable form. The scratch folder and
 * key pair belong to the fixture, so releases, bundles and signatures within one test share them.
 * A bundle has to be set up before Update runs on it, and install takes the path that a successful
 * download returned.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <ranges>
#include <set>
#include <sys/stat.h>

#include "BundleTree.h"
#include "Command.h"
#include "FakeNetwork.h"
#include "HttpTestProxy.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "UpdaterTestSettings.h"
#include "framework/updater/install/ReleaseAssembly.h"
#include "framework/updater/release/ReleaseIndex.h"
#include "framework/updater/Updater.h"

using namespace tovrek::framework;
namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// These names serve as file names in the release's output folder, as the last part of the server's
// addresses and as suffixes to recognise requests by. The compressed index has ".zst" after
// index_name, so a target ending in index_name is a request for the plain index only.
constexpr char const* archive_name = "Tovrek-2.7.0-linux-x86_64.tar.gz";
constexpr char const* index_name = "Tovrek-2.7.0-linux-x86_64.index.json";

// The bytes depend on the size and the seed alone. Seed 1 in the running bundle and seed 1 in a
// release therefore give the same data file, which then need not be fetched, while seed 2 gives a
// file that has changed.
std::string noise(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// A bundle tree with a runtime launcher, an engine, a large data file that does not compress, and a link.
void make_tree(fs::path const& tree, std::string const& version, std::string const& engine, unsigned data_seed)
{
    // The launcher's text depends on the version, so it differs between a 2.6.0 and a 2.7.0 tree
    // even when the engine and the seed are the same. The node script below is the same in all
    // trees made here, and counts as unchanged until a test edits it.
    fixtures::write_tree_file(tree / "bin/tovrek", fixtures::version_shell(version), 0755);
    fixtures::write_tree_file(tree / "lib/tovrek/resources/node", "#!/bin/sh\nexec node \"$@\"\n", 0755);
    fixtures::write_tree_file(tree / "lib/tovrek/resources/app/server.js", engine);
    fixtures::write_tree_file(tree / "lib/tovrek/resources/app/static/data.bin", noise(400'000, data_seed));
    // The target is relative to the link's own folder, so the link still points inside its tree
    // after the tree is copied, packed or moved. It also gives the listings an entry of the link
    // kind to compare.
    fs::create_symlink("static/data.bin", tree / "lib/tovrek/resources/app/data.bin");
}

// What a tree is, entry by entry: kind, kept mode bits, content or target. The same for the index's description.
std::map<std::string, std::string> listing_of(fs::path const& tree)
{
    // A map sorts by path, so the order in which the folder iterator happens to visit entries has
    // no effect on the comparison.
    std::map<std::string, std::string> listing;
    for (auto const& entry : fs::recursive_directory_iterator(tree)) {
        // lstat describes a link itself, where stat would describe the file it points to and make
        // the link look like a regular file.
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // The mask drops the write bits of group and others, and the number is printed in decimal:
        // 0664 and 0644 both become 0644, shown as 420, and 0775 becomes 0755, shown as 493. Two
        // trees that differ only in those bits have equal listings; the stricter look at modes is
        // the one check_release_tree gets below.
        auto mode = std::to_string(info.st_mode & 0755);
        // A file that cannot be hashed is listed with "?", which matches no digest, so it shows up
        // as a difference instead of stopping the listing.
        std::string what = S_ISLNK(info.st_mode) ? "link " + fs::read_symlink(entry.path()).string()
            : S_ISDIR(info.st_mode)              ? "folder " + mode
                                                 : "file " + mode + " " + file_sha256(entry.path()).value_or("?");
        listing[entry.path().lexically_relative(tree).generic_string()] = what;
    }
    return listing;
}

// Builds from the index the strings that the folder overload builds from disk. The two have to be
// changed together: a different word, mask or number format in one of them makes every comparison
// of an installed tree fail.
std::map<std::string, std::string> listing_of(ReleaseIndex const& index)
{
    std::map<std::string, std::string> listing;
    for (auto const& entry : index.entries) {
        auto mode = std::to_string(entry.mode & 0755);
        // Folders are expected to be readable and enterable by their owner whatever the index
        // says: a mode of 0055 is listed as 0555, while 0755 stays 0755. Files get no such
        // addition, so their kept bits must match exactly.
        listing[entry.path] = entry.kind == IndexEntry::Kind::Link ? "link " + entry.target
            : entry.kind == IndexEntry::Kind::Folder               ? "folder " + std::to_string((entry.mode & 0755) | 0500)
                                                                   : "file " + mode + " " + entry.sha256;
    }
    return listing;
}

// One release as the tests use it: the folder with the archive, the index and their signatures,
// the folder of objects named by digest, and the parsed index that says which digest belongs to
// which path.
struct MadeRelease {
    fs::path out;
    fs::path objects;
    ReleaseIndex index;

    // Searches the entries in order and returns a reference into the index, valid only while this
    // MadeRelease lives. An unknown path throws, so a mistyped name ends the test there instead of
    // leading to an object path with an empty digest.
    std::string const& sha_of(std::string const& path) const
    {
        for (auto const& entry : index.entries)
            if (entry.path == path)
                return entry.sha256;
        throw std::runtime_error("no entry " + path);
    }
};

// The running bundle at 2.6.0 next to releases of 2.7.0 made by the real release tooling and served from a real
// server, with real signatures.
class UpdaterAssemblyTest : public ::testing::Test {
protected:
    // Makes a 2.7.0 tree and lets the release script pack, index and sign it. The name keeps the
    // tree, output and objects of two releases in one test apart; the build folder is shared.
    // Failures are thrown because the function returns a value, and gtest's ASSERT macros work
    // only in functions returning void.
    MadeRelease release(std::string const& name, std::string const& engine, unsigned data_seed)
    {
        auto tree = m_scratch / (name + "-tree");
        make_tree(tree, "2.7.0", engine, data_seed);
        MadeRelease made { m_scratch / name, m_scratch / (name + "-objects"), {} };
        // The base address given to the script is not that of the test server. The tests build the
        // addresses they hand to Update from the running server, whose port is not known when the
        // release is made.
        int status = fixtures::run_command({ (fs::path(TOVREK_SOURCE_DIR) / "scripts/release").string(), "2.7.0", "--key",
            m_keys.secret_key_file().string(), "--bundle", tree.string(), "--out", made.out.string(), "--objects-out",
            made.objects.string(), "--build-dir", (m_scratch / "work").string(), "--url-base", "http://127.0.0.1:1/releases",
            "--objects-level", "3" });
        if (status != 0)
            throw std::runtime_error("scripts/release failed");
        made.index = *parse_release_index(fixtures::read_text(made.out / index_name));
        return made;
    }

    // Data seed 1 matches the releases made with seed 1, so only the launcher and the engine
    // differ from those. Each name gives the bundle a parent folder of its own, which matters
    // because the update's working folder, .Tovrek.release-2.7.0, lies beside the bundle: bundles
    // sharing a parent would find each other's leftovers.
    fs::path running_bundle(std::string const& name) const
    {
        auto bundle = m_scratch / name / "Tovrek";
        make_tree(bundle, "2.6.0", "console.log('2.6.0')\n", 1);
        fixtures::describe_bundle(bundle, "2.6.0");
        return bundle;
    }

    // The index signature is a parameter so that a test can offer a good index with a signature
    // naming something else. The archive's signature is the one the release script wrote, which
    // keeps the fallback to the archive valid in those cases.
    Update update_of(MadeRelease const& made, fixtures::HttpTestServer const& server, fs::path const& bundle,
        std::string const& index_signature) const
    {
        IndexOffer offer { server.url(std::string("/releases/") + index_name), index_signature, server.url("/objects") };
        return Update(fixtures::updater_test_settings(server, m_keys, bundle), "2.7.0", json::object(),
            server.url(std::string("/releases/") + archive_name),
            fixtures::base64(fixtures::read_text(made.out / (std::string(archive_name) + ".minisig"))), "linux-x86_64",
            offer);
    }

    // The index's signature file, signed again with another trusted comment.
    std::string index_signed_as(MadeRelease const& made, std::string const& comment)
    {
        // The copy has the same bytes and is signed with the same key, so the signature itself
        // holds and only the name in its comment can be the reason for a refusal. The copy is
        // overwritten on each call; without that option copy_file would fail the second time.
        auto copy = m_scratch / "resigned.index.json";
        fs::copy_file(made.out / index_name, copy, fs::copy_options::overwrite_existing);
        return fixtures::base64(m_keys.sign(copy, comment));
    }

    // Members are initialised in the order they are declared, and the key pair takes the scratch
    // folder's path. The scratch folder therefore has to stay first.
    fixtures::ScratchDir m_scratch { "tovrek-assembly" };
    fixtures::MinisignKeyPair m_keys { m_scratch.path(), "update" };
};

}

// With an index, only the files the running bundle does not hold are fetched, and the tree installed is the
// release's. Whatever goes wrong on that road ends in the release installed from its archive, or in nothing
// installed: never in another tree.
TEST_F(UpdaterAssemblyTest, InstallsTheIndexedReleaseOrFallsBackToTheArchive)
{
    auto const made = release("release", "console.log('2.7.0')\n", 1);
    // The same version with its large data file changed: most of it would be fetched.
    auto const large = release("large", "console.log('2.7.0')\n", 2);
    // One byte in the middle is changed by XOR with a value other than zero, so it is sure to
    // differ while the size stays the same. A check of the length alone would not notice.
    auto const damaged_object = m_scratch / "damaged-object";
    {
        auto object = fixtures::read_text(made.objects / made.sha_of("lib/tovrek/resources/app/server.js"));
        object[object.size() / 2] ^= 0x55;
        fixtures::write_bytes(damaged_object, object.data(), object.size());
    }
    // The description changed too, but is written from the index, which says the same.
    std::set<std::string> const changed { "bin/tovrek", "lib/tovrek/resources/app/server.js" };

    // A fault changes one stage of the loop below: the bundle on disk, what the server holds, or
    // the index signature. LargeChange picks the other release instead, and NoArchiveEither leaves
    // out two routes, the archive's and the engine object's.
    enum class Fault { None, DamagedCompressedIndex, DamagedObject, OtherContent, AnotherVersion, AnotherPlatform, MissingObject,
        ChangedOnDisk, LargeChange, NoArchiveEither };
    // In the objects field, nullopt and an empty set mean different things. Nullopt leaves the
    // requests unchecked, for cases where a fetch fails part of the way; an empty set demands that
    // no object was asked for, which shows that the index was turned down before any fetching
    // began.
    struct Case {
        char const* name;
        Fault fault;
        bool from_objects;                    // installed from objects; the archive never asked for
        std::optional<std::set<std::string>> objects; // the files whose objects are asked for, when it matters
        char const* fallback;                 // what the one line on taking the archive says, when there is one
        bool installs = true;
    };
    // With an edited node script the expected set grows to three files: the bundle's copy no
    // longer has the content the index names, so it has to be fetched although the release did not
    // change it.
    Case const cases[] = {
        { "only the changed files are fetched", Fault::None, true, changed, nullptr },
        { "a damaged compressed index: the index itself is taken", Fault::DamagedCompressedIndex, true, changed, nullptr },
        { "a damaged object", Fault::DamagedObject, false, std::nullopt, "server.js" },
        { "an object of other content", Fault::OtherContent, false, std::nullopt, "server.js" },
        { "an index signed for another version", Fault::AnotherVersion, false, std::set<std::string> {}, "signed as" },
        { "an index signed for another platform", Fault::AnotherPlatform, false, std::set<std::string> {}, "signed as" },
        { "an object missing on the server", Fault::MissingObject, false, std::nullopt, "404" },
        { "a file of the running bundle changed on disk", Fault::ChangedOnDisk, true,
            [&] { auto files = changed; files.insert("lib/tovrek/resources/node"); return files; }(), nullptr },
        { "too large a change", Fault::LargeChange, false, std::set<std::string> {}, "% of the release" },
        { "no archive either", Fault::NoArchiveEither, false, std::nullopt, "404", false },
    };
    int round = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const& served = test.fault == Fault::LargeChange ? large : made;
        auto bundle = running_bundle("case-" + std::to_string(++round));
        // The edit comes after running_bundle has described the bundle, so the file on disk and
        // that description disagree. The case passes only if the content on disk decides what is
        // fetched.
        if (test.fault == Fault::ChangedOnDisk)
            fixtures::write_tree_file(bundle / "lib/tovrek/resources/node", "#!/bin/sh\n# edited\nexec node \"$@\"\n", 0755);
        // Taken after the edit above, so it is the state the bundle must still be in when nothing
        // is installed.
        auto const before = listing_of(bundle);

        // A new server for each case starts with an empty request log, so the counts further down
        // need no offset.
        fixtures::HttpTestServer server;
        fixtures::HttpTestServer::Route index;
        index.body_file = served.out / index_name;
        server.route(std::string("/releases/") + index_name, index);
        fixtures::HttpTestServer::Route compressed;
        // Read into memory and not served from the file, because one case flips a byte of it and
        // the release's own file has to stay intact for the others.
        compressed.body = fixtures::read_text(served.out / (std::string(index_name) + ".zst"));
        if (test.fault == Fault::DamagedCompressedIndex)
            compressed.body[compressed.body.size() / 2] ^= 0x55;
        server.route(std::string("/releases/") + index_name + ".zst", compressed);
        // An address without a route is answered with 404, which is the text the last case expects
        // in the fallback line.
        if (test.fault != Fault::NoArchiveEither) {
            fixtures::HttpTestServer::Route archive;
            archive.body_file = served.out / archive_name;
            server.route(std::string("/releases/") + archive_name, archive);
        }
        // Requests name objects by digest while the cases name files, so this map turns one into
        // the other. Targets that are not in it, such as the index and the archive, are passed
        // over when the log is read.
        std::map<std::string, std::string> path_of_object; // request target → the file it is the object of
        for (auto const& entry : served.index.entries) {
            if (entry.kind != IndexEntry::Kind::File)
                continue;
            path_of_object["/objects/" + entry.sha256] = entry.path;
            fixtures::HttpTestServer::Route object;
            object.body_file = served.objects / entry.sha256;
            bool engine = entry.path == "lib/tovrek/resources/app/server.js";
            if (engine && test.fault == Fault::DamagedObject)
                object.body_file = damaged_object;
            // These bytes are an intact object, but of the launcher. Unlike the damaged object it
            // has nothing wrong in itself, so only a comparison of the resulting content with the
            // engine's digest can reject it.
            if (engine && test.fault == Fault::OtherContent)
                object.body_file = served.objects / served.sha_of("bin/tovrek");
            if (engine && (test.fault == Fault::MissingObject || test.fault == Fault::NoArchiveEither))
                continue;
            server.route("/objects/" + entry.sha256, object);
        }
        // The re-signed comments give version, platform and file name in the form the release
        // uses. One case changes the version to 2.7.1 and the other the platform to aarch64, each
        // with a file name to match, while the signed bytes remain the index that is served.
        auto signature = test.fault == Fault::AnotherVersion
            ? index_signed_as(served, "Tovrek 2.7.1 linux-x86_64 Tovrek-2.7.1-linux-x86_64.index.json")
            : test.fault == Fault::AnotherPlatform
            ? index_signed_as(served, "Tovrek 2.7.0 linux-aarch64 Tovrek-2.7.0-linux-aarch64.index.json")
            : fixtures::base64(fixtures::read_text(served.out / (std::string(index_name) + ".minisig")));

        fixtures::LogCapture log;
        auto update = update_of(served, server, bundle, signature);
        auto downloaded = update.download([](std::uint64_t, std::optional<std::uint64_t>) { }, [] { });
        // Starts as an error so that a failed download and a failed install end in the same check
        // below, which then prints "not downloaded" for the former.
        std::expected<void, std::string> installed = std::unexpected(std::string("not downloaded"));
        if (downloaded)
            installed = update.install(*downloaded);

        if (test.installs) {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_EQ(listing_of(bundle), listing_of(served.index));
        } else {
            // Both halves are needed: the download has to report the failure, and the bundle has
            // to be left as it was.
            EXPECT_FALSE(downloaded);
            EXPECT_EQ(listing_of(bundle), before);
        }
        bool archive_asked = false;
        std::set<std::string> objects_asked;
        int raw_index_asked = 0;
        for (auto const& request : server.requests()) {
            // Adding or or-ing the result of ends_with counts a request as 0 or 1. The compressed
            // index ends in ".zst" and is therefore not counted as a request for the plain one.
            archive_asked |= request.target.ends_with(archive_name);
            raw_index_asked += request.target.ends_with(index_name);
            if (auto found = path_of_object.find(request.target); found != path_of_object.end())
                objects_asked.insert(found->second);
        }
        EXPECT_EQ(archive_asked, !test.from_objects);
        EXPECT_EQ(raw_index_asked, test.fault == Fault::DamagedCompressedIndex ? 1 : 0)
            << "the index itself is fetched only when its compressed form fails";
        if (test.objects) {
            EXPECT_EQ(objects_asked, *test.objects);
        }
        // Passing over a large change is a choice, logged as INFO with its own wording; the other
        // fallbacks follow a failure and are logged as WARN.
        auto fallbacks = log.matching(test.fault == Fault::LargeChange ? "[INFO] update 2.7.0: fetching the full archive: "
                                                                       : "[WARN] update 2.7.0: falling back to the full archive: ");
        // Matching the words both messages share also catches a line of the wrong level or a
        // second one. A case without a fallback must have no such line at all.
        EXPECT_EQ(log.matching("the full archive").size(), test.fallback ? 1u : 0u);
        if (test.fallback) {
            ASSERT_EQ(fallbacks.size(), 1u);
            EXPECT_NE(fallbacks[0].find(test.fallback), std::string::npos) << fallbacks[0];
        }
        // Nothing of the assembly is left beside an installed bundle.
        if (test.installs) {
            EXPECT_FALSE(fs::exists(bundle.parent_path() / ".Tovrek.release-2.7.0/assembled"));
            EXPECT_FALSE(fs::exists(bundle.parent_path() / ".Tovrek.release-2.7.0/objects"));
        }
    }
}

// Objects that arrived before a cut are kept and not asked for again; a damaged one that was kept is asked for anew.
TEST_F(UpdaterAssemblyTest, ACutAssemblyContinuesWithTheObjectsItHas)
{
    // Both attempts below use one Update and one bundle, so what the first leaves in the objects
    // folder is what the second starts from.
    auto const made = release("release", "console.log('2.7.0')\n", 1);
    auto bundle = running_bundle("resume");
    auto const engine_sha = made.sha_of("lib/tovrek/resources/app/server.js");
    auto const objects = bundle.parent_path() / ".Tovrek.release-2.7.0/objects";

    fixtures::HttpTestServer server;
    fixtures::HttpTestServer::Route index;
    index.body_file = made.out / (std::string(index_name) + ".zst");
    server.route(std::string("/releases/") + index_name + ".zst", index);
    for (auto const& entry : made.index.entries) {
        // The engine's object is left out here and routed separately, since it is the one that
        // gets cut. The others are served whole, with an ETag made from their digest.
        if (entry.kind != IndexEntry::Kind::File || entry.sha256 == engine_sha)
            continue;
        fixtures::HttpTestServer::Route object;
        object.body_file = made.objects / entry.sha256;
        object.headers = { "ETag: \"" + entry.sha256 + "\"" };
        object.ranges = true;
        server.route("/objects/" + entry.sha256, object);
    }
    // First the engine's object is cut half-way, and there is no archive to fall back on.
    auto const engine_object = made.objects / engine_sha;
    fixtures::HttpTestServer::Route cut;
    cut.body = fixtures::read_text(engine_object);
    cut.headers = { "ETag: \"e\"" };
    cut.ranges = true;
    // The server sends half the body and then drops the connection. Integer division rounds down,
    // so a body of 41 bytes is cut after 20; the checks below use the same expression and hold for
    // odd sizes too.
    cut.drop_after = cut.body.size() / 2;
    server.route("/objects/" + engine_sha, cut);
    auto update = update_of(made, server, bundle, fixtures::base64(fixtures::read_text(made.out / (std::string(index_name) + ".minisig"))));
    {
        fixtures::LogCapture log;
        ASSERT_FALSE(update.download({}, {}));
    }
    EXPECT_FALSE(fs::exists(bundle.parent_path() / ".Tovrek.release-2.7.0/assembled"));
    // The part that arrived is kept under the object's final name, so its length is what tells
    // that it is incomplete. ASSERT is used because file_size throws when the file is not there.
    ASSERT_TRUE(fs::exists(objects / engine_sha));
    EXPECT_EQ(fs::file_size(objects / engine_sha), cut.body.size() / 2);

    // The same body under the same ETag is now sent to its end, so the rest still belongs to the
    // half already kept.
    cut.drop_after.reset();
    server.route("/objects/" + engine_sha, cut);
    // The server's log also holds the first attempt. Skipping that many requests leaves just those
    // of the second.
    auto const asked_before = server.requests().size();
    auto downloaded = update.download({}, {});
    ASSERT_TRUE(downloaded) << downloaded.error();
    std::vector<std::string> asked;
    for (auto const& request : server.requests() | std::views::drop(asked_before))
        asked.push_back(request.target + (request.headers.contains("range") ? " " + request.headers.at("range") : ""));
    // The list is compared whole and in order: the index again, then the engine's object from the
    // byte after the kept half, such as "bytes=20-" when 20 bytes are there. The launcher's object
    // changed as well but is not in the list, because it arrived in the first attempt.
    EXPECT_EQ(asked, (std::vector<std::string> { std::string("/releases/") + index_name + ".zst",
                         "/objects/" + engine_sha + " bytes=" + std::to_string(cut.body.size() / 2) + "-" }));
    auto installed = update.install(*downloaded);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(listing_of(bundle), listing_of(made.index));
}

// The last word on an assembled tree: anything that differs from the signed index in content, kind, mode, link
// target or entries is refused, whatever step of the assembly let it through.
TEST_F(UpdaterAssemblyTest, OnlyATreeThatIsExactlyTheIndexedReleasePasses)
{
    // Here check_release_tree is called directly, without a server or an Update. The tree comes
    // from unpacking the release's archive, so the case that passes also shows that the archive
    // and the index describe the same release.
    auto const made = release("release", "console.log('2.7.0')\n", 1);
    auto const unpacked = m_scratch / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(fixtures::run_command({ "tar", "-C", unpacked.string(), "-xzf", (made.out / archive_name).string() }), 0);
    auto const tree = unpacked / "Tovrek";
    auto const engine = std::string("lib/tovrek/resources/app/server.js");
    struct Case {
        char const* name;
        // Changes a fresh copy in place. The check then gets that copy with the unchanged index,
        // so whatever this function did is the only difference between the two.
        std::function<void(fs::path const&)> change;
        bool passes = false;
    };
    Case const cases[] = {
        { "a copy as it is", [](fs::path const&) { }, true },
        { "a file of other content, same size", [&](fs::path const& copy) {
             auto text = fixtures::read_text(copy / engine);
             // Flips the lowest bit of the first byte, which turns "console" into "bonsole". The
             // length stays the same, so only the digest can tell.
             text[0] ^= 1;
             fixtures::write_tree_file(copy / engine, text);
         } },
        { "a file more", [](fs::path const& copy) { fixtures::write_tree_file(copy / "bin/extra", "x"); } },
        { "a file less", [&](fs::path const& copy) { fs::remove(copy / engine); } },
        { "a link to elsewhere", [](fs::path const& copy) {
             // The old link has to go first, since create_symlink fails when the name exists. The
             // new target is a file that exists in the same folder, so the link is not broken; it
             // is refused for pointing elsewhere than the index says.
             fs::remove(copy / "lib/tovrek/resources/app/data.bin");
             fs::create_symlink("server.js", copy / "lib/tovrek/resources/app/data.bin");
         } },
        { "a file that lost its execute bits", [](fs::path const& copy) { fs::permissions(copy / "bin/tovrek", fs::perms(0644)); } },
        { "a file that is a link to its content", [&](fs::path const& copy) {
             // Read through the link, the engine still has exactly the indexed content. A check
             // that followed links would accept that path, so its kind has to be looked at as well
             // as its digest.
             fs::rename(copy / engine, copy / "lib/tovrek/resources/app/static/server.js");
             fs::create_symlink("static/server.js", copy / engine);
         } },
        { "a folder that is group-writable", [](fs::path const& copy) { fs::permissions(copy / "lib", fs::perms(0775)); } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto copy = m_scratch / "copy";
        fs::remove_all(copy);
        // Without copy_symlinks the link would be copied as a regular file, and even the case that
        // changes nothing would be refused.
        fs::copy(tree, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        test.change(copy);
        EXPECT_EQ(check_release_tree(copy, made.index).has_value(), test.passes);
    }
}

// The download floor holds for the release as a whole: objects that each arrive within less than a window of the
// floor (so that a fresh allowance per request would never judge them) are cut once the fetch as a whole falls below
// it, and the archive it falls back to is held to the same floor, not given a new one. With a floor the trickle
// meets, the same server delivers the release.
TEST_F(UpdaterAssemblyTest, OnePaceCoversEveryRequestOfARelease)
{
    auto const made = release("release", "console.log('2.7.0')\n", 1);
    fixtures::HttpTestServer server;
    fixtures::HttpTestServer::Route index;
    // Only the plain index is routed, so it is what the download ends up using. It is not slowed
    // down, which leaves the objects as the first slow part of the fetch.
    index.body_file = made.out / index_name;
    server.route(std::string("/releases/") + index_name, index);
    auto const window = std::chrono::milliseconds(1000);
    // Each object in about seven pieces a tenth of a window apart: each takes under a window.
    for (auto const& object : fs::directory_iterator(made.objects)) {
        fixtures::HttpTestServer::Route route;
        route.body = fixtures::read_text(object.path()); // a trickle is sent from the body
        // Dividing by 7 and adding 1 gives at most seven pieces and never a piece of zero bytes:
        // 700 bytes go out as six pieces of 101 and one of 94, and 5 bytes as five pieces of 1. At
        // a tenth of a second between pieces, an object takes less than the one-second window.
        route.trickle_bytes = static_cast<std::size_t>(object.file_size() / 7 + 1);
        route.trickle_every = window / 10;
        server.route("/objects/" + object.path().filename().string(), route);
    }
    fixtures::HttpTestServer::Route archive;
    archive.body = fixtures::read_text(made.out / archive_name);
    // 4096 bytes every tenth of a second is about 40 KiB/s. That lies far below the first floor of
    // 1 MiB/s and far above the second of 1 byte/s, so timing noise cannot turn either case round.
    // The archive holds over 400,000 bytes that do not compress and would take around ten seconds,
    // many windows long.
    archive.trickle_bytes = 4096;
    archive.trickle_every = window / 10;
    server.route(std::string("/releases/") + archive_name, archive);

    struct Case {
        std::string name;
        std::size_t floor; // bytes per second
        bool delivered;
    };
    for (auto const& [name, floor, delivered] : std::vector<Case> {
             { "a floor far above the trickle", 1 << 20, false }, { "a floor the trickle meets", 1, true } }) {
        SCOPED_TRACE(name);
        // The case's name becomes the bundle's folder, so the second case cannot profit from
        // objects the first one had already received.
        auto bundle = running_bundle(name);
        auto settings = fixtures::updater_test_settings(server, m_keys, bundle);
        settings.min_download_rate = floor;
        settings.download_rate_window = window;
        // Built by hand because update_of makes its own settings and offers no way to set the
        // floor and the window.
        Update paced(settings, "2.7.0", json::object(), server.url(std::string("/releases/") + archive_name),
            fixtures::base64(fixtures::read_text(made.out / (std::string(archive_name) + ".minisig"))), "linux-x86_64",
            IndexOffer { server.url(std::string("/releases/") + index_name),
                fixtures::base64(fixtures::read_text(made.out / (std::string(index_name) + ".minisig"))), server.url("/objects") });
        auto const asked_before = server.requests().size();
        fixtures::LogCapture log;
        auto downloaded = paced.download({}, {});
        std::size_t objects_asked = 0;
        for (auto const& request : server.requests() | std::views::drop(asked_before))
            objects_asked += request.target.starts_with("/objects/");
        if (delivered) {
            EXPECT_EQ(objects_asked, 2u) << "the shell's and the engine's objects are what changed (the description is made from the index)";
            ASSERT_TRUE(downloaded) << downloaded.error();
            // The last part of the returned path tells which way the release came: "assembled" for
            // a tree made from objects, "ready" for one taken from the archive.
            EXPECT_EQ(fs::path(*downloaded).filename(), "assembled") << "the release's place holds its tree";
            continue;
        }
        EXPECT_GE(objects_asked, 2u) << "each object alone takes less than a window: the first one is never cut";
        ASSERT_FALSE(downloaded);
        // The average is given over 1 s, the window set above, and this is the error of the
        // download as a whole, after the archive had been tried too.
        EXPECT_NE(downloaded.error().find("KiB/s on average over 1 s"), std::string::npos) << downloaded.error();
        // The fallback line has to speak of an object, which shows that the cut came while objects
        // were being fetched and not at the index.
        EXPECT_EQ(log.matching("falling back to the full archive: the object of").size(), 1u);
        EXPECT_FALSE(fs::exists(bundle.parent_path() / ".Tovrek.release-2.7.0/ready"));
    }
}

// A signature names the file it signs by the name of the address it is fetched from: the index's signature is no
// archive's, nor the archive's an index's, and a query after the name is no part of it.
TEST_F(UpdaterAssemblyTest, ASignatureIsTheFileItsAddressNames)
{
    auto const made = release("release", "console.log('2.7.0')\n", 1);
    std::string const archive_comment = std::string("Tovrek 2.7.0 linux-x86_64 ") + archive_name;
    std::string const index_comment = std::string("Tovrek 2.7.0 linux-x86_64 ") + index_name;
    fixtures::HttpTestServer server;
    fixtures::HttpTestServer::Route archive;
    archive.body_file = made.out / archive_name;
    server.route(std::string("/releases/") + archive_name, archive);
    fixtures::HttpTestServer::Route index;
    index.body_file = made.out / index_name;
    server.route(std::string("/releases/") + index_name, index);
    for (auto const& object : fs::directory_iterator(made.objects)) {
        fixtures::HttpTestServer::Route route;
        route.body_file = object.path();
        server.route("/objects/" + object.path().filename().string(), route);
    }
    // Signs a copy of the archive with the comment a case asks for. The server goes on sending the
    // release's own file, whose bytes are the same, so the signature fits the download and only
    // the name in the comment varies.
    auto archive_signed_as = [&](std::string const& comment) {
        auto copy = m_scratch / archive_name;
        fs::copy_file(made.out / archive_name, copy, fs::copy_options::overwrite_existing);
        return fixtures::base64(m_keys.sign(copy, comment));
    };

    struct Case {
        std::string name;
        std::string archive_query;     // after the archive's name in its address
        std::string archive_comment;   // what the archive's signature names
        std::string index_comment;     // empty: no index offered
        // The two words are also the switch in the loop: "archive" and "tree" mean that the
        // download succeeds, and any other text is compared in full with the error.
        std::string outcome;           // "archive", "tree", or the refusal the download ends with
    };
    // The name ends at the first "?", so the address with "?token=a%2Fb&x=1#part" still names the
    // plain archive in spite of the escaped slash and the fragment. The reverse case signs
    // "?token=1" as part of the name and is refused, although the address carries the same query.
    std::vector<Case> const cases {
        { "the right name", "", archive_comment, "", "archive" },
        { "the archive signed with the index's name", "", index_comment, "",
            std::string("the release signature is for the file ") + index_name + ", not for " + archive_name },
        { "the right name before a query", "?token=a%2Fb&x=1#part", archive_comment, "", "archive" },
        { "a name with the query in it", "?token=1", archive_comment + "?token=1", "",
            std::string("the release signature is for the file ") + archive_name + "?token=1, not for " + archive_name },
        { "the index signed with its own name", "", archive_comment, index_comment, "tree" },
        { "the index signed with the archive's name, the archive then taken", "", archive_comment, archive_comment, "archive" },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& item = cases[i];
        SCOPED_TRACE(item.name);
        auto bundle = running_bundle("case" + std::to_string(i));
        // Left empty when a case has no index comment, so that Update is offered no index and the
        // archive is its only source.
        std::optional<IndexOffer> offer;
        if (!item.index_comment.empty())
            offer = IndexOffer { server.url(std::string("/releases/") + index_name), index_signed_as(made, item.index_comment),
                server.url("/objects") };
        Update update(fixtures::updater_test_settings(server, m_keys, bundle), "2.7.0", json::object(),
            server.url(std::string("/releases/") + archive_name + item.archive_query), archive_signed_as(item.archive_comment),
            "linux-x86_64", offer);
        fixtures::LogCapture log;
        auto downloaded = update.download({}, {});
        if (item.outcome == "archive" || item.outcome == "tree") {
            ASSERT_TRUE(downloaded) << downloaded.error();
            EXPECT_EQ(fs::path(*downloaded).filename(), item.outcome == "tree" ? "assembled" : "ready");
            // Only one case offers an index and still expects the archive. The warning proves that
            // the index was looked at and turned down for its name, and not simply passed over.
            if (!item.index_comment.empty() && item.outcome == "archive") {
                EXPECT_EQ(log.matching("falling back to the full archive: the release index is signed as").size(), 1u);
            }
            auto installed = update.install(*downloaded);
            EXPECT_TRUE(installed) << installed.error();
        } else {
            ASSERT_FALSE(downloaded);
            EXPECT_EQ(downloaded.error(), item.outcome);
            EXPECT_FALSE(fs::exists(bundle.parent_path() / ".Tovrek.release-2.7.0/ready"));
        }
    }
}

// On the changed-files road the download's total is known from the start: the index and the objects to fetch, as
// the index sizes them. An index made before it gave object sizes still installs, with no total.
TEST_F(UpdaterAssemblyTest, TheObjectsRoadKnowsItsTotalWhenTheIndexSizesTheObjects)
{
    auto const made = release("release", "console.log('2.7.0')\n", 1);
    // The file keeps the release's index name and lies in a folder of its own, so it does not
    // overwrite the real index.
    auto const older_index = m_scratch / "older" / index_name;
    {
        auto document = json::parse(fixtures::read_text(made.out / index_name));
        // Entries without the key, such as any that have no object, are left as they are: erasing
        // an absent key from a JSON object does nothing.
        for (auto& entry : document["entries"])
            entry.erase("object_size");
        fs::create_directories(older_index.parent_path());
        // The stream is a temporary that is closed at the end of the statement, so the whole text
        // is on disk before the file is signed, measured and served.
        std::ofstream(older_index) << document.dump();
    }
    // Adds up what the objects road has to fetch besides the index. The sizes are those of the
    // object files as they are stored and sent, not of the files they unpack to.
    std::uint64_t changed_objects = 0;
    for (auto const& entry : made.index.entries)
        if (entry.path == "bin/tovrek" || entry.path == "lib/tovrek/resources/app/server.js") { // the description is not fetched
            ASSERT_TRUE(entry.object_size) << entry.path;
            EXPECT_EQ(*entry.object_size, fs::file_size(made.objects / entry.sha256));
            changed_objects += *entry.object_size;
        }

    struct Case {
        char const* name;
        fs::path index;
        bool sized;
    };
    for (auto const& test : { Case { "an index that sizes its objects", made.out / index_name, true },
             Case { "an older index without object sizes", older_index, false } }) {
        SCOPED_TRACE(test.name);
        auto bundle = running_bundle(test.sized ? "sized" : "unsized");
        fixtures::HttpTestServer server;
        fixtures::HttpTestServer::Route index;
        index.body_file = test.index;
        server.route(std::string("/releases/") + index_name, index);
        for (auto const& object : fs::directory_iterator(made.objects)) {
            fixtures::HttpTestServer::Route route;
            route.body_file = object.path();
            server.route("/objects/" + object.path().filename().string(), route);
        }
        // Written out again, the older index has other bytes than the release's, so the signature
        // made by the script does not fit it. Both cases are signed here in the same way, which
        // leaves the object sizes as their only difference.
        auto signature = fixtures::base64(m_keys.sign(test.index, std::string("Tovrek 2.7.0 linux-x86_64 ") + index_name));
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
        auto downloaded = update_of(made, server, bundle, signature)
                              .download([&](std::uint64_t done, std::optional<std::uint64_t> total) { reports.emplace_back(done, total); }, [] { });
        ASSERT_TRUE(downloaded) << downloaded.error();
        // Guarantees that the loop below, which leaves out the first report, has something to
        // check.
        ASSERT_GE(reports.size(), 2u);
        // The index counts with the size of its plain form, because no compressed one is routed.
        // With an index of 2,000 bytes and objects of 300 and 500, the total would be 2,800.
        auto const expected_total = fs::file_size(test.index) + changed_objects;
        // Holds for both indexes: the bytes done must add up to the same sum even when no total
        // could be announced.
        EXPECT_EQ(reports.back().first, expected_total);
        // The total is required from the second report on; the first is left unchecked. An absent
        // total compares unequal to a number, so a sized case that lacks one fails.
        for (auto const& [done, total] : reports | std::views::drop(1)) {
            if (test.sized) {
                EXPECT_EQ(total, expected_total);
                EXPECT_LE(done, expected_total);
            } else {
                EXPECT_EQ(total, std::nullopt);
            }
        }
    }
}

namespace {

// An engine script of some size in which a release changes one line.
std::string engine_text(unsigned changed_line)
{
    // A fixed seed makes the text repeatable, which the delta test relies on when it calls this
    // again to rebuild the earlier or the later engine.
    std::mt19937 random(7);
    std::string text;
    for (unsigned line = 0; line < 3000; ++line) {
        // Drawn for every line, also for the one that then prints 0. If that line took no number,
        // all later lines would shift to other values and the two texts would have little in
        // common.
        auto value = random();
        text += "const value" + std::to_string(line) + " = " + std::to_string(line == changed_line * 1500 ? 0u : value) + ";\n";
    }
    return text;
}

}

// A release made after the one the running bundle holds lists, for the engine that changed, a delta against the
// content the bundle holds: that delta is fetched instead of the object. Whatever goes wrong with a delta ends in the
// file's object (one WARN line) or, when that fails too, in the archive; the tree installed is always the index's.
TEST_F(UpdaterAssemblyTest, ADeltaMakesAFileOnlyWhenItGivesTheIndexedContent)
{
    auto const releases = m_scratch / "releases";
    // Unlike the fixture's release function this passes no objects folder, and both versions write
    // below one releases folder, so their objects end up together in releases/objects. The tree is
    // returned because the 2.6.0 one later serves as the running bundle and as the source of
    // deltas.
    auto make = [&](std::string const& version, std::string const& engine) {
        auto tree = m_scratch / ("tree-" + version);
        make_tree(tree, version, engine, 1);
        int status = fixtures::run_command({ (fs::path(TOVREK_SOURCE_DIR) / "scripts/release").string(), version, "--key",
            m_keys.secret_key_file().string(), "--bundle", tree.string(), "--out", (releases / version).string(),
            "--build-dir", (m_scratch / "work").string(), "--url-base", "http://127.0.0.1:1/releases/" + version,
            "--objects-level", "3" });
        if (status != 0)
            throw std::runtime_error("scripts/release failed");
        return tree;
    };
    // The order matters: 2.6.0 has to be there when 2.7.0 is made, or the newer index would have
    // no earlier content to list a delta against.
    auto const earlier = make("2.6.0", engine_text(0));
    make("2.7.0", engine_text(1));
    MadeRelease const made { releases / "2.7.0", releases / "objects",
        *parse_release_index(fixtures::read_text(releases / "2.7.0" / index_name)) };
    auto const engine_path = std::string("lib/tovrek/resources/app/server.js");
    // A reference into the index held by made, which lives to the end of the test. The digests,
    // sizes and names below are all taken from this entry.
    auto const& engine = *std::ranges::find(made.index.entries, engine_path, &IndexEntry::path);
    ASSERT_EQ(engine.deltas.size(), 1u);
    auto const source_sha = *file_sha256(earlier / engine_path);
    ASSERT_EQ(engine.deltas[0].source_sha256, source_sha);
    ASSERT_TRUE(engine.object_size);
    // Twenty times the delta must still be less than the object, so the delta costs under 5% of
    // it.
    EXPECT_LT(engine.deltas[0].size * 20, *engine.object_size) << "one changed line costs far less than the file";
    auto const delta_name = delta_object_name(source_sha, engine.sha256);
    auto const delta = fixtures::read_text(made.objects / delta_name);
    ASSERT_EQ(delta.size(), engine.deltas[0].size);

    // Deltas made here: one decoding to other content, one asking for a window of 2 GiB.
    auto patch = [&](std::string const& target, std::vector<std::string> options) {
        // Both files are reused by each call, which is why the result is read into a string before
        // returning and why zstd is given -f to overwrite.
        auto in = m_scratch / "patch-in", out = m_scratch / "patch-out";
        fixtures::write_tree_file(in, target);
        // The caller's options land between the two insertions: command and source first, then for
        // instance --no-content-size, then input and output.
        options.insert(options.begin(), { "zstd", "-q", "-f", "--patch-from=" + (earlier / engine_path).string() });
        options.insert(options.end(), { in.string(), "-o", out.string() });
        if (fixtures::run_command(options) != 0)
            throw std::runtime_error("zstd failed");
        return fixtures::read_text(out);
    };
    // One bit in the middle differs from the 2.7.0 engine. The delta made from it decodes without
    // an error, so only the digest of the result can show that it is wrong.
    auto other_content = engine_text(1);
    other_content[other_content.size() / 2] ^= 1;
    auto const other_delta = patch(other_content, {});
    auto large_window = patch(engine_text(1), { "--no-content-size" });
    // Byte 4, after the four-byte magic number, is the zstd frame header's descriptor. When its
    // 0x20 bit is clear, the next byte states the window size; if it were set, byte 5 would mean
    // something else and the edit below would not produce the intended frame.
    ASSERT_EQ(large_window[4] & 0x20, 0) << "a frame that gives its window";
    // The upper five bits of this byte are the exponent above 2^10, and the lower three, a
    // fraction added to it, stay 0. With 21 the byte is 0xA8 and the window is 2^31 bytes.
    large_window[5] = static_cast<char>(21 << 3); // 2^(10 + 21)
    auto damaged = delta;
    damaged[damaged.size() / 2] ^= 0x55;

    // Most of these change the delta that is served. SourceGone and ChangedOnDisk change the
    // bundle's engine instead, one before the download and one during it, and ObjectFailsToo takes
    // the object's route away as well.
    enum class Fault { None, SourceGone, Damaged, OtherContent, LargeWindow, ChangedOnDisk, Missing, ObjectFailsToo };
    struct Case {
        char const* name;
        Fault fault;
        bool delta_asked;
        bool object_asked;
        char const* warning; // what the line on leaving the delta says, when there is one
        bool archive = false;
    };
    // A source that is already gone leads to no delta request and no warning, since the bundle
    // holds nothing the delta applies to. When the source changes after hashing, the delta is
    // still asked for and fails only on decoding, which costs a warning and a second fetch.
    Case const cases[] = {
        { "a delta against the content the bundle holds", Fault::None, true, false, nullptr },
        { "a source the bundle no longer holds", Fault::SourceGone, false, true, nullptr },
        { "a damaged delta", Fault::Damaged, true, true, "does not decode" },
        { "a delta that decodes to other content", Fault::OtherContent, true, true, "does not make the content" },
        { "a delta asking for a window larger than allowed", Fault::LargeWindow, true, true, "asks for a window" },
        // The frame's own checksum tells first.
        { "a source changed on disk after it was hashed", Fault::ChangedOnDisk, true, true, "does not decode" },
        { "a delta missing on the server", Fault::Missing, true, true, "404" },
        { "a damaged delta and no object", Fault::ObjectFailsToo, true, true, "does not decode", true },
    };
    int round = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto bundle = m_scratch / ("delta-" + std::to_string(++round)) / "Tovrek";
        // fs::copy creates the bundle folder itself but not the folders above it.
        fs::create_directories(bundle.parent_path());
        fs::copy(earlier, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fixtures::describe_bundle(bundle, "2.6.0");
        if (test.fault == Fault::SourceGone)
            fixtures::write_tree_file(bundle / engine_path, engine_text(0) + "// edited\n");

        fixtures::HttpTestServer server;
        fixtures::HttpTestServer::Route route;
        route.body_file = made.out / (std::string(index_name) + ".zst");
        server.route(std::string("/releases/") + index_name + ".zst", route);
        route.body_file = made.out / archive_name;
        server.route(std::string("/releases/") + archive_name, route);
        for (auto const& object : fs::directory_iterator(made.objects)) {
            auto name = object.path().filename().string();
            if (test.fault == Fault::ObjectFailsToo && name == engine.sha256)
                continue;
            fixtures::HttpTestServer::Route served;
            served.body_file = object.path();
            if (name == delta_name) {
                if (test.fault == Fault::Missing)
                    continue;
                // The path is emptied because the bytes to send now come from memory. Cases that
                // leave the delta alone get the real one the same way.
                served.body_file.clear();
                served.body = test.fault == Fault::Damaged || test.fault == Fault::ObjectFailsToo ? damaged
                    : test.fault == Fault::OtherContent                                        ? other_delta
                    : test.fault == Fault::LargeWindow                                         ? large_window
                                                                                               : delta;
            }
            server.route("/objects/" + name, served);
        }

        fixtures::LogCapture log;
        auto update = update_of(made, server, bundle,
            fixtures::base64(fixtures::read_text(made.out / (std::string(index_name) + ".minisig"))));
        int reports = 0;
        auto downloaded = update.download([&](std::uint64_t, std::optional<std::uint64_t>) {
            // The second report comes while the first changed file is fetched: after the bundle was hashed.
            if (++reports == 2 && test.fault == Fault::ChangedOnDisk) {
                // The new text is as long as the old and differs in one bit, so the size gives no
                // hint. The counter passes 2 only once, so the file is rewritten a single time.
                auto text = engine_text(0);
                text[text.size() / 3] ^= 1;
                fixtures::write_tree_file(bundle / engine_path, text);
            }
        }, [] { });
        // Success is required in all cases, the one with neither a usable delta nor an object
        // included: there the archive has to deliver the release.
        ASSERT_TRUE(downloaded) << downloaded.error();
        auto installed = update.install(*downloaded);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(listing_of(bundle), listing_of(made.index));

        bool delta_asked = false, object_asked = false, archive_asked = false;
        for (auto const& request : server.requests()) {
            delta_asked |= request.target == "/objects/" + delta_name;
            object_asked |= request.target == "/objects/" + engine.sha256;
            archive_asked |= request.target.ends_with(archive_name);
        }
        EXPECT_EQ(delta_asked, test.delta_asked);
        EXPECT_EQ(object_asked, test.object_asked);
        EXPECT_EQ(archive_asked, test.archive);
        // The line names the file and ends before the reason, which is compared separately.
        // Exactly one is expected when a delta was tried and dropped, and none when it was used or
        // not asked for.
        auto left = log.matching("[WARN] update 2.7.0: the delta of " + engine_path + " was not used, fetching its object instead: ");
        ASSERT_EQ(left.size(), test.warning ? 1u : 0u);
        if (test.warning) {
            EXPECT_NE(left[0].find(test.warning), std::string::npos) << left[0];
        }
        EXPECT_EQ(log.matching("[WARN] update 2.7.0: falling back to the full archive: ").size(), test.archive ? 1u : 0u);
    }
}

// A proxy that wants credentials fails the index and the archive alike: the archive's failure tells it (once, as
// the check's failure), and the way to the archive is no warning of its own at every check.
TEST_F(UpdaterAssemblyTest, AProxyThatFailsTheIndexIsNotToldAsAFallback)
{
    auto const made = release("release", "console.log('2.7.0')\n", 1);
    auto bundle = running_bundle("proxied");
    fixtures::HttpTestServer server;
    fixtures::HttpTestProxy proxy(fixtures::HttpTestProxy::Mode::AskForCredentials);
    auto network = std::make_shared<fixtures::FakeNetwork>();
    network->set_proxies({ proxy.url() });
    auto settings = fixtures::updater_test_settings(server, m_keys, bundle);
    settings.network = network;
    // The .test domain is reserved and has no real addresses, so these requests can get through
    // only by way of the proxy. The port is the test server's, which lets the last check show that
    // nothing reached it.
    std::string const origin = "http://release-host.test:" + std::to_string(server.port());
    IndexOffer offer { origin + "/releases/" + index_name,
        fixtures::base64(fixtures::read_text(made.out / (std::string(index_name) + ".minisig"))), origin + "/objects" };
    Update update(settings, "2.7.0", json::object(), origin + "/releases/" + archive_name,
        fixtures::base64(fixtures::read_text(made.out / (std::string(archive_name) + ".minisig"))), "linux-x86_64", offer);

    fixtures::LogCapture log;
    auto downloaded = update.download({}, {});
    ASSERT_FALSE(downloaded);
    // The error is compared in full: it names the proxy and its status, and says that the release,
    // not the index, could not be downloaded.
    EXPECT_EQ(downloaded.error(), "the release could not be downloaded: the proxy " + proxy.url()
        + " asks for credentials (status 407 Proxy Authentication Required)");
    EXPECT_TRUE(log.matching("falling back").empty()) << ::testing::PrintToString(log.lines());
    // After the proxy's refusal of the compressed index, the plain one is not tried; the next and
    // last request is the archive's. That differs from a damaged compressed index, where the plain
    // one is fetched.
    EXPECT_EQ(proxy.log(), (std::vector<std::string> { "GET " + origin + "/releases/" + index_name + ".zst HTTP/1.1",
                               "GET " + origin + "/releases/" + archive_name + " HTTP/1.1" }));
    EXPECT_TRUE(server.requests().empty());
}
