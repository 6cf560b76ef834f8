// The updater on a release of about 200 MB: how long an install (checks, preflight and flush to disk included)
// takes against `tar -xzf` of the same archive into the same file system, with and without a flush of its own, how
// fast signatures verify, how much memory an install and a download take against the archive's size, and how much
// a download cut half-way fetches in all to complete. Then, for releases made with their index and objects by the
// release tooling: the bytes an update fetches when only the engine changed and when the runtime changed, as a share
// of the archive, and the time of such an update (download and install) against the same update from the archive.
// Prints one table; every timed figure is the median of a few runs, with the spread of the runs to show how noisy
// the machine was. Last, real releases of this tree made from source by the release tooling: the bytes a version-only,
// an engine-only, a one-line shell and a runtime patch release fetch, with deltas and the compressed index and
// without, and the memory applying the deltas takes. `bench_updater assembly` and `bench_updater releases` run
// those parts alone.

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
#include "FillerFile.h"
#include "RealReleases.h"
#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "ScratchDir.h"
#include "framework/updater/install/BundleInstall.h"
#include "framework/updater/release/Manifest.h"
#include "framework/updater/release/Minisign.h"
#include "framework/updater/Updater.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int runs = 5;
// The release carries the real shell, which answers the preflight with its own version.
constexpr char const* version = TOVREK_VERSION;
constexpr char const* installed_version = "0.1.0";

// A bundle of about 190 MB of binaries (the real shell among them) and 2,000 small text files. Its runtime answers
// `--version` before its filler; the seed picks the filler, the engine is its server.js.
void make_release_tree(fs::path const& root, std::string const& bundle_version = version, std::uint64_t runtime_seed = 2,
    std::string const& engine = "console.log('engine');\n")
{
    fs::create_directories(root / "lib/tovrek/resources/app/assets");
    fs::create_directories(root / "bin");
    fs::copy_file(TOVREK_SHELL, root / "bin/tovrek");
    tovrek::bench::write_filler_file(root / "lib/tovrek/resources/node", 100 << 20, runtime_seed, "#!/bin/sh\necho v22.0.0\nexit 0\n");
    std::ofstream(root / "lib/tovrek/resources/app/server.js") << engine;
    fs::permissions(root / "lib/tovrek/resources/node", fs::perms(0755));
    for (int i = 0; i < 8; ++i)
        tovrek::bench::write_filler_file(root / ("lib/tovrek/resources/app/assets/model-" + std::to_string(i) + ".bin"), 10 << 20, 10 + i);
    for (int i = 0; i < 2000; ++i) {
        auto folder = root / "lib/tovrek/resources/app/node_modules" / ("pkg" + std::to_string(i / 20));
        fs::create_directories(folder);
        std::ofstream out(folder / ("file" + std::to_string(i) + ".js"));
        for (int line = 0; line < 100; ++line)
            out << "module.exports.value" << line << " = function () { return " << i * line << "; };\n";
    }
    fixtures::describe_bundle(root, bundle_version);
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

tovrek::framework::UpdaterSettings bench_settings(fs::path const& bundle, std::string const& public_key)
{
    tovrek::framework::UpdaterSettings settings;
    settings.bundle_dir = bundle;
    settings.identifier = fixtures::bundle_identifier;
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.pubkey = public_key;
    settings.current_version = installed_version;
    settings.user_agent = std::string("Tovrek/") + installed_version;
    return settings;
}

// Updates an installed copy of the 190 MB bundle to releases made by the release tooling: one whose engine changed,
// one whose runtime changed. Bytes the server sent for each, against its archive; and the time of the download and
// install of the first, from its objects and from its archive.
void bench_assembled_updates(fs::path const& scratch)
{
    fixtures::MinisignKeyPair keys(scratch, "index");
    struct Made {
        fs::path out;
        std::string archive_name;
        std::string index_name;
    };
    auto release = [&](char const* name, std::uint64_t runtime_seed, std::string const& engine) {
        auto tree = scratch / name / "Tovrek";
        make_release_tree(tree, version, runtime_seed, engine);
        Made made { scratch / name / "out", std::string("Tovrek-") + version + "-linux-x86_64.tar.gz",
            std::string("Tovrek-") + version + "-linux-x86_64.index.json" };
        if (fixtures::run_command({ (fs::path(TOVREK_SOURCE_DIR) / "scripts/release").string(), version, "--key",
                keys.secret_key_file().string(), "--bundle", tree.string(), "--out", made.out.string(), "--objects-out",
                (scratch / "objects").string(), "--objects-level", "3", "--build-dir", (scratch / name / "work").string(),
                "--url-base", "http://127.0.0.1:1/releases" })
            != 0)
            fail("scripts/release could not make the release");
        fs::remove_all(tree);
        return made;
    };
    auto engine_change = release("engine", 2, "console.log('engine, changed');\n");
    auto runtime_change = release("runtime", 3, "console.log('engine');\n");

    fixtures::HttpTestServer server;
    for (auto const& object : fs::directory_iterator(scratch / "objects")) {
        fixtures::HttpTestServer::Route route;
        route.body_file = object.path();
        server.route("/objects/" + object.path().filename().string(), route);
    }
    auto text = [](fs::path const& file) { return fixtures::read_text(file); };
    auto no_progress = [](std::uint64_t, std::optional<std::uint64_t>) { };
    // Downloads and installs the release over a fresh installed copy; the bytes the server sent, and the time.
    auto update = [&](Made const& made, bool with_index) {
        for (auto const& name : { made.archive_name, made.index_name }) {
            fixtures::HttpTestServer::Route route;
            route.body_file = made.out / name;
            server.route("/" + name, route);
        }
        auto bundle = scratch / "app/Tovrek";
        fs::remove_all(scratch / "app");
        make_release_tree(bundle, installed_version);
        ::sync();
        std::optional<tovrek::framework::IndexOffer> offer;
        if (with_index)
            offer = tovrek::framework::IndexOffer { server.url("/" + made.index_name),
                fixtures::base64(text(made.out / (made.index_name + ".minisig"))), server.url("/objects") };
        tovrek::framework::Update update(bench_settings(bundle, keys.public_key_base64()), version, nlohmann::json::object(),
            server.url("/" + made.archive_name), fixtures::base64(text(made.out / (made.archive_name + ".minisig"))),
            "linux-x86_64", offer);
        auto sent_before = server.body_bytes_sent();
        auto start = Clock::now();
        auto downloaded = update.download(no_progress, [] { });
        if (!downloaded)
            fail(downloaded.error());
        if (auto installed = update.install(*downloaded); !installed)
            fail(installed.error());
        return std::pair { server.body_bytes_sent() - sent_before, seconds_since(start) };
    };

    for (auto const& [name, made] : { std::pair { "engine only", &engine_change }, std::pair { "runtime", &runtime_change } }) {
        auto archive = static_cast<double>(fs::file_size(made->out / made->archive_name));
        auto [sent, took] = update(*made, true);
        std::printf("update, %-11s changed: fetched %10llu bytes, %6.2f%% of the %.1f MB archive (goal: at most %s)\n",
            name, static_cast<unsigned long long>(sent), 100.0 * static_cast<double>(sent) / archive, archive / 1e6,
            made == &engine_change ? "1%" : "105%");
    }
    std::vector<double> assembled, unpacked;
    for (int run = 0; run < 3; ++run) {
        assembled.push_back(update(engine_change, true).second);
        unpacked.push_back(update(engine_change, false).second);
    }
    std::printf("engine-only update from objects      %8.2f s   runs %s\n", median(assembled), spread(assembled).c_str());
    std::printf("the same from the archive            %8.2f s   runs %s\n", median(unpacked), spread(unpacked).c_str());
    std::printf("objects / archive                    %8.2f\n", median(assembled) / median(unpacked));
    fs::remove_all(scratch / "app");
}

}

int main(int argc, char** argv)
{
    fixtures::ScratchDir scratch("tovrek-bench");
    std::printf("updater benchmark in %s\n", scratch.path().c_str());
    if (argc > 1 && std::string(argv[1]) == "assembly") {
        bench_assembled_updates(scratch.path());
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "releases") {
        bench_real_releases(scratch.path());
        return 0;
    }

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

    // Install against tar, into the same file system. The install checks the archive's signature and identity again
    // over the descriptor it unpacks, as the updater's does; once more without that check, for what it costs.
    auto release_key = tovrek::framework::MinisignKey::from_file_base64(keys.public_key_base64());
    auto const signed_comment = std::string("Tovrek ") + version + " linux-x86_64 " + archive_file.filename().string();
    tovrek::framework::ReleaseSeal seal { [&](int fd) -> std::expected<void, std::string> {
        auto comment = release_key->verify_file(fd, fixtures::base64(prehashed));
        if (!comment)
            return std::unexpected(comment.error());
        if (*comment != signed_comment)
            return std::unexpected("the archive is signed as " + *comment);
        return {};
    }, {} };
    tovrek::framework::ReleaseSeal unchecked { [](int) -> std::expected<void, std::string> { return {}; }, {} };
    std::vector<double> install_times, unchecked_times, tar_times, tar_sync_times, install_cpu, tar_cpu;
    double install_growth = 0;
    {
        for (int run = 0; run < runs; ++run) {
            {
                auto bundle = scratch / "app/Tovrek";
                fixtures::make_bundle(bundle, installed_version);
                ::sync();
                auto start = Clock::now();
                auto installed = tovrek::framework::install_bundle(archive_file, target(bundle), unchecked);
                unchecked_times.push_back(seconds_since(start));
                if (!installed)
                    fail(installed.error());
                fs::remove_all(scratch / "app");
            }
            auto bundle = scratch / "app/Tovrek";
            fixtures::make_bundle(bundle, installed_version);
            ::sync(); // nothing of earlier runs left to write back
            reset_peak_memory();
            std::size_t resident_before = status_kib("VmRSS:");
            auto start = Clock::now();
            double cpu_start = cpu_seconds(RUSAGE_SELF);
            auto installed = tovrek::framework::install_bundle(archive_file, target(bundle), seal);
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
    std::printf("install (signature, check, unpack, preflight, flush, swap) %8.2f s %8.2f s   runs %s\n", install,
        median(install_cpu), spread(install_times).c_str());
    std::printf("install without its signature check  %8.2f s              runs %s\n", median(unchecked_times),
        spread(unchecked_times).c_str());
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
        // Served under its own name, which its signature names.
        auto const archive_path = "/" + archive_file.filename().string();
        server.route(archive_path, route);
        tovrek::framework::UpdaterSettings settings;
        settings.bundle_dir = scratch / "app/Tovrek";
        fixtures::make_bundle(settings.bundle_dir, installed_version);
        settings.identifier = fixtures::bundle_identifier;
        settings.target = "linux";
        settings.arch = "x86_64";
        settings.pubkey = keys.public_key_base64();
        settings.current_version = installed_version;
        settings.user_agent = std::string("Tovrek/") + installed_version;
        tovrek::framework::Update update(settings, version, nlohmann::json::object(), server.url(archive_path),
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
        fs::remove_all(downloaded->parent_path()); // the release's place

        auto const size = fs::file_size(archive_file);
        auto cut = route;
        cut.drop_after = size / 2;
        server.route(archive_path, cut);
        auto sent_before = server.body_bytes_sent();
        if (update.download(no_progress, [] { }))
            fail("the download cut half-way completed");
        server.route(archive_path, route);
        auto resumed = update.download(no_progress, [] { });
        if (!resumed)
            fail(resumed.error());
        double fetched = static_cast<double>(server.body_bytes_sent() - sent_before) / static_cast<double>(size);
        std::printf("download cut at 50%%, then completed  %8.3f x the archive fetched (goal: at most 1.1)\n", fetched);
    }
    fs::remove_all(scratch / "app");
    bench_assembled_updates(scratch.path());
    bench_real_releases(scratch.path());
    return 0;
}
