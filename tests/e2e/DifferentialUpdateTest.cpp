#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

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
    std::set<std::string> const changed { "bin/tovrek", "lib/tovrek/bundle.json", "lib/tovrek/resources/app/server.js" };
    std::set<std::string> expected_objects;
    std::uint64_t expected_bytes = fs::file_size(release.index);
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
        index_requests += request.target == release.index_path;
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
