// Readiness overhead: how much later the shell sees the engine as ready (start_sidecar until wait_for_sidecar
// returns) than the same engine, started directly, first answers GET /api/version. The direct start is not
// polled, which would take processor time from the engine's own start: it waits for the engine's "listening" line
// and then asks once. The difference is what the launch and the 150 ms polls of the readiness wait add. Prints
// medians of several runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/wait.h>

#include "FakePlatform.h"
#include "FreePort.h"
#include "framework/Log.h"
#include "lib/EngineLaunch.h"
#include "lib/EngineReadiness.h"
#include "lib/EngineTestBundle.h"
#include "lib/Sidecar.h"
#include "support/HttpClient.h"
#include "support/Spawn.h"

using namespace tovrek;
using namespace tovrek::testing;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

namespace {

constexpr int runs = 9;

// The engine started by hand: its own time until it answers.
double direct_start(EngineBundle const& bundle)
{
    std::uint16_t port = free_port();
    SpawnRequest request;
    request.program = bundle.runtime();
    request.arguments = { bundle.runtime().string(), "--max-old-space-size=4096", bundle.script().string() };
    for (char** entry = environ; *entry; ++entry)
        request.environment.emplace_back(*entry);
    request.environment.push_back("PORT=" + std::to_string(port));
    request.working_directory = bundle.app_folder();

    HttpRequest version;
    version.url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
    version.timeout = std::chrono::seconds(3);
    version.direct = true;

    auto start = Clock::now();
    auto spawned = spawn_with_pipes(request); // the pipes stay open to the end: the engine prints only a few lines
    if (!spawned) {
        std::fprintf(stderr, "could not start the engine\n");
        std::exit(1);
    }
    std::string output;
    char buffer[4096];
    while (output.find("listening on") == std::string::npos) {
        ssize_t count = read(spawned->output.get(), buffer, sizeof buffer);
        if (count <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    double took = -1;
    auto answer = http_get(version);
    if (answer && answer->status < 400)
        took = Milliseconds(Clock::now() - start).count();
    kill(spawned->pid, SIGTERM);
    int status = 0;
    waitpid(spawned->pid, &status, 0);
    return took;
}

double shell_start(EngineBundle const& bundle)
{
    auto platform = std::make_shared<FakePlatform>();
    platform->resource_dir_value = bundle.resource_dir();
    auto sidecar = std::make_shared<Sidecar>();
    auto start = Clock::now();
    auto port = start_sidecar(make_app(platform, sidecar));
    double took = -1;
    if (port && wait_for_sidecar(*port))
        took = Milliseconds(Clock::now() - start).count();
    sidecar->stop();
    return took;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}

int main()
{
    log::init_with_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
    EngineBundle bundle(demo_engine_script);
    TemporaryFolder data;
    ScopedEnvironment environment { { "GS_DATA_DIR", data.path().string() } };

    std::vector<double> direct, shell;
    direct_start(bundle); // the first start of the runtime reads it from disk; leave that out
    for (int run = 0; run < runs; ++run) {
        // Alternate the order, so that neither side always runs on a machine just warmed by the other.
        if (run % 2) {
            shell.push_back(shell_start(bundle));
            direct.push_back(direct_start(bundle));
        } else {
            direct.push_back(direct_start(bundle));
            shell.push_back(shell_start(bundle));
        }
        if (direct.back() < 0 || shell.back() < 0) {
            std::fprintf(stderr, "the engine did not answer\n");
            return 1;
        }
    }

    double direct_median = median(direct);
    double shell_median = median(shell);
    std::printf("engine readiness: the demo engine, median of %d runs\n", runs);
    std::printf("  started directly, first answer to /api/version                %8.1f ms\n", direct_median);
    std::printf("  start_sidecar until wait_for_sidecar succeeds (150 ms polls)  %8.1f ms\n", shell_median);
    std::printf("  overhead %.1f ms, ratio %.2f (goal: overhead below one 150 ms poll interval)\n",
        shell_median - direct_median, shell_median / direct_median);
    return 0;
}
