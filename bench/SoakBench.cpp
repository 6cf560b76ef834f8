// Memory and descriptors of the shell over a long run, in its real window (it needs an X display; scripts/bench
// starts Xvfb when there is none): 1,000 reloads of the engine page, 200 update checks against an update server on
// loopback, and 100,000 lines of engine output. The PSS and open descriptors of the shell and of the web engine's page
// and network processes are read after a warm-up (a few of each) and again at the end. Goal, for each: at most 5 MiB
// of growth and no new descriptors.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "AppRun.h"
#include "HttpTestServer.h"
#include "support/HttpClient.h"

using namespace tovrek;
using namespace tovrek::e2e;
using tovrek::testing::HttpTestServer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int reloads = 1000;
constexpr int checks = 200;
constexpr int log_lines = 100000;
constexpr double growth_goal_mib = 5.0;

// The page works through the plan the bench writes into /static/plan.json, one round at a time: it reloads itself
// until it has loaded the planned number of times in all, then asks for the planned update checks one after the
// other (each one settles with a push of the update state), then reports the round done.
char const* const soak_page = R"(<!doctype html><meta charset=utf-8><title>soak</title>
<script>
const loads = Number(sessionStorage.loads || 0) + 1;
sessionStorage.loads = loads;
let round = Number(sessionStorage.round || 0);
const report = (value) => fetch('/report', { method: 'POST', body: JSON.stringify(value) });
const pushed = () => new Promise((resolve) => {
    const done = () => { clearTimeout(timer); removeEventListener('tovrek-update', done); resolve(); };
    const timer = setTimeout(done, 10000);
    addEventListener('tovrek-update', done);
});
async function plan() {
    try { return await (await fetch('/static/plan.json', { cache: 'no-store' })).json(); } catch (e) { return null; }
}
(async () => {
    for (;;) {
        const next = await plan();
        if (next && next.round > round) {
            if (loads < next.loads) { location.reload(); return; }
            for (let i = 0; i < next.checks; ++i) {
                const settled = pushed();
                await window.__tovrek.invoke('tovrek_check_update').catch(() => {});
                await settled;
            }
            sessionStorage.round = round = next.round;
            await report({ round, loads });
        }
        await new Promise((resolve) => setTimeout(resolve, 250));
    }
})();
</script>)";

[[noreturn]] void fail(std::string const& what)
{
    std::fprintf(stderr, "soak benchmark: %s\n", what.c_str());
    std::exit(1);
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(fs::path const& path, std::string const& text)
{
    auto part = path;
    part += ".part";
    std::ofstream(part, std::ios::binary) << text;
    fs::rename(part, path);
}

struct Sample {
    double pss_mib = 0;
    long descriptors = 0;
};

Sample sample(pid_t pid)
{
    Sample result;
    std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Pss:"))
            result.pss_mib = std::stol(line.substr(4)) / 1024.0;
    std::error_code ignored;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored); it != fs::directory_iterator(); ++it)
        ++result.descriptors;
    return result;
}

std::string comm_of(pid_t pid)
{
    auto name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// The shell and the web engine's processes it started (the page's and the network's), by name: a process the web
// engine replaced during the run is sampled as its successor. The engine is left out.
std::map<std::string, Sample> sample_shell(pid_t shell)
{
    std::map<std::string, Sample> samples { { "shell", sample(shell) } };
    std::error_code ignored;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(shell) + "/task", ignored)) {
        std::istringstream children(read_text(task.path() / "children"));
        for (pid_t child; children >> child;) {
            auto name = comm_of(child);
            if (name.starts_with("WebKit")) {
                auto& sum = samples[name];
                auto taken = sample(child);
                sum.pss_mib += taken.pss_mib;
                sum.descriptors += taken.descriptors;
            }
        }
    }
    return samples;
}

class Soak {
public:
    Soak()
        : m_bundle(fs::path(TOVREK_SOURCE_DIR) / "tests/fixtures/engine/server.js")
        , m_updates(TOVREK_E2E_UPDATE_PORT)
    {
        HttpTestServer::Route nothing_newer;
        nothing_newer.status = 204;
        nothing_newer.reason = "No Content";
        m_updates.route("/api/v1/updates/linux/universal/" TOVREK_VERSION, nothing_newer);
        fs::create_directories(folder() / "static");
        std::ofstream(folder() / "page.html") << soak_page;
        x11::hold_display();
        m_run.emplace(m_bundle, std::map<std::string, std::string> {
            { "FIXTURE_PAGE_FILE", (folder() / "page.html").string() },
            { "FIXTURE_STATIC_DIR", (folder() / "static").string() },
            { "FIXTURE_REPORT_LOG", reports().string() },
            { "FIXTURE_WRITE_RECORD", "1" },
        });
    }

    AppRun& run() { return *m_run; }

    // One round: the page loads until `loads` in all and asks for `checks` checks; then the engine writes the lines.
    void round(int number, int loads, int check_count, int lines)
    {
        write_text(folder() / "static/plan.json",
            nlohmann::json({ { "round", number }, { "loads", loads }, { "checks", check_count } }).dump());
        auto done = "\"round\":" + std::to_string(number) + ",";
        auto deadline = Clock::now() + std::chrono::minutes(20);
        while (read_text(reports()).find(done) == std::string::npos) {
            if (Clock::now() > deadline || !m_run->running())
                fail("round " + std::to_string(number) + " did not finish");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (lines > 0)
            write_lines(lines);
    }

    int update_requests() const { return static_cast<int>(m_updates.requests().size()); }

private:
    fs::path folder() const { return m_bundle.root() / "soak"; }
    fs::path reports() const { return folder() / "reports.log"; }

    void write_lines(int lines)
    {
        auto engine = nlohmann::json::parse(read_text(m_bundle.data() / "engine.json"), nullptr, false);
        if (!engine.is_object())
            fail("the engine wrote no record");
        auto before = m_run->count_lines("engine: soak line ");
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(engine.value("port", 0)) + "/output?lines=" + std::to_string(lines);
        request.timeout = std::chrono::seconds(60);
        request.direct = true;
        if (auto answer = http_get(request); !answer || answer->status != 204)
            fail("the engine did not write its lines");
        // Logged once the shell's pump has read them all.
        auto deadline = Clock::now() + std::chrono::minutes(5);
        while (m_run->count_lines("engine: soak line ") < before + static_cast<std::size_t>(lines)) {
            if (Clock::now() > deadline)
                fail("the engine's lines did not all reach the log");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    TestBundle m_bundle;
    HttpTestServer m_updates;
    std::optional<AppRun> m_run;
};

}

int main()
{
    adopt_orphans();
    Soak soak;
    auto started = Clock::now();
    // Warm-up: the caches and pools that a run fills once.
    soak.round(1, 20, 5, 1000);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a measurement point, not a wait for an event
    auto before = sample_shell(soak.run().pid());

    soak.round(2, 20 + reloads, checks, log_lines);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto after = sample_shell(soak.run().pid());
    double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;

    std::printf("soak: %d reloads of the engine page, %d update checks (%d requests reached the server), %d engine log "
                "lines; %.1f min in all\n", reloads, checks, soak.update_requests(), log_lines, minutes);
    bool met = true;
    for (auto const& [name, was] : before) {
        auto now = after.find(name);
        if (now == after.end()) {
            std::printf("  %-20s gone by the end\n", name.c_str());
            met = false;
            continue;
        }
        double growth = now->second.pss_mib - was.pss_mib;
        long opened = now->second.descriptors - was.descriptors;
        std::printf("  %-20s PSS %8.1f -> %8.1f MiB (%+.1f, goal at most %.0f)  descriptors %4ld -> %4ld (%+ld, goal 0)\n",
            name.c_str(), was.pss_mib, now->second.pss_mib, growth, growth_goal_mib, was.descriptors,
            now->second.descriptors, opened);
        met = met && growth <= growth_goal_mib && opened <= 0;
    }
    std::printf("  goal %s\n", met ? "met" : "missed");
    soak.run().signal(SIGTERM);
    soak.run().wait_exit(std::chrono::seconds(30));
    return 0;
}
