#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <iostream>
#include <set>
#include <sys/sysmacros.h> // before TarWriter.h, which uses makedev

#include "AppRun.h"
#include "Command.h"
#include "EnginePage.h"
#include "MinisignTool.h"
#include "Release.h"
#include "ScratchDir.h"
#include "TarWriter.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::HttpTestServer;
using tovrek::testing::ScratchDir;

namespace {

// Offers the archive, signed with the build's test key, as the next version.
void offer_archive(HttpTestServer& server, fs::path const& folder, std::vector<std::uint8_t> const& archive)
{
    std::string const name = "Tovrek-" + next_version + "-linux-x86_64.tar.gz";
    auto file = folder / name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(archive.data()),
        static_cast<std::streamsize>(archive.size()));
    auto signature = folder / (name + ".minisig");
    ASSERT_EQ(tovrek::testing::run_command({ "minisign", "-S", "-s", (fs::path(TOVREK_E2E_KEY_DIR) / "update.key").string(),
                  "-m", file.string(), "-x", signature.string(), "-t",
                  "Tovrek " + next_version + " linux-x86_64 " + name }),
        0);
    nlohmann::json manifest = { { "version", next_version } };
    manifest["platforms"]["linux-x86_64"] = { { "url", "http://127.0.0.1:" + std::to_string(TOVREK_E2E_UPDATE_PORT)
                                                      + "/releases/" + name },
        { "signature", tovrek::testing::base64(tovrek::testing::read_text(signature)) } };
    HttpTestServer::Route check;
    check.body = manifest.dump();
    check.headers = { "Content-Type: application/json" };
    server.route(check_path(current_version), check);
    vouch(server, folder, check.body);
    HttpTestServer::Route release;
    release.body_file = file;
    server.route("/releases/" + name, release);
}

// The page asks for a check, then for the restart once the release is ready; while the restart runs it keeps
// asking the shell for something small and notes the longest wait for an answer. The shell answers page calls on
// its main thread, so that wait is the longest time the window could not act.
constexpr char const* restart_page = R"(<script>
    let asked = false;
    window.addEventListener("tovrek-update", async () => {
        const state = window.__tovrekUpdate;
        if (state.lastCheck === null) {
            window.__tovrek.invoke("tovrek_check_update");
            return;
        }
        if (!state.ready || asked)
            return;
        asked = true;
        let done = false, longest = 0, answered = 0;
        const started = performance.now();
        const restart = window.__tovrek.invoke("tovrek_restart_to_update");
        restart.finally(() => { done = true; }).catch(() => {});
        settle("restart", restart);
        while (!done) {
            const start = performance.now();
            // Answered (or refused: the engine page may lack the right) by the shell's main thread either way.
            await window.__tovrek.app.info().catch(() => {});
            longest = Math.max(longest, performance.now() - start);
            if (!done)
                answered++;
        }
        report("stall", { longest, answered, restart: performance.now() - started });
    });
</script>)";


struct RestartRun {
    std::optional<EnginePage::Report> restart;
    std::optional<EnginePage::Report> stall;
    std::set<std::string> beside; // what is left beside the bundle afterwards
    bool running = false;
};

// Runs the shell with the archive on offer until the page has its restart answer and the waits it measured.
RestartRun restart_with(std::vector<std::uint8_t> const& archive, std::string const& name)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    ScratchDir scratch("tovrek-e2e-unpack");
    HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    offer_archive(server, scratch.path(), archive);
    EnginePage page(bundle, restart_page);
    AppRun app(bundle, page.environment());

    RestartRun run;
    run.restart = page.wait_for_report("restart", std::nullopt, 180s);
    if (run.restart)
        run.stall = page.wait_for_report("stall", std::nullopt, 20s);
    if (run.stall) {
        auto longest = run.stall->value["longest"].get<double>();
        auto took = run.stall->value["restart"].get<double>();
        ::testing::Test::RecordProperty(name + "_longest_main_thread_wait_ms", std::to_string(longest));
        ::testing::Test::RecordProperty(name + "_restart_ms", std::to_string(took));
        std::cout << name << ": longest wait for the main thread " << longest << " ms while the restart ran "
                  << took << " ms (" << run.stall->value["answered"] << " answers)\n";
    }
    EXPECT_EQ(run.restart ? run.restart->value.dump().find(bundle.root().string()) : std::string::npos, std::string::npos)
        << "an absolute path reached the page";
    run.running = app.running();
    for (auto& entry : fs::directory_iterator(bundle.root()))
        run.beside.insert(entry.path().filename().string());
    return run;
}

// Nothing of the refused install is left; the verified download stays beside the bundle as the update still
// pending, which a second request tries again.
std::set<std::string> const untouched { ".Tovrek.release-" + next_version, "Tovrek", "data", "home", "page" };

}

// An archive of 300,000 empty files (a few MB packed, signed like a real release) reaches the restart: it is
// refused for its number of entries before anything is written, and the window answers the page all the while.
TEST(E2eUnpack, AnArchiveOfTooManyEntriesIsRefusedWhileTheWindowAnswers)
{
    tovrek::testing::TarWriter writer;
    writer.folder("Tovrek/");
    for (int i = 0; i < 300'000; ++i)
        writer.file("Tovrek/many/f" + std::to_string(i), "");
    auto run = restart_with(writer.finish(), "entries_300000");

    ASSERT_TRUE(run.restart) << "no restart answer";
    EXPECT_NE(run.restart->value.value("rejected", std::string()).find("the archive holds more than 100000 entries"),
        std::string::npos) << run.restart->value;
    ASSERT_TRUE(run.stall);
    // Answers came while the restart was still at work: it does not hold the main thread.
    EXPECT_GE(run.stall->value["answered"].get<int>(), 1) << run.stall->value;
    EXPECT_TRUE(run.running);
    EXPECT_EQ(run.beside, untouched);
}

// 90,000 files within the limits and listed in the release's description are all unpacked and checked, and the
// release is then refused for a shell that names another version: a long install that the window sits through
// answering, with nothing of the install left behind.
TEST(E2eUnpack, ALargeReleaseIsUnpackedWhileTheWindowAnswers)
{
    tovrek::testing::TarWriter writer;
    writer.folder("Tovrek/").file("Tovrek/bin/tovrek", "#!/bin/sh\necho 'Tovrek 0.0.1'\n", 0755);
    nlohmann::json files = { "bin", "bin/tovrek", "lib", "lib/tovrek", "lib/tovrek/bundle.json", "many" };
    for (int i = 0; i < 90'000; ++i) {
        writer.file("Tovrek/many/f" + std::to_string(i), "");
        files.push_back("many/f" + std::to_string(i));
    }
    nlohmann::json description = { { "identifier", "app.tovrek.desktop" }, { "version", next_version },
        { "platform", "linux-x86_64" }, { "files", files } };
    writer.file("Tovrek/lib/tovrek/bundle.json", description.dump());
    auto run = restart_with(writer.finish(), "entries_90000");

    ASSERT_TRUE(run.restart) << "no restart answer";
    EXPECT_NE(run.restart->value.value("rejected", std::string()).find("says it is \"Tovrek 0.0.1\""),
        std::string::npos) << run.restart->value;
    ASSERT_TRUE(run.stall);
    EXPECT_GE(run.stall->value["answered"].get<int>(), 1) << run.stall->value;
    EXPECT_TRUE(run.running);
    EXPECT_EQ(run.beside, untouched);
}
