// The updater on a release of about 200 MB: how long an install (checks, preflight and flush to disk included)
// takes against `tar -xzf` of the same archive into the same file system, with and without a flush of its own, how
// fast signatures verify, how much memory an install and a download take against the archive's size, and how much
// a download cut half-way fetches in all to complete. Prints one table; every timed figure is the median of a few
// runs, with the spread of the runs to show how noisy the machine was.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "BundleTree.h"
#include "Command.h"
#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "framework/updater/BundleInstall.h"
#include "framework/updater/Minisign.h"
#include "framework/updater/Updater.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int runs = 5;
// The release carries the real shell, which answers the preflight with its own version.
constexpr char const* version = TOVREK_VERSION;
constexpr char const* installed_version = "0.1.0";

// Fast, reproducible filler that gzip cannot shrink.
void write_random_file(fs::path const& path, std::size_t size, std::uint64_t seed)
{
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < size;) {
        for (auto& word : block) {
            seed += 0x9e3779b97f4a7c15ull; // splitmix64
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        auto chunk = std::min(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(chunk));
        written += chunk;
    }
}

// A bundle of about 190 MB of binaries (the real shell among them) and 2,000 small text files.
void make_release_tree(fs::path const& root)
{
    fs::create_directories(root / "lib/tovrek/resources/app/assets");
    fs::create_directories(root / "bin");
    fs::copy_file(TOVREK_SHELL, root / "bin/tovrek");
    write_random_file(root / "lib/tovrek/resources/node", 100 << 20, 2);
    fs::permissions(root / "lib/tovrek/resources/node", fs::perms(0755));
    for (int i = 0; i < 8; ++i)
        write_random_file(root / ("lib/tovrek/resources/app/assets/model-" + std::to_string(i) + ".bin"), 10 << 20, 10 + i);
    for (int i = 0; i < 2000; ++i) {
        auto folder = root / "lib/tovrek/resources/app/node_modules" / ("pkg" + std::to_string(i / 20));
        fs::create_directories(folder);
        std::ofstream out(folder / ("file" + std::to_string(i) + ".js"));
        for (int line = 0; line < 100; ++line)
            out << "module.exports.value" << line << " = function () { return " << i * line << "; };\n";
    }
    fixtures::describe_bundle(root, version);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time (user and system) used so far by this process, or by its finished children.
double cpu_seconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](timeval const& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string spread(std::vector<double> const& values)
{
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f-%.2f s", *low, *high);
    return text;
}

tovrek::framework::BundleTarget target(fs::path const& bundle)
{
    return { bundle, "Tovrek", fixtures::bundle_identifier, "linux-x86_64", version };
}

// Peak and current resident set size in bytes, from /proc/self/status.
std::size_t status_kib(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(std::string(field).size())) * 1024;
    }
    return 0;
}

void reset_peak_memory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void fail(std::string const& what)
{
    std::fprintf(stderr, "updater benchmark: %s\n", what.c_str());
    std::exit(1);
}

}

int main()
{
    fixtures::ScratchDir scratch("tovrek-bench");
    std::printf("updater benchmark in %s\n", scratch.path().c_str());

    make_release_tree(scratch / "stage/Tovrek");
    auto archive_file = scratch / (std::string("Tovrek-") + version + "-linux-x86_64.tar.gz");
    if (fixtures::run_command({ "tar", "-C", (scratch / "stage").string(), "-czf", archive_file.string(), "Tovrek" }) != 0)
        fail("tar could not pack the release");
    fs::remove_all(scratch / "stage");
    fixtures::MinisignKeyPair keys(scratch.path(), "release");
    auto prehashed = keys.sign(archive_file, std::string("Tovrek ") + version + " linux-x86_64 " + archive_file.filename().string());
    auto legacy_file = scratch / "legacy.tar.gz";
    fs::copy_file(archive_file, legacy_file);
    auto legacy = keys.sign(legacy_file, "bench", fixtures::MinisignKeyPair::Format::Legacy);
    fs::remove(legacy_file);
    double const archive_mb = static_cast<double>(fs::file_size(archive_file)) / 1e6;

    // Install against tar, into the same file system.
    std::vector<double> install_times, tar_times, tar_sync_times, install_cpu, tar_cpu;
    double install_growth = 0;
    {
        for (int run = 0; run < runs; ++run) {
            auto bundle = scratch / "app/Tovrek";
            fixtures::make_bundle(bundle, installed_version);
            ::sync(); // nothing of earlier runs left to write back
            reset_peak_memory();
            std::size_t resident_before = status_kib("VmRSS:");
            auto start = Clock::now();
            double cpu_start = cpu_seconds(RUSAGE_SELF);
            auto installed = tovrek::framework::install_bundle(archive_file, target(bundle));
            install_times.push_back(seconds_since(start));
            install_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_start);
            if (!installed)
                fail(installed.error());
            install_growth = std::max(install_growth, static_cast<double>(status_kib("VmHWM:") - resident_before) / (1 << 20));
            fs::remove_all(scratch / "app");

            auto target = scratch / "untarred";
            fs::create_directories(target);
            start = Clock::now();
            cpu_start = cpu_seconds(RUSAGE_CHILDREN);
            if (fixtures::run_command({ "tar", "-xzf", archive_file.string(), "-C", target.string() }) != 0)
                fail("tar could not unpack the release");
            tar_times.push_back(seconds_since(start));
            tar_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_start); // tar and the gzip it runs
            fs::remove_all(target);

            // The same with the files on disk at the end, as the install has them.
            fs::create_directories(target);
            ::sync();
            start = Clock::now();
            if (fixtures::run_command({ "tar", "-xzf", archive_file.string(), "-C", target.string() }) != 0
                || fixtures::run_command({ "sync", "-f", target.string() }) != 0)
                fail("tar could not unpack the release");
            tar_sync_times.push_back(seconds_since(start));
            fs::remove_all(target);
        }

        // Verification throughput for both signature algorithms.
        auto key = tovrek::framework::MinisignKey::from_file_base64(keys.public_key_base64());
        for (auto const& [name, signature] : { std::pair { "prehashed (ED, BLAKE2b-512)", prehashed },
                 std::pair { "legacy (Ed, whole data)", legacy } }) {
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                int fd = ::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC);
                auto start = Clock::now();
                auto verified = key->verify_file(fd, fixtures::base64(signature));
                times.push_back(seconds_since(start));
                ::close(fd);
                if (!verified)
                    fail(verified.error());
            }
            std::printf("verify %-28s %8.0f MB/s\n", name, archive_mb / median(times));
        }
    }

    double install = median(install_times);
    double tar = median(tar_times);
    std::printf("archive                              %8.1f MB\n", archive_mb);
    std::printf("                                     %8s   %8s\n", "wall", "cpu");
    double tar_sync = median(tar_sync_times);
    std::printf("install (check, unpack, preflight, flush, swap) %8.2f s %8.2f s   runs %s\n", install,
        median(install_cpu), spread(install_times).c_str());
    std::printf("tar -xzf                             %8.2f s %8.2f s   runs %s\n", tar, median(tar_cpu), spread(tar_times).c_str());
    std::printf("tar -xzf, then sync -f               %8.2f s            runs %s\n", tar_sync, spread(tar_sync_times).c_str());
    std::printf("install / tar                        %8.2f   %8.2f\n", install / tar, median(install_cpu) / median(tar_cpu));
    std::printf("install / (tar + sync)               %8.2f\n", install / tar_sync);
    std::printf("install peak memory growth           %8.1f MiB (goal: at most 16 MiB)\n", install_growth);

    // A download from a loopback server into the file beside the bundle, archive verified: peak memory growth
    // against the archive size. Then one cut half-way and completed by the next download: bytes fetched in all.
    {
        fixtures::HttpTestServer server;
        fixtures::HttpTestServer::Route route;
        route.body_file = archive_file; // served from disk, so the server adds little to the peak
        route.headers = { "ETag: \"bench\"" };
        route.ranges = true;
        server.route("/release.tar.gz", route);
        tovrek::framework::UpdaterSettings settings;
        settings.bundle_dir = scratch / "app/Tovrek";
        fixtures::make_bundle(settings.bundle_dir, installed_version);
        settings.identifier = fixtures::bundle_identifier;
        settings.target = "linux";
        settings.arch = "x86_64";
        settings.pubkey = keys.public_key_base64();
        settings.current_version = installed_version;
        settings.user_agent = std::string("Tovrek/") + installed_version;
        tovrek::framework::Update update(settings, version, nlohmann::json::object(), server.url("/release.tar.gz"),
            fixtures::base64(prehashed), "linux-x86_64");
        auto no_progress = [](std::uint64_t, std::optional<std::uint64_t>) { };
        reset_peak_memory();
        std::size_t before = status_kib("VmRSS:");
        auto start = Clock::now();
        auto downloaded = update.download(no_progress, [] { });
        double took = seconds_since(start);
        if (!downloaded)
            fail(downloaded.error());
        std::size_t peak = status_kib("VmHWM:");
        double growth = static_cast<double>(peak - before) / (1 << 20);
        std::printf("download + verify                    %8.2f s\n", took);
        std::printf("download peak memory growth          %8.1f MiB (%.3f x the archive)\n", growth,
            growth * (1 << 20) / 1e6 / archive_mb);
        fs::remove(*downloaded);
        fs::remove(scratch / "app/.Tovrek.ready.record");

        auto const size = fs::file_size(archive_file);
        auto cut = route;
        cut.drop_after = size / 2;
        server.route("/release.tar.gz", cut);
        auto sent_before = server.body_bytes_sent();
        if (update.download(no_progress, [] { }))
            fail("the download cut half-way completed");
        server.route("/release.tar.gz", route);
        auto resumed = update.download(no_progress, [] { });
        if (!resumed)
            fail(resumed.error());
        double fetched = static_cast<double>(server.body_bytes_sent() - sent_before) / static_cast<double>(size);
        std::printf("download cut at 50%%, then completed  %8.3f x the archive fetched (goal: at most 1.1)\n", fetched);
    }
    return 0;
}
