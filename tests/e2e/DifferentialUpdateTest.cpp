#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

#include <sodium.h>

#include "AppRun.h"
#include "Command.h"
#include "EnginePage.h"
#include "Release.h"
#include "ScratchDir.h"
#include "UpdateStory.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::HttpTestServer;
using tovrek::testing::ScratchDir;

namespace {

// The page asks for a check once, and for the restart as soon as an update is ready.
constexpr char const* update_page = R"(<script>
    window.addEventListener("tovrek-update", () => {
        const state = window.__tovrekUpdate;
        report("update", JSON.stringify(state));
        if (state.lastCheck === null)
            window.__tovrek.invoke("tovrek_check_update");
        else if (state.ready)
            settle("restart", window.__tovrek.invoke("tovrek_restart_to_update"));
    });
</script>)";

// The shell as a release packs it (without debug sections).
std::string packed_shell(fs::path const& scratch, char const* program)
{
    auto shell = scratch / "shell";
    if (tovrek::testing::run_command({ "strip", "--strip-debug", "-o", shell.string(), program }) != 0)
        throw std::runtime_error("strip failed");
    auto bytes = read_bytes(shell);
    fs::remove(shell);
    return bytes;
}

std::string sha256_of(fs::path const& file)
{
    auto bytes = read_bytes(file);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// The SHA-256 of each regular file under root, by its '/'-separated path there.
std::map<std::string, std::string> contents_by_path(fs::path const& root)
{
    std::map<std::string, std::string> contents;
    for (auto const& file : fs::recursive_directory_iterator(root))
        if (file.is_regular_file() && !file.is_symlink())
            contents[file.path().lexically_relative(root).generic_string()] = sha256_of(file.path());
    return contents;
}

// The raw bytes of the ELF note the linker names the build by: a hash of the rest, so it differs with any byte.
std::string build_id(std::string const& elf)
{
    auto const offset = std::size_t(0x28); // e_shoff in a 64-bit ELF header
    auto read = [&](std::size_t at, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;)
            value = value << 8 | static_cast<unsigned char>(elf.at(at + i));
        return static_cast<std::size_t>(value);
    };
    auto const sections = read(offset, 8), entry_size = read(0x3a, 2), count = read(0x3c, 2);
    for (std::size_t i = 0; i < count; ++i) {
        auto const header = sections + i * entry_size;
        auto const type = read(header + 4, 4), at = read(header + 0x18, 8), size = read(header + 0x20, 8);
        // A note whose name is "GNU" and whose type is 3 (NT_GNU_BUILD_ID): the descriptor follows the 16-byte head.
        if (type == 7 && size > 16 && read(at + 8, 4) == 3 && elf.compare(at + 12, 4, std::string("GNU\0", 4)) == 0)
            return elf.substr(at + 16, read(at + 4, 4));
    }
    return {};
}

}

// A version change alone leaves the shell's layout as it was: the two variants that differ only in their version
// differ only inside the configuration's version member (of fixed width) and in the build's identifying hash.
TEST(E2eUpdate, TheVersionChangesOnlyItsOwnFieldOfTheShell)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer describes each global with its source file's path, and the two variants' configurations are
    // generated at paths of other lengths: what follows those names moves. Shipped builds carry no such names.
    GTEST_SKIP() << "an address-sanitizer build names each variant's own source paths among its data";
#endif
    ScratchDir scratch("tovrek-e2e-shell-bytes");
    auto const current = packed_shell(scratch.path(), TOVREK_E2E_APP);
    auto const next = packed_shell(scratch.path(), TOVREK_E2E_NEXT_APP);
    ASSERT_EQ(current.size(), next.size());

    auto const member = [](std::string const& version) { return "\"version\": \"" + version + "\""; };
    auto const field = current.find(member(TOVREK_E2E_VERSION));
    ASSERT_NE(field, std::string::npos);
    EXPECT_EQ(next.find(member(TOVREK_E2E_NEXT_VERSION)), field);
    auto const field_end = field + member("").size() + 32; // the version and the blanks that pad it
    auto const id = build_id(current), next_id = build_id(next);
    ASSERT_EQ(id.size(), 20u);
    auto const id_at = current.find(id);
    ASSERT_EQ(next.find(next_id), id_at);

    std::size_t differing = 0;
    for (std::size_t at = 0; at < current.size(); ++at) {
        if (current[at] == next[at])
            continue;
        ++differing;
        bool const in_version = at >= field && at < field_end;
        bool const in_id = at >= id_at && at < id_at + id.size();
        EXPECT_TRUE(in_version || in_id) << "byte " << at << " differs outside the version and the build's hash";
    }
    EXPECT_GT(differing, 0u);
}

// An installed release (its runtime launcher and its engine's assets as a release carries them) is offered the next
// one, whose engine's server.js changed. Only the files that differ are fetched, as objects named in the signed
// index: server.js, the shell (the version is built into it) and the bundle's description (it names the version).
// The rest is copied from the running bundle; the archive is never asked for, and the new version runs.
TEST(E2eUpdate, AnIndexedReleaseFetchesOnlyTheFilesThatChanged)
{
    ScratchDir scratch("tovrek-e2e-release");
    // Unchanged content as large as the shell, which changes with every release: the changed files stay well under
    // the share of a release above which the archive is fetched instead, however large a build (a sanitizer's) the
    // shell is.
    auto assets = scratch.path() / "assets.bin";
    write_noise(assets, std::max<std::uintmax_t>(8 << 20, packed_shell_size(scratch.path(), TOVREK_E2E_NEXT_APP)));
    TestBundle bundle(fixture_engine());
    install_as_released(bundle, assets);
    describe(bundle);

    auto installed_sha = contents_by_path(bundle.bundle());

    auto engine = scratch.path() / "server.js";
    std::ofstream(engine) << read_bytes(fixture_engine()) << "\n// the next release's engine\n";
    auto release = Release::make(scratch.path(), engine, assets);
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    serve_index(server, release);
    EnginePage page(bundle, update_page);
    AppRun app(bundle, page.environment());

    std::optional<EnginePage::Report> current;
    ASSERT_TRUE(eventually([&] {
        for (auto& report : page.reports())
            if (report.key == "update" && report.value.get<std::string>().find("\"outcome\":\"current\"") != std::string::npos) {
                current = report;
                return true;
            }
        return false;
    }, 120s)) << "the new version's engine page did not report\n" << story(page, app);
    EXPECT_TRUE(same_bytes(bundle.executable(), release.binary));
    EXPECT_EQ(read_bytes(bundle.resources() / "app/server.js"), read_bytes(engine));
    EXPECT_TRUE(same_bytes(bundle.resources() / "app/static/assets.bin", assets));
    EXPECT_TRUE(eventually([&] { return names_beside(bundle) == std::set<std::string> { "Tovrek", "data", "home", "page" }; }))
        << testing::PrintToString(names_beside(bundle));

    auto objects = objects_by_path(release.index);
    // The description changed too, but is written from the index, which says the same.
    std::set<std::string> const changed { "bin/tovrek", "lib/tovrek/resources/app/server.js" };
    std::set<std::string> expected_objects;
    std::uint64_t expected_bytes = fs::file_size(release.index.string() + ".zst");
    for (auto const& path : changed) {
        expected_objects.insert("/objects/" + objects.at(path));
        expected_bytes += fs::file_size(release.objects / objects.at(path));
    }
    std::set<std::string> fetched_objects;
    int index_requests = 0;
    int manifests = 0;
    int statements = 0;
    for (auto const& request : server.requests()) {
        EXPECT_NE(request.target, release.archive_path) << "the archive was downloaded";
        if (request.target.starts_with("/objects/")) {
            EXPECT_TRUE(fetched_objects.insert(request.target).second) << request.target << " was asked for twice";
        }
        index_requests += request.target == release.index_path + ".zst";
        EXPECT_NE(request.target, release.index_path) << "the index was fetched uncompressed";
        manifests += request.target.starts_with(check_path(current_version));
        statements += request.target == statement_path();
    }
    EXPECT_EQ(fetched_objects, expected_objects);
    EXPECT_EQ(index_requests, 1);
    // Every byte the server sent was a statement, a manifest, the index or one of those objects.
    EXPECT_EQ(server.body_bytes_sent(),
        expected_bytes + manifests * release.manifest.size() + statements * fs::file_size(release.statement));
    std::cout << "downloaded " << expected_bytes << " bytes (index and objects) of an archive of "
              << fs::file_size(release.archive) << " bytes\n";
    EXPECT_EQ(app.count_lines("update " + next_version + " downloaded and verified, waiting for a restart"), 1u);
    EXPECT_EQ(app.count_lines("the full archive"), 0u);
}

// The installed version was itself a release made by the tooling, beside the next one: the next release's index
// lists deltas from it, and the update fetches those instead of the changed files' objects (the compressed index
// first). Every byte the server sent is counted; the new version runs in its window.
TEST(E2eUpdate, AReleaseAfterTheInstalledOneComesAsDeltas)
{
    ScratchDir scratch("tovrek-e2e-deltas");
    auto assets = scratch.path() / "assets.bin";
    write_noise(assets, std::max<std::uintmax_t>(8 << 20, packed_shell_size(scratch.path(), TOVREK_E2E_NEXT_APP)));
    TestBundle bundle(fixture_engine());
    fs::remove(bundle.executable());
    ASSERT_EQ(tovrek::testing::run_command({ "strip", "--strip-debug", "-o", bundle.executable().string(), TOVREK_E2E_APP }), 0);
    install_as_released(bundle, assets);
    describe(bundle);
    // The installed version as the tooling released it, in the folder beside the next release's.
    ASSERT_EQ(tovrek::testing::run_command({ (fs::path(TOVREK_SOURCE_DIR) / "scripts/release").string(), current_version,
                  "--key", (fs::path(TOVREK_E2E_KEY_DIR) / "update.key").string(), "--bundle", bundle.bundle().string(),
                  "--out", (scratch.path() / current_version).string(), "--build-dir", (scratch.path() / "work").string(),
                  "--url-base", "http://127.0.0.1:1/releases", "--objects-level", "1" }),
        0);

    auto installed_sha = contents_by_path(bundle.bundle());

    auto engine = scratch.path() / "server.js";
    std::ofstream(engine) << read_bytes(fixture_engine()) << "\n// the next release's engine\n";
    auto release = Release::make(scratch.path(), engine, assets);
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    serve_index(server, release);
    EnginePage page(bundle, update_page);
    AppRun app(bundle, page.environment());

    ASSERT_TRUE(eventually([&] {
        for (auto& report : page.reports())
            if (report.key == "update" && report.value.get<std::string>().find("\"outcome\":\"current\"") != std::string::npos)
                return true;
        return false;
    }, 120s)) << "the new version's engine page did not report\n" << story(page, app);
    EXPECT_TRUE(same_bytes(bundle.executable(), release.binary));
    EXPECT_EQ(read_bytes(bundle.resources() / "app/server.js"), read_bytes(engine));

    // What each changed file costs: its delta from the installed content when the index lists one, else its object.
    auto const document = nlohmann::json::parse(read_bytes(release.index));
    std::map<std::string, std::uint64_t> expected; // request target → its size
    std::uint64_t objects_alone = 0;
    std::set<std::string> by_delta;
    for (auto const& entry : document["entries"]) {
        if (entry["type"] != "file" || installed_sha[entry["path"].get<std::string>()] == entry["sha256"])
            continue;
        if (entry["path"] == "lib/tovrek/bundle.json") // written from the index, which says the same
            continue;
        auto const sha = entry["sha256"].get<std::string>();
        objects_alone += entry["object_size"].get<std::uint64_t>();
        std::string target = "/objects/" + sha;
        std::uint64_t size = entry["object_size"];
        for (auto const& delta : entry.value("deltas", nlohmann::json::array()))
            if (delta["from"] == installed_sha[entry["path"].get<std::string>()]) {
                target = "/objects/" + delta["from"].get<std::string>() + "-" + sha;
                size = delta["size"];
                by_delta.insert(entry["path"]);
            }
        expected[target] = size;
    }
    EXPECT_TRUE(by_delta.contains("bin/tovrek") && by_delta.contains("lib/tovrek/resources/app/server.js"))
        << testing::PrintToString(by_delta);
    std::set<std::string> asked;
    std::uint64_t expected_bytes = fs::file_size(release.index.string() + ".zst");
    for (auto const& [target, size] : expected)
        expected_bytes += size;
    int manifests = 0, statements = 0;
    for (auto const& request : server.requests()) {
        EXPECT_NE(request.target, release.archive_path) << "the archive was downloaded";
        if (request.target.starts_with("/objects/"))
            asked.insert(request.target);
        manifests += request.target.starts_with(check_path(current_version));
        statements += request.target == statement_path();
    }
    std::set<std::string> expected_targets;
    for (auto const& [target, size] : expected)
        expected_targets.insert(target);
    EXPECT_EQ(asked, expected_targets);
    EXPECT_EQ(server.body_bytes_sent(),
        expected_bytes + manifests * release.manifest.size() + statements * fs::file_size(release.statement));
    std::cout << "downloaded " << expected_bytes << " bytes (compressed index and deltas); the objects alone and the "
              << "index: " << objects_alone + fs::file_size(release.index) << " bytes; the archive: "
              << fs::file_size(release.archive) << " bytes\n";
    EXPECT_LT(expected_bytes, objects_alone);
    EXPECT_EQ(app.count_lines("was not used, fetching its object instead"), 0u);
    EXPECT_EQ(app.count_lines("the full archive"), 0u);
}
