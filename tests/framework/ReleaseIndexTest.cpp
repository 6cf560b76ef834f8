/*
 * Follows a release from the packing script to the plan an updater makes of it. The fixture builds
 * small trees, runs scripts/release on them with a fresh key, and verifies the signed index that
 * comes out. The tests then compare that index with the unpacked archive, offer it under wrong
 * names, versions and keys, and plan updates against a running bundle. Tests without the fixture
 * feed hand-made JSON and zstd frames straight to the parsers. Releases made within one test share
 * an objects folder, which the repeat and delta tests depend on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#define ZSTD_STATIC_LINKING_ONLY // the frame header, to show what a frame asks for
#include <zstd.h>

#include "BundleTree.h"
#include "Command.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "framework/updater/release/CompressedIndex.h"
#include "framework/updater/release/DescriptionFromIndex.h"
#include "framework/updater/release/Manifest.h"
#include "framework/updater/release/ReleaseIndex.h"

using namespace tovrek::framework;
namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Also the key under "platforms" in a manifest; parse_manifest() is given its two halves, "linux"
// and "x86_64", separately.
constexpr char const* platform = "linux-x86_64";

// Reads in binary, since signatures and digests are over the exact bytes. A file that cannot be
// opened gives an empty vector, not an error.
std::vector<std::uint8_t> bytes_of(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Releases made by the real release tooling from small trees, signed with a real key.
class ReleaseIndexTest : public ::testing::Test {
protected:
    // Holds programs, plain files, folders and a link, so that every kind of index entry occurs.
    // Two trees differ only in the engine text: the shell is made for "any" version, so that a new
    // version alone does not change it and the planning tests can count it as copied.
    void make_tree(fs::path const& tree, std::string const& engine)
    {
        fixtures::write_tree_file(tree / "bin/tovrek", fixtures::version_shell("any"), 0755);
        fixtures::write_tree_file(tree / "lib/tovrek/resources/node", "#!/bin/sh\nexec node \"$@\"\n", 0755);
        fixtures::write_tree_file(tree / "lib/tovrek/resources/app/server.js", engine);
        fixtures::write_tree_file(tree / "lib/tovrek/resources/app/static/page.html", "<!doctype html>page");
        fixtures::write_tree_file(tree / "lib/tovrek/resources/app/static/caf\u00e9 \"\u2603\".txt", "a name JSON escapes");
        // The target is relative to the link's own folder, so the link still resolves wherever the
        // tree is unpacked.
        fs::create_symlink("static/page.html", tree / "lib/tovrek/resources/app/index.html");
    }

    // Packs the tree as the version; the folder the release's files went to.
    fs::path release(fs::path const& tree, std::string const& version, std::string const& name)
    {
        auto out = m_scratch / name;
        // The output folder is separate for each name, but objects and work folders are shared by
        // all releases of a test. The base address ends in the version; the manifest is later
        // expected to put the objects beside that version folder, not in it.
        int status = fixtures::run_command({ (fs::path(TOVREK_SOURCE_DIR) / "scripts/release").string(), version, "--key",
            m_keys.secret_key_file().string(), "--bundle", tree.string(), "--out", out.string(), "--objects-out",
            (m_scratch / "objects").string(), "--build-dir", (m_scratch / "work").string(), "--url-base",
            "http://127.0.0.1:1/releases/" + version });
        // An exception, because gtest's ASSERT macros cannot be used in a function that returns a
        // value. It fails the calling test at once.
        if (status != 0)
            throw std::runtime_error("scripts/release failed");
        return out;
    }

    MinisignKey key() const { return *MinisignKey::from_file_base64(m_keys.public_key_base64()); }

    static fs::path index_file(fs::path const& out, std::string const& version)
    {
        // For 2.8.0 this is Tovrek-2.8.0-linux-x86_64.index.json; the signature and the compressed
        // form have the same name with ".minisig" or ".zst" added.
        return out / release_index_name("Tovrek", version, platform);
    }

    // Takes the same two inputs as an updater: the index's raw bytes and its signature file as
    // base64 text. The version picks the file, while what it must prove to be comes from the
    // expectation, so the two can be made to disagree.
    std::expected<ReleaseIndex, std::string> verify(fs::path const& out, std::string const& version,
        IndexExpectation const& expected) const
    {
        auto index = index_file(out, version);
        return verify_release_index(key(), bytes_of(index),
            fixtures::base64(fixtures::read_text(index.string() + ".minisig")), expected);
    }

    // The key pair is created inside this folder, so the folder has to be declared first.
    fixtures::ScratchDir m_scratch { "tovrek-release-index" };
    fixtures::MinisignKeyPair m_keys { m_scratch.path(), "update" };
};

}

// The index vouches for the bundle as packed: every entry is in the archive's tree with that mode, content or link
// target; each file's object unpacks to its content; the manifest offers index and objects; and a second release
// of the same tree gives the same index and objects.
TEST_F(ReleaseIndexTest, TheToolingIndexesEveryEntryAndWritesEachFileOnceAsAnObject)
{
    auto tree = m_scratch / "tree";
    make_tree(tree, "console.log('2.8.0')\n");
    auto out = release(tree, "2.8.0", "out");
    auto index = verify(out, "2.8.0", { "Tovrek", fixtures::bundle_identifier, "2.8.0", platform, index_file(out, "2.8.0").filename() });
    ASSERT_TRUE(index) << index.error();

    // The archive is unpacked by tar itself, so the index is compared with what really lies in the
    // archive and not with the source tree.
    auto unpacked = m_scratch / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_EQ(fixtures::run_command({ "tar", "-C", unpacked.string(), "-xzf", (out / "Tovrek-2.8.0-linux-x86_64.tar.gz").string() }), 0);
    std::set<std::string> packed;
    // The iterator does not follow links to folders, and the paths are made relative to the
    // bundle's top, which gives the form the index uses, such as "bin/tovrek".
    for (auto const& entry : fs::recursive_directory_iterator(unpacked / "Tovrek"))
        packed.insert(entry.path().lexically_relative(unpacked / "Tovrek").generic_string());
    std::set<std::string> indexed;
    for (auto const& entry : index->entries) {
        SCOPED_TRACE(entry.path);
        indexed.insert(entry.path);
        auto path = unpacked / "Tovrek" / entry.path;
        struct stat info {};
        // lstat looks at a link itself; stat would report the file it points to.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        if (entry.kind == IndexEntry::Kind::Link) {
            EXPECT_EQ(fs::read_symlink(path).string(), entry.target);
            continue;
        }
        // The mask drops the file type: a program's st_mode of 0100755 becomes 0755, the form an
        // index entry holds.
        EXPECT_EQ(info.st_mode & 07777, entry.mode);
        if (entry.kind == IndexEntry::Kind::File) {
            EXPECT_EQ(file_sha256(path), entry.sha256);
            EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), entry.size);
            // An object is named by the digest of the unpacked content, while object_size is the
            // size of the compressed file. The restored file is reused for each entry, which is
            // why zstd gets -f to overwrite it.
            auto object = m_scratch / "objects" / entry.sha256;
            auto restored = m_scratch / "restored";
            ASSERT_EQ(fixtures::run_command({ "zstd", "-d", "-q", "-f", object.string(), "-o", restored.string() }), 0);
            EXPECT_EQ(file_sha256(restored), entry.sha256);
            EXPECT_EQ(entry.object_size, fs::file_size(object));
        }
    }
    // Equal sets rule out both a packed path the index leaves out and an indexed path that was
    // never packed; the loop above could notice only the second.
    EXPECT_EQ(indexed, packed);
    // The description as an updater makes it from the index is the one packed, byte for byte: non-ASCII names too.
    EXPECT_EQ(description_from_index(*index), fixtures::read_text(unpacked / "Tovrek/lib/tovrek/bundle.json"));

    auto manifest = parse_manifest(json::parse(fixtures::read_text(out / "manifest.json")), "linux", "x86_64", "app");
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(manifest->index);
    EXPECT_EQ(manifest->index->url, "http://127.0.0.1:1/releases/2.8.0/Tovrek-2.8.0-linux-x86_64.index.json");
    EXPECT_EQ(manifest->index->objects, "http://127.0.0.1:1/releases/objects");
    EXPECT_EQ(manifest->index->signature, fixtures::base64(fixtures::read_text(index_file(out, "2.8.0").string() + ".minisig")));

    auto compressed = decompress_index(fixtures::read_text(index_file(out, "2.8.0").string() + ".zst"), 1 << 20);
    ASSERT_TRUE(compressed) << compressed.error();
    EXPECT_EQ(*compressed, fixtures::read_text(index_file(out, "2.8.0")));

    // The second release goes to another output folder but the same objects folder. Equal index
    // text shows that neither the time nor the output folder gets into it, and an unchanged count
    // shows that equal content got the names already there.
    auto objects_before = std::distance(fs::directory_iterator(m_scratch / "objects"), fs::directory_iterator());
    auto again = release(tree, "2.8.0", "again");
    EXPECT_EQ(fixtures::read_text(index_file(again, "2.8.0")), fixtures::read_text(index_file(out, "2.8.0")));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_scratch / "objects"), fs::directory_iterator()), objects_before);
}

// An index is believed only as the index of the release on offer: signed by the key over these very bytes, signed
// as this version and platform's index, and describing this identifier, version and platform.
TEST_F(ReleaseIndexTest, AnIndexIsNeverTakenForAnotherReleases)
{
    auto tree = m_scratch / "tree";
    make_tree(tree, "console.log('2.8.0')\n");
    auto out = release(tree, "2.8.0", "out");
    std::string const name = "Tovrek-2.8.0-linux-x86_64.index.json";
    // Accepted first as it stands, so that a refusal below is due to what the case changes and not
    // to a fault in the set-up.
    IndexExpectation const offered { "Tovrek", fixtures::bundle_identifier, "2.8.0", platform, name };
    ASSERT_TRUE(verify(out, "2.8.0", offered));

    auto index = index_file(out, "2.8.0");
    auto signature = fixtures::base64(fixtures::read_text(index.string() + ".minisig"));
    auto archive_signature = fixtures::base64(fixtures::read_text(out / "Tovrek-2.8.0-linux-x86_64.tar.gz.minisig"));
    auto changed = bytes_of(index);
    changed[changed.size() / 2] ^= 1;
    // The same bytes, signed by the key, but as another release's index or as no index at all.
    auto signed_as = [&](std::string const& comment) { return fixtures::base64(m_keys.sign(index, comment)); };
    fixtures::MinisignKeyPair stranger(m_scratch.path(), "stranger");

    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string signature;
        IndexExpectation expected;
    };
    // The first four cases keep the signed index and change what is expected of it; the others
    // keep the expectation and change the bytes or the signature. The product's identifier is not
    // part of the comments signed here, so that case rests on the identifier inside the index.
    std::vector<Case> const cases {
        { "another version is on offer", bytes_of(index), signature, { "Tovrek", fixtures::bundle_identifier, "2.9.0", platform, name } },
        { "another platform is ours", bytes_of(index), signature, { "Tovrek", fixtures::bundle_identifier, "2.8.0", "linux-aarch64", name } },
        { "another product's", bytes_of(index), signature, { "Tovrek", "app.other.desktop", "2.8.0", platform, name } },
        { "fetched as the archive", bytes_of(index), signature,
            { "Tovrek", fixtures::bundle_identifier, "2.8.0", platform, "Tovrek-2.8.0-linux-x86_64.tar.gz" } },
        { "a byte changed", changed, signature, offered },
        { "the archive's signature", bytes_of(index), archive_signature, offered },
        { "signed as the archive", bytes_of(index), signed_as("Tovrek 2.8.0 linux-x86_64 Tovrek-2.8.0-linux-x86_64.tar.gz"), offered },
        { "signed without a name", bytes_of(index), signed_as("Tovrek 2.8.0 linux-x86_64"), offered },
        { "signed by another key", bytes_of(index),
            fixtures::base64(stranger.sign(index, "Tovrek 2.8.0 linux-x86_64 Tovrek-2.8.0-linux-x86_64.index.json")), offered },
    };
    for (auto const& test : cases) {
        auto verified = verify_release_index(key(), test.bytes, test.signature, test.expected);
        EXPECT_FALSE(verified) << test.name;
    }

    // Signed correctly for 2.9.0, but its content describes 2.8.0.
    fs::copy_file(index, m_scratch / "relabelled.json");
    // Key, bytes and signed comment all agree with an offer of 2.9.0, so the check of the index's
    // own version is the last one left. The error text is compared to prove that this check
    // refused it.
    auto relabelled = fixtures::base64(m_keys.sign(m_scratch / "relabelled.json", "Tovrek 2.9.0 linux-x86_64 Tovrek-2.9.0-linux-x86_64.index.json"));
    auto verified = verify_release_index(key(), bytes_of(index), relabelled,
        { "Tovrek", fixtures::bundle_identifier, "2.9.0", platform, "Tovrek-2.9.0-linux-x86_64.index.json" });
    ASSERT_FALSE(verified);
    EXPECT_NE(verified.error().find("not the offered release"), std::string::npos) << verified.error();
}

// Entries that would put something outside the bundle, or give the tree two shapes, refuse the whole index.
TEST(ReleaseIndex, RefusesEntriesThatLeaveTheBundleOrDisagree)
{
    // Wraps the entries in an otherwise complete index, so that a refusal can only come from the
    // entries.
    auto document = [](json entries) {
        return json { { "identifier", "app.tovrek.desktop" }, { "version", "2.8.0" }, { "platform", "linux-x86_64" },
            { "entries", std::move(entries) } }
            .dump();
    };
    std::string const digest(64, 'a');
    json const folder = { { "path", "bin" }, { "type", "folder" }, { "mode", 0755 } };
    // A valid file entry for the path. The accepted document below also shows the order required:
    // a folder before what it holds, and "bin/a" before "top".
    auto file = [&](std::string path) { return json { { "path", path }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", digest } }; };
    ASSERT_TRUE(parse_release_index(document({ folder, file("bin/a"), file("top") })));
    auto with_delta = file("bin/a");
    // json::array keeps the outer braces a list; nlohmann's json reads braces of name and value
    // pairs as an object.
    with_delta["deltas"] = json::array({ { { "from", std::string(64, 'b') }, { "size", 9 } } });
    auto parsed = parse_release_index(document({ folder, with_delta }));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->entries[1].deltas.size(), 1u);
    EXPECT_EQ(parsed->entries[1].deltas[0].source_sha256, std::string(64, 'b'));
    EXPECT_EQ(parsed->entries[1].deltas[0].size, 9u);

    struct Case {
        std::string name;
        json entries;
    };
    // Each list departs from the accepted one in one respect. The mode 0170755 has bits above
    // 07777, where the file type lies. Digests must be 64 small hex digits; they also name the
    // object files, so one content must not have two spellings.
    std::vector<Case> const cases {
        { "a path that climbs", { folder, file("bin/../../a") } },
        { "an absolute path", { folder, file("/bin/a") } },
        { "an empty part", { folder, file("bin//a") } },
        { "a dot part", { folder, file("bin/./a") } },
        { "a file in no listed folder", { file("lib/a") } },
        { "a file that is its own folder", { file("bin"), file("bin/a") } },
        { "the same path twice", { folder, file("bin/a"), file("bin/a") } },
        { "out of order", { folder, file("top"), file("bin/a") } },
        { "a digest in capitals", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", std::string(64, 'A') } } } },
        { "a short digest", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", "abc" } } } },
        { "no size", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "sha256", digest } } } },
        { "a negative size", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", -1 }, { "sha256", digest } } } },
        { "a mode beyond the permission bits", { json { { "path", "bin" }, { "type", "folder" }, { "mode", 0170755 } } } },
        { "a link without a target", { json { { "path", "l" }, { "type", "link" }, { "mode", 0777 } } } },
        { "a device", { json { { "path", "d" }, { "type", "device" }, { "mode", 0644 } } } },
        { "deltas that are not a list", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", digest }, { "deltas", json::object() } } } },
        { "a delta from the file's own content", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", digest }, { "deltas", json::array({ { { "from", digest }, { "size", 9 } } }) } } } },
        { "a delta without its size", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", digest }, { "deltas", json::array({ { { "from", std::string(64, 'b') } } }) } } } },
        { "a delta from a short digest", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", digest }, { "deltas", json::array({ { { "from", "bb" }, { "size", 9 } } }) } } } },
        { "an object size that is not a size", { folder, json { { "path", "bin/a" }, { "type", "file" }, { "mode", 0644 }, { "size", 3 }, { "sha256", digest }, { "object_size", "12" } } } },
    };
    for (auto const& test : cases)
        EXPECT_FALSE(parse_release_index(document(test.entries))) << test.name;
    // Both texts are valid JSON: the first is not an object, the second is one without entries.
    EXPECT_FALSE(parse_release_index("[]"));
    EXPECT_FALSE(parse_release_index(R"({"identifier":"a","version":"1.0.0","platform":"p"})"));
}

// A release that changes only the engine's script: everything else is copied from the running bundle, and only that
// file is fetched. The running bundle is judged by its files as they are: one changed on disk is fetched too, even
// though its own description still names the released content.
TEST_F(ReleaseIndexTest, OnlyWhatTheRunningBundleDoesNotHoldIsFetched)
{
    auto running = m_scratch / "running";
    make_tree(running, "console.log('2.8.0')\n");
    // Comes after make_tree because it describes the files as they are then. The later change to
    // the page is made without describing again, so the description goes on naming the old
    // content.
    fixtures::describe_bundle(running, "2.8.0");
    auto next = m_scratch / "next";
    make_tree(next, "console.log('2.9.0')\n");
    auto out = release(next, "2.9.0", "out");
    auto index = verify(out, "2.9.0", { "Tovrek", fixtures::bundle_identifier, "2.9.0", platform, index_file(out, "2.9.0").filename() });
    ASSERT_TRUE(index) << index.error();

    // The plan's fetches are pointers to entries; a set of their paths can be compared without
    // regard to their order.
    auto fetched = [](IndexPlan const& plan) {
        std::set<std::string> paths;
        for (auto const* entry : plan.fetches)
            paths.insert(entry->path);
        return paths;
    };
    auto plan = plan_from_index(*index, running);
    EXPECT_EQ(fetched(plan), (std::set<std::string> { "lib/tovrek/bundle.json", "lib/tovrek/resources/app/server.js" }));
    EXPECT_EQ(plan.copies.size(), 4u) << "the shell, the runtime, the page and the file of an escaped name";
    // What is to fetch is counted in unpacked sizes (size, not object_size) when no delta is
    // planned. The total also counts the files that are copied, so it is larger.
    std::uint64_t fetch_bytes = 0;
    for (auto const& entry : index->entries)
        if (entry.path == "lib/tovrek/bundle.json" || entry.path == "lib/tovrek/resources/app/server.js")
            fetch_bytes += entry.size;
    EXPECT_EQ(plan.fetch_bytes, fetch_bytes);
    EXPECT_GT(plan.total_bytes, plan.fetch_bytes);

    fixtures::write_tree_file(running / "lib/tovrek/resources/app/static/page.html", "<!doctype html>changed here");
    EXPECT_EQ(fetched(plan_from_index(*index, running)), (std::set<std::string> { "lib/tovrek/bundle.json",
        "lib/tovrek/resources/app/server.js", "lib/tovrek/resources/app/static/page.html" }));
}

// A manifest's index is an addition: one that is not three texts leaves the archive offered as it was.
TEST(ReleaseIndexOffer, AMalformedIndexLeavesTheArchiveAlone)
{
    // The archive's address and signature stay valid in every manifest made here, so that only the
    // index varies.
    auto manifest_with = [](json index) {
        return json { { "version", "2.8.0" }, { "platforms", { { "linux-x86_64",
            { { "url", "http://h/a.tar.gz" }, { "signature", "c2ln" }, { "index", std::move(index) } } } } } };
    };
    auto good = parse_manifest(manifest_with({ { "url", "http://h/i.json" }, { "signature", "c2ln" }, { "objects", "http://h/o" } }),
        "linux", "x86_64", "app");
    ASSERT_TRUE(good && good->index);
    EXPECT_EQ(good->index->url, "http://h/i.json");
    // In turn: a text in place of an object, no address for the objects, an empty address, and a
    // signature that is a number. Each must leave the manifest readable, with its index absent.
    for (auto const& index : { json("http://h/i.json"), json { { "url", "http://h/i.json" }, { "signature", "c2ln" } },
             json { { "url", "" }, { "signature", "c2ln" }, { "objects", "http://h/o" } },
             json { { "url", "http://h/i.json" }, { "signature", 5 }, { "objects", "http://h/o" } } }) {
        auto manifest = parse_manifest(manifest_with(index), "linux", "x86_64", "app");
        ASSERT_TRUE(manifest) << index.dump();
        EXPECT_FALSE(manifest->index) << index.dump();
        EXPECT_EQ(manifest->url, "http://h/a.tar.gz");
    }
}

// zstd frames of the bytes; with a window log, one that asks for that window (its size not given) whatever its size.
std::string zstd_frame(std::string const& bytes, int window_log = 0)
{
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> encoder(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    // Without a window log the whole input is compressed in one call. ZSTD_compressBound gives the
    // largest size the result can have, so the buffer is sure to suffice and is then cut to what
    // was written.
    if (!window_log) {
        std::string frame(ZSTD_compressBound(bytes.size()), '\0');
        frame.resize(ZSTD_compress2(encoder.get(), frame.data(), frame.size(), bytes.data(), bytes.size()));
        return frame;
    }
    {
        // The content size is left out of the header as well: a frame that states it can be laid
        // out as a single segment, whose window is just the content's size, and the large window
        // would not show.
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, window_log);
        ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_contentSizeFlag, 0);
    }
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    ZSTD_inBuffer in { bytes.data(), bytes.size(), 0 };
    ZSTD_outBuffer out { frame.data(), frame.size(), 0 };
    // Ending the frame in the first call would tell the encoder the full size, and it would shrink
    // the window to fit. The loop then flushes until the encoder reports 0 bytes left.
    ZSTD_compressStream2(encoder.get(), &out, &in, ZSTD_e_continue); // the size stays unknown to the encoder
    while (ZSTD_compressStream2(encoder.get(), &out, &in, ZSTD_e_end) > 0) { }
    frame.resize(out.pos);
    return frame;
}

// The compressed form of an index is taken only whole and within the largest index: anything else is refused, and
// the updater then fetches the index itself.
TEST(CompressedIndex, RefusesWhatIsNotAWholeIndexWithinItsLimit)
{
    std::string const text(100'000, 'x');
    auto const whole = zstd_frame(text);
    // The limit is inclusive: 100,000 bytes pass with a limit of 100,000, and the first case below
    // refuses them at 99,999.
    auto const taken = decompress_index(whole, text.size());
    ASSERT_TRUE(taken && *taken == text);
    // The limit applies to all frames together: 100,000 bytes and 1 more need 100,001.
    auto const two = decompress_index(whole + zstd_frame("y"), text.size() + 1);
    ASSERT_TRUE(two && *two == text + "y") << "two frames are one index";
    auto const large_window = zstd_frame(text, 27);
    ZSTD_frameHeader header {};
    // Makes sure that the frame really asks for 2^27 bytes (128 MiB); otherwise the last case
    // would prove nothing.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, large_window.data(), large_window.size()), 0u);
    ASSERT_EQ(header.windowSize, 1u << 27);

    struct Case {
        char const* name;
        std::string bytes;
        std::size_t limit;
    };
    auto damaged = whole;
    damaged[damaged.size() / 2] ^= 0x55;
    // In the last case the text of 100,000 bytes would fit the limit of 1,048,576, so it is the
    // window the frame asks for that gets it refused, not the size of the content.
    Case const cases[] = {
        { "more than the largest index", whole, text.size() - 1 },
        { "cut short", whole.substr(0, whole.size() - 8), text.size() },
        { "damaged", damaged, text.size() },
        { "not zstd", text, text.size() },
        { "empty", "", text.size() },
        { "a window larger than the largest index", large_window, 1 << 20 },
    };
    for (auto const& test : cases)
        EXPECT_FALSE(decompress_index(test.bytes, test.limit)) << test.name;
}

// A release made beside an earlier one lists, for a changed file, a delta from the earlier content; a running bundle
// that holds that content plans the delta, and the file counts as the delta's size in what is to fetch (so that a
// large file changed a little does not send the update to the archive).
TEST_F(ReleaseIndexTest, AChangedFileIsPlannedFromItsDeltaWhenTheBundleHoldsTheSource)
{
    auto engine = [](int changed) {
        std::string text;
        for (int line = 0; line < 4000; ++line)
            text += "export const value" + std::to_string(line) + " = " + std::to_string(line == changed ? -1 : line * 7919 % 10007) + ";\n";
        return text;
    };
    auto running = m_scratch / "running";
    make_tree(running, engine(10));
    // Has to run before 2.9.0 is made, since that release lists deltas from content released
    // earlier. The returned folder is not needed.
    release(running, "2.8.0", "2.8.0");
    fixtures::describe_bundle(running, "2.8.0");
    auto next = m_scratch / "next";
    make_tree(next, engine(3000));
    auto out = release(next, "2.9.0", "2.9.0");
    auto index = verify(out, "2.9.0", { "Tovrek", fixtures::bundle_identifier, "2.9.0", platform, index_file(out, "2.9.0").filename() });
    ASSERT_TRUE(index) << index.error();

    auto const& script = *std::ranges::find(index->entries, "lib/tovrek/resources/app/server.js", &IndexEntry::path);
    ASSERT_EQ(script.deltas.size(), 1u);
    EXPECT_EQ(script.deltas[0].source_sha256, file_sha256(running / script.path));
    // Compared with the compressed object, not the unpacked file: that object is what would be
    // fetched without the delta.
    EXPECT_LT(script.deltas[0].size, *script.object_size);
    // A delta lies among the objects under a name made from both digests, its source's and its
    // result's.
    EXPECT_TRUE(fs::exists(m_scratch / "objects" / delta_object_name(script.deltas[0].source_sha256, script.sha256)));

    auto plan = plan_from_index(*index, running);
    // Planned deltas are found by the digest of the new content, and hold the index's offer and
    // the file in the running bundle to apply it to.
    ASSERT_TRUE(plan.deltas.contains(script.sha256));
    EXPECT_EQ(plan.deltas.at(script.sha256).offer->size, script.deltas[0].size);
    EXPECT_EQ(plan.deltas.at(script.sha256).source, running / script.path);
    // The other changed files (the description) are what they are in both plans.
    auto others = [&](IndexPlan const& planned) {
        std::uint64_t bytes = 0;
        for (auto const* entry : planned.fetches)
            if (entry->path != script.path)
                bytes += planned.deltas.contains(entry->sha256) ? planned.deltas.at(entry->sha256).offer->size : entry->size;
        return bytes;
    };
    EXPECT_EQ(plan.fetch_bytes, others(plan) + script.deltas[0].size);

    // Without the source, the same file is the object's to bring, at its full size.
    fixtures::write_tree_file(running / script.path, "// another engine\n");
    // The offer is still in the index, but no file with the source's digest is left in the running
    // bundle, so the plan must do without the delta.
    auto without = plan_from_index(*index, running);
    EXPECT_FALSE(without.deltas.contains(script.sha256));
    EXPECT_EQ(without.fetch_bytes, others(without) + script.size);
}
