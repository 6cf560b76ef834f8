// The whole application in its real window (it needs an X display; scripts/bench starts Xvfb when there is none).
//
// Start-up: from the shell's exec until the engine page's load event, which the page reports to the fixture engine
// at once, against its floor: the slower of the same engine started alone until it first answers GET /api/version,
// and a bare web view (bare_web_view) from its exec until the same page, served by an engine already running, has
// loaded. Medians of several runs, taken in turns, after one warm-up run of each; all shell runs share one bundle
// and home, as the starts of an installed app do.
// Quit: from SIGTERM until the shell has exited (its engine stopped), against the engine alone's own exit on SIGTERM.
// Memory: summed PSS of the shell and its web engine processes (the engine left out) once the demo engine's own page
// is shown. Idle: CPU time and wake-ups (voluntary context switches) of the shell's threads over 30 s with that page
// left alone (it asks its engine for the job state twice a second, as it does for a user).
// Restart: see RestartBench.cpp.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppRun.h"
#include "FreePort.h"
#include "RestartBench.h"
#include "support/HttpClient.h"

extern char** environ;

using namespace tovrek;
using namespace tovrek::e2e;
using tovrek::testing::free_port;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

namespace {

constexpr int runs = 7;
constexpr auto page_at_rest = std::chrono::milliseconds(500);
constexpr auto settle = std::chrono::seconds(3);
constexpr auto idle_window = std::chrono::seconds(30);

// The threads this program starts in the shell (the main thread also runs the toolkit's loop).
std::set<std::string> const own_threads { "start-up", "engine-stdout", "engine-stderr", "update-cycle", "update-check",
    "quit-waiter", "stop-signals", "opener-reaper" };

char const* const engine_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Engine page</title></head>
<body><p>Idle engine page.</p>
<script>addEventListener('load', () => fetch('/report', { method: 'POST', body: 'loaded' }));</script>
</body></html>
)";

[[noreturn]] void fail(std::string const& what)
{
    std::fprintf(stderr, "window benchmark: %s\n", what.c_str());
    std::exit(1);
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Polls every millisecond; a file test costs the machine next to nothing.
template<typename Predicate>
bool poll(Predicate predicate, std::chrono::seconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Bench {
public:
    Bench()
        : m_bundle(fs::path(TOVREK_SOURCE_DIR) / "tests/fixtures/engine/server.js")
    {
        std::ofstream(m_bundle.root() / "page.html") << engine_page;
        x11::hold_display(); // once, before any timing
    }

    // Milliseconds from exec to the engine page's load event; the run is left going.
    std::pair<double, std::unique_ptr<AppRun>> start_shell()
    {
        fs::remove(reports());
        auto start = Clock::now();
        auto run = std::make_unique<AppRun>(m_bundle, environment());
        if (!poll([&] { return !read_text(reports()).empty(); }, std::chrono::seconds(60)))
            fail("the engine page never reported its load");
        double took = Milliseconds(Clock::now() - start).count();
        return { took, std::move(run) };
    }

    // Milliseconds from SIGTERM until the shell has exited.
    double stop_shell(AppRun& run)
    {
        auto start = Clock::now();
        run.signal(SIGTERM);
        // Its own poll is coarse; this one is not.
        if (!poll([&] { return !run.running(); }, std::chrono::seconds(30)))
            fail("the shell did not quit on SIGTERM");
        return Milliseconds(Clock::now() - start).count();
    }

    struct Engine {
        pid_t pid = -1;
        std::string port;
        double answered_ms = 0; // from exec until it first answered
    };

    // The engine started alone, as the shell starts it, once it answers GET /api/version.
    Engine start_engine_alone()
    {
        auto port = std::to_string(free_port());
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry)
            entries.emplace_back(*entry);
        entries.push_back("PORT=" + port);
        entries.push_back("FIXTURE_PAGE_FILE=" + (m_bundle.root() / "page.html").string());
        entries.push_back("FIXTURE_REPORT_LOG=" + reports().string()); // for the bare web view's page
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string runtime = (m_bundle.resources() / "node").string();
        std::string script = (m_bundle.resources() / "app/server.js").string();
        std::string memory_limit = "--max-old-space-size=4096"; // as the shell starts it
        char* argv[] = { runtime.data(), memory_limit.data(), script.data(), nullptr };

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        HttpRequest version;
        version.url = "http://127.0.0.1:" + port + "/api/version";
        version.timeout = std::chrono::seconds(2);
        version.direct = true;

        Engine engine;
        engine.port = port;
        auto start = Clock::now();
        if (posix_spawn(&engine.pid, runtime.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            fail("could not start the engine");
        posix_spawn_file_actions_destroy(&actions);
        bool answered = poll([&] {
            auto answer = http_get(version);
            return answer && answer->status == 200;
        }, std::chrono::seconds(30));
        engine.answered_ms = Milliseconds(Clock::now() - start).count();
        if (!answered) {
            stop_engine(engine);
            fail("the engine alone never answered");
        }
        return engine;
    }

    // Milliseconds from SIGTERM until the engine has exited.
    double stop_engine(Engine const& engine)
    {
        auto start = Clock::now();
        kill(engine.pid, SIGTERM);
        waitpid(engine.pid, nullptr, 0);
        return Milliseconds(Clock::now() - start).count();
    }

    // Milliseconds from the exec of a bare web view until the engine's page has loaded in it.
    double bare_web_view(Engine const& engine)
    {
        fs::remove(reports());
        std::string program = TOVREK_BARE_WEB_VIEW;
        std::string url = "http://127.0.0.1:" + engine.port + "/";
        char* argv[] = { program.data(), url.data(), nullptr };
        pid_t pid = -1;
        auto start = Clock::now();
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            fail("could not start the bare web view");
        bool loaded = poll([&] { return !read_text(reports()).empty(); }, std::chrono::seconds(60));
        double took = Milliseconds(Clock::now() - start).count();
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (!loaded)
            fail("the page never loaded in the bare web view");
        return took;
    }

private:
    fs::path reports() const { return m_bundle.root() / "reports.log"; }

    std::map<std::string, std::string> environment() const
    {
        return { { "FIXTURE_PAGE_FILE", (m_bundle.root() / "page.html").string() },
            { "FIXTURE_REPORT_LOG", reports().string() } };
    }

    TestBundle m_bundle;
};

struct ProcessMemory {
    pid_t pid;
    std::string name;
    long pss_kib;
};

std::string comm_of(fs::path const& folder)
{
    auto name = read_text(folder / "comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

std::vector<ProcessMemory> memory_of(std::vector<pid_t> const& pids)
{
    std::vector<ProcessMemory> found;
    for (pid_t pid : pids) {
        fs::path folder = "/proc/" + std::to_string(pid);
        std::istringstream rollup(read_text(folder / "smaps_rollup"));
        std::string line;
        while (std::getline(rollup, line))
            if (line.starts_with("Pss:")) {
                found.push_back({ pid, comm_of(folder), std::stol(line.substr(4)) });
                break;
            }
    }
    return found;
}

struct ThreadUse {
    std::string name;
    long cpu_ticks = 0;
    long voluntary = 0;
    long involuntary = 0;
};

long status_value(std::string const& status, std::string const& key)
{
    auto at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + key.size() + 1));
}

// User and system time from a process's or thread's stat file, in clock ticks.
long cpu_ticks(fs::path const& stat_file)
{
    auto stat = read_text(stat_file);
    auto close = stat.rfind(')'); // the name before it may hold spaces
    if (close == std::string::npos || close + 2 > stat.size())
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    return values.size() < 13 ? 0 : std::stol(values[11]) + std::stol(values[12]);
}

std::map<pid_t, ThreadUse> threads_of(pid_t pid)
{
    std::map<pid_t, ThreadUse> threads;
    std::error_code ignored;
    for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        ThreadUse use;
        use.name = comm_of(entry.path());
        use.cpu_ticks = cpu_ticks(entry.path() / "stat");
        auto status = read_text(entry.path() / "status");
        use.voluntary = status_value(status, "voluntary_ctxt_switches");
        use.involuntary = status_value(status, "nonvoluntary_ctxt_switches");
        threads[std::stoi(entry.path().filename().string())] = use;
    }
    return threads;
}

long process_cpu_ticks(pid_t pid) { return cpu_ticks("/proc/" + std::to_string(pid) + "/stat"); }

double ticks_to_ms(long ticks) { return 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

void measure_start_up(Bench& bench)
{
    // The first starts read the runtime, the web engine and the shell from disk; leave those out.
    auto warm = bench.start_engine_alone();
    bench.bare_web_view(warm);
    bench.stop_engine(warm);
    bench.stop_shell(*bench.start_shell().second);

    std::vector<double> alone, bare, shell, engine_exit, shell_exit;
    auto engine_side = [&] {
        auto engine = bench.start_engine_alone();
        alone.push_back(engine.answered_ms);
        bare.push_back(bench.bare_web_view(engine));
        engine_exit.push_back(bench.stop_engine(engine));
    };
    for (int run = 0; run < runs; ++run) {
        // In turns, so that neither side always runs on a machine just warmed by the other.
        if (run % 2)
            engine_side();
        auto [took, app] = bench.start_shell();
        shell.push_back(took);
        // Quit as a user would, with the page shown: the first frame after the load is still being drawn for
        // about 30 ms (in software, under Xvfb), and a quit asked meanwhile waits for it.
        std::this_thread::sleep_for(page_at_rest);
        shell_exit.push_back(bench.stop_shell(*app));
        if (!(run % 2))
            engine_side();
    }

    double floor = std::max(median(alone), median(bare));
    std::printf("start-up: the fixture engine, median of %d runs\n", runs);
    std::printf("  engine alone, exec until it first answers /api/version   %8.1f ms\n", median(alone));
    std::printf("  bare web view, exec until the engine page's load event   %8.1f ms\n", median(bare));
    std::printf("  shell, exec until the engine page's load event           %8.1f ms\n", median(shell));
    std::printf("  ratio to the floor (the slower of the two above it)      %8.2f   (goal at most 1.05)\n",
        median(shell) / floor);
    std::printf("quit: SIGTERM until exit, half a second after the page loaded, median of %d runs\n", runs);
    std::printf("  shell, its engine stopped with it                        %8.1f ms\n", median(shell_exit));
    std::printf("  engine alone                                             %8.1f ms\n", median(engine_exit));
}

// The demo engine, unchanged, with a hook preloaded into its runtime that records every request it serves: the page's
// first call to its engine tells that the page has loaded.
char const* const request_log_hook = R"(
const fs = require('fs');
const http = require('http');
const create = http.createServer;
http.createServer = (...args) => create(...args).prependListener('request', (request) =>
    fs.appendFileSync(process.env.BENCH_REQUEST_LOG, request.method + ' ' + request.url + '\n'));
)";

std::unique_ptr<AppRun> start_demo(TestBundle const& demo)
{
    auto hook = demo.root() / "request-log.js";
    auto requests = demo.root() / "requests.log";
    std::ofstream(hook) << request_log_hook;
    fs::remove(requests);
    auto app = std::make_unique<AppRun>(demo, std::map<std::string, std::string> {
        { "NODE_OPTIONS", "--require " + hook.string() }, { "BENCH_REQUEST_LOG", requests.string() } });
    bool loaded = poll([&] {
        auto seen = read_text(requests);
        auto page = seen.find("GET /\n");
        return page != std::string::npos && seen.find("GET /api/version", page) != std::string::npos;
    }, std::chrono::seconds(60));
    if (!loaded)
        fail("the demo engine's page never loaded");
    return app;
}

void measure_memory_and_idle(Bench& bench)
{
    TestBundle demo(fs::path(TOVREK_SOURCE_DIR) / "demo/engine/server.js");
    auto app = start_demo(demo);
    std::this_thread::sleep_for(settle); // a measurement window, not a wait for an event
    auto runtime = fs::canonical(demo.resources() / "node");
    std::vector<pid_t> shell_processes;
    for (pid_t pid : processes_marked(app->mark())) {
        std::error_code error;
        auto program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && program != runtime)
            shell_processes.push_back(pid);
    }

    long total = 0;
    std::printf("memory: PSS %lld s after the demo engine's page loaded\n",
        static_cast<long long>(std::chrono::seconds(settle).count()));
    for (auto& process : memory_of(shell_processes)) {
        std::printf("  %-24s %8.1f MiB\n", process.name.c_str(), process.pss_kib / 1024.0);
        total += process.pss_kib;
    }
    std::printf("  %-24s %8.1f MiB\n", "sum", total / 1024.0);

    auto before = threads_of(app->pid());
    std::map<pid_t, long> process_before;
    for (pid_t pid : shell_processes)
        process_before[pid] = process_cpu_ticks(pid);
    std::this_thread::sleep_for(idle_window);
    auto after = threads_of(app->pid());

    std::map<std::string, ThreadUse> by_name;
    for (auto& [tid, use] : after) {
        auto earlier = before.find(tid);
        ThreadUse base = earlier == before.end() ? ThreadUse {} : earlier->second;
        auto& sum = by_name[use.name];
        sum.cpu_ticks += use.cpu_ticks - base.cpu_ticks;
        sum.voluntary += use.voluntary - base.voluntary;
        sum.involuntary += use.involuntary - base.involuntary;
    }
    long wake_ups = 0, own_wake_ups = 0, cpu = 0;
    std::printf("idle: %lld s with the demo engine's page shown and left alone; the shell's threads that woke\n",
        static_cast<long long>(std::chrono::seconds(idle_window).count()));
    for (auto& [name, use] : by_name) {
        wake_ups += use.voluntary;
        cpu += use.cpu_ticks;
        if (own_threads.contains(name))
            own_wake_ups += use.voluntary;
        if (use.voluntary || use.involuntary || use.cpu_ticks)
            std::printf("  %-16s %6ld wake-ups %6ld preempted %8.1f ms CPU%s\n", name.c_str(), use.voluntary,
                use.involuntary, ticks_to_ms(use.cpu_ticks), own_threads.contains(name) ? "  (ours)" : "");
    }
    std::printf("  shell: %ld wake-ups, %.1f ms CPU; in the threads it starts itself: %ld wake-ups\n", wake_ups,
        ticks_to_ms(cpu), own_wake_ups);
    for (pid_t pid : shell_processes) {
        if (pid == app->pid())
            continue;
        std::printf("  %-24s %8.1f ms CPU\n", comm_of("/proc/" + std::to_string(pid)).c_str(),
            ticks_to_ms(process_cpu_ticks(pid) - process_before[pid]));
    }
    bench.stop_shell(*app);
}

}

int main(int argc, char** argv)
{
    adopt_orphans();
    x11::hold_display();
    // `bench_window restart` measures the restart into an update alone.
    if (argc > 1 && std::string_view(argv[1]) == "restart") {
        measure_restart();
        return 0;
    }
    Bench bench;
    measure_start_up(bench);
    measure_memory_and_idle(bench);
    measure_restart();
    return 0;
}
