// Restart into an update, as a user sees it: from the click on "restart" in the engine page (the page's own clock
// at the moment it asks for the restart) until the new version's window is on the screen (a viewable window of the
// shell's process after the old one went), and until the new version's engine page runs its first script. Also
// when the old window went, and when the page learnt that the install began. The release is made once by the
// release tooling; every run installs it over a fresh bundle of the running version. Medians of a few runs.

#include "RestartBench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "AppRun.h"
#include "EnginePage.h"
#include "FillerFile.h"
#include "HttpTestServer.h"
#include "Release.h"
#include "ScratchDir.h"

namespace tovrek::e2e {

namespace {

namespace fs = std::filesystem;

constexpr int restart_runs = 5;
constexpr std::size_t release_assets_bytes = 150u << 20;

// Checks at once; once the update is ready and the bench has put /static/restart in place, notes the time and asks
// for the restart. Every page of the run notes when its first script ran and when it learnt of the install.
char const* const restart_page = R"(<script>
    report("page", Date.now());
    const gate = async () => {
        while (!(await fetch("/static/restart", { cache: "no-store" })).ok)
            await new Promise(resolve => setTimeout(resolve, 20));
    };
    let asked = false, told = false;
    window.addEventListener("tovrek-update", () => {
        const state = window.__tovrekUpdate;
        if (state.installing && !told) {
            told = true;
            report("installing", Date.now());
        }
        if (state.lastCheck === null && !asked) {
            asked = true;
            window.__tovrek.invoke("tovrek_check_update");
        } else if (state.ready && asked) {
            asked = false;
            report("ready", Date.now()).then(gate).then(() => {
                report("click", Date.now());
                window.__tovrek.invoke("tovrek_restart_to_update");
            });
        }
    });
</script>)";

std::int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

[[noreturn]] void fail(std::string const& what)
{
    std::fprintf(stderr, "restart benchmark: %s\n", what.c_str());
    std::exit(1);
}

struct RestartTimes {
    double installing = 0; // click until the page learnt the install began (-1: it never did)
    double old_gone = 0;   // click until the old window went
    double window = 0;     // click until the new window was on the screen
    double page = 0;       // click until the new version's engine page ran its first script
};

std::optional<std::int64_t> reported_ms(EnginePage const& page, std::string const& key, std::optional<int> pid = {})
{
    for (auto const& report : page.reports())
        if (report.key == key && (!pid || report.pid == *pid))
            return report.value.get<std::int64_t>();
    return std::nullopt;
}

RestartTimes restart_once(Release const& release)
{
    TestBundle bundle(fixture_engine());
    describe(bundle);
    testing::HttpTestServer server(TOVREK_E2E_UPDATE_PORT);
    serve(server, release);
    EnginePage page(bundle, restart_page);
    AppRun app(bundle, page.environment());
    auto ready = page.wait_for_report("ready", std::nullopt, 60s);
    if (!ready)
        fail("the update never became ready");
    int old_engine = ready->pid;
    if (!eventually([&] { return x11::windows_of(app.pid()) == 1; }, 10s))
        fail("the old window is not on the screen");

    page.add_file("restart", "");
    std::optional<std::int64_t> gone, shown;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!shown) {
        if (std::chrono::steady_clock::now() > deadline)
            fail("the new window never showed");
        auto windows = x11::windows_of(app.pid());
        if (!gone && windows == 0 && reported_ms(page, "click"))
            gone = wall_ms();
        else if (gone && windows >= 1)
            shown = wall_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::optional<std::int64_t> new_page;
    if (!eventually([&] {
            for (auto const& report : page.reports())
                if (report.key == "page" && report.pid != old_engine)
                    new_page = report.value.get<std::int64_t>();
            return new_page.has_value();
        }, 60s))
        fail("the new version's engine page never ran");
    auto click = *reported_ms(page, "click");
    auto installing = reported_ms(page, "installing", old_engine);
    return { installing ? static_cast<double>(*installing - click) : -1.0, static_cast<double>(*gone - click),
        static_cast<double>(*shown - click), static_cast<double>(*new_page - click) };
}

}

void measure_restart()
{
    testing::ScratchDir scratch("tovrek-bench-restart");
    // A release about the size of a real one (its runtime and models), which gzip cannot shrink.
    auto assets = scratch.path() / "assets.bin";
    tovrek::bench::write_filler_file(assets, release_assets_bytes, 7);
    auto release = Release::make(scratch.path(), fixture_engine(), assets);
    restart_once(release); // warm-up: the new build and the web engine read from disk once
    std::vector<double> installing, gone, window, page;
    for (int run = 0; run < restart_runs; ++run) {
        auto times = restart_once(release);
        installing.push_back(times.installing);
        gone.push_back(times.old_gone);
        window.push_back(times.window);
        page.push_back(times.page);
    }
    std::printf("restart into an update: from the click, median of %d runs\n", restart_runs);
    std::printf("  the page learns that the install began (-1: never)      %8.1f ms\n", median(installing));
    std::printf("  the old window goes                                      %8.1f ms\n", median(gone));
    std::printf("  the new version's window is shown                        %8.1f ms\n", median(window));
    std::printf("  the new version's engine page runs                       %8.1f ms\n", median(page));
}

}
