/*
 * Builds a chain of six releases that differ from their predecessor in one respect, then measures
 * what an update between neighbours costs. The releases must be made in order, since they share
 * one build folder and each source copy is taken from the one before it. A test server on loopback
 * then offers their objects, and each step is updated twice from a freshly unpacked bundle, first
 * with the deltas stripped from the index and then with them. Bytes are worked out from the
 * server's request log and a table of file sizes; memory comes from a sampling thread. A step that
 * fails ends the process, while a missed goal does not: goals are only printed.
 */
#include "RealReleases.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "BundleTree.h"
#include "Command.h"
#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "framework/updater/Updater.h"
#include "framework/updater/release/ReleaseIndex.h"

namespace fixtures = tovrek::testing;
namespace fs = std::filesystem;

namespace {

constexpr char const* platform = "linux-x86_64";

// Being noreturn, it can close a lambda that must return a value, as entry_of does. std::exit does
// not unwind the stack, so destructors of the callers' locals do not run.
[[noreturn]] void fail(std::string const& what)
{
    std::fprintf(stderr, "updater benchmark: %s\n", what.c_str());
    std::exit(1);
}

// For "2.6.1" this gives Tovrek-2.6.1-linux-x86_64.index.json. The name is also part of the text
// signed with the index, so file, route and signature must all take it from here.
std::string index_name(std::string const& version)
{
    return "Tovrek-" + version + "-" + platform + ".index.json";
}

std::string archive_name(std::string const& version)
{
    return "Tovrek-" + version + "-" + platform + ".tar.gz";
}

// The anonymous memory this process holds now, in bytes: file-backed mappings (a delta's source and the file it
// makes) are not in it.
std::size_t anonymous_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the figure in kB after padding: for "RssAnon:    5120 kB", substr(8) drops
    // the label, stoull skips the blanks and stops at " kB", and 5120 * 1024 makes 5242880 bytes.
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stoull(line.substr(8)) * 1024;
    // Without such a line the result is 0 and not an error.
    return 0;
}

// The highest anonymous memory seen while it runs, sampled every millisecond.
class AnonymousPeak {
public:
    AnonymousPeak()
        : m_base(anonymous_bytes())
        , m_peak(m_base)
        , m_sampler([this] {
            while (!m_stop) {
                auto now = anonymous_bytes();
                // The sampler is the only writer of m_peak once it runs, so a plain compare and
                // store is enough. A rise and fall that fits between two samples goes unseen.
                if (now > m_peak)
                    m_peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {
    }
    // Destroying a std::thread that is still joinable terminates the program, so the sampler is
    // joined here if growth_mib() was not called.
    ~AnonymousPeak() { stop(); }

    // Ends the sampling, so a second call gives the same figure. m_peak starts at m_base and only
    // rises, so the unsigned difference cannot wrap: a base of 20 MiB and a peak of 32 MiB give
    // 12.0.
    double growth_mib()
    {
        stop();
        return static_cast<double>(m_peak - m_base) / (1 << 20);
    }

private:
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor can follow growth_mib().
    void stop()
    {
        m_stop = true;
        if (m_sampler.joinable())
            m_sampler.join();
    }

    std::size_t m_base;
    std::atomic<std::size_t> m_peak;
    std::atomic<bool> m_stop = false;
    // Must stay the last member: members are initialised in the order declared, and the thread
    // reads m_peak and m_stop as soon as it starts.
    std::thread m_sampler;
};

}

void bench_real_releases(fs::path const& scratch)
{
    fixtures::MinisignKeyPair keys(scratch, "releases");
    auto const releases = scratch / "releases";
    auto const built = scratch / "release-build";

    // Copies of the source with their times kept, so that the release build folder rebuilds only what changed.
    auto copy_of = [&](fs::path const& from, std::string const& name) {
        auto copy = scratch / ("source-" + name);
        // The tree itself is copied by git's file list, tracked and untracked but not ignored,
        // which leaves ignored build output behind; later copies are plain cp -a. The paths reach
        // sh as $0 and $1, so blanks in them need no escaping. Each name may be used once: cp -a
        // into an existing folder would nest the copy inside it.
        int status = from == fs::path(TOVREK_SOURCE_DIR)
            ? fixtures::run_command({ "sh", "-c", "cd \"$0\" && git ls-files -z --cached --others --exclude-standard | "
                                                  "tar --null -T - --ignore-failed-read -cf - | (mkdir -p \"$1\" && tar -C \"$1\" -xf -)",
                  from.string(), copy.string() })
            : fixtures::run_command({ "cp", "-a", from.string(), copy.string() });
        if (status != 0)
            fail("the source could not be copied");
        return copy;
    };
    // Replaces the first match only. A missing text is fatal, because otherwise a later change to
    // the source would quietly turn the step into a release without its edit. Writing the file
    // also renews its time, which is what makes the build folder rebuild it.
    auto edit = [&](fs::path const& file, std::string const& from, std::string const& to) {
        auto text = fixtures::read_text(file);
        auto at = text.find(from);
        if (at == std::string::npos)
            fail("no \"" + from + "\" in " + file.string());
        text.replace(at, from.size(), to);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    auto release = [&](std::string const& version, fs::path const& source, std::optional<fs::path> const& node = {}) {
        std::vector<std::string> command { (source / "scripts/release").string(), version, "--key",
            keys.secret_key_file().string(), "--out", (releases / version).string(), "--build-dir", built.string(),
            "--url-base", "http://127.0.0.1:1/releases/" + version, "--jobs", "4" };
        if (node)
            command.insert(command.end(), { "--node", node->string() });
        std::printf("making release %s with scripts/release\n", version.c_str());
        // Flushed so that this line comes out before the output of the script, which writes
        // through a buffer of its own.
        std::fflush(stdout);
        if (fixtures::run_command(command) != 0)
            fail("scripts/release could not make " + version);
    };

    // Each change is made just before its release: the build folder rebuilds what is newer than its last build.
    auto plain = copy_of(TOVREK_SOURCE_DIR, "plain");
    release("2.6.0", plain);
    // The same copy as 2.6.0, so nothing but the version differs.
    release("2.6.1", plain);
    // Each copy starts from the previous one, so edits add up and neighbouring releases still
    // differ by a single change.
    auto engine = copy_of(plain, "engine");
    edit(engine / "demo/engine/server.js", "\n", "\n// a change of the engine alone\n");
    release("2.6.2", engine);
    // One line of the shell's code changed: a limit it compares with.
    auto shell = copy_of(engine, "shell");
    edit(shell / "src/framework/updater/install/ReleaseAssembly.h", "max_assembly_percent = 60", "max_assembly_percent = 65");
    release("2.6.3", shell);
    // One line of code added: a log line, which moves the code after it.
    auto added = copy_of(shell, "added");
    edit(added / "src/framework/updater/Update.cpp", "    DownloadPace pace(", "    log::updater().debug(\"update {}: fetching\", m_version);\n    DownloadPace pace(");
    release("2.6.4", added);
    // A patch release of the runtime: the same program with a note at its end, which it never reads.
    auto node = scratch / "node";
    // readlink -f follows symbolic links to the real program, and the note is appended to the copy
    // in scratch, never to the installed node.
    if (fixtures::run_command({ "sh", "-c", "cp \"$(readlink -f \"$(command -v node)\")\" \"$0\" && printf '\\n/* patched */\\n' >>\"$0\"",
            node.string() })
        != 0)
        fail("no node to patch");
    release("2.6.5", added, node);

    fixtures::HttpTestServer server;
    std::map<std::string, std::uint64_t> sizes; // request target → the bytes its route sends
    // The size is read at registration, so the file must be complete by then, and a rewritten file
    // must be routed again.
    auto route = [&](std::string const& target, fs::path const& file) {
        fixtures::HttpTestServer::Route served;
        served.body_file = file;
        server.route(target, served);
        sizes[target] = fs::file_size(file);
    };
    for (auto const& object : fs::directory_iterator(releases / "objects"))
        route("/objects/" + object.path().filename().string(), object.path());

    struct Fetched {
        std::uint64_t bytes = 0;
        std::uint64_t index = 0;
        double memory_mib = 0;
    };
    // Updates a copy of the earlier release's bundle to the later one; deltas and compressed index, or neither.
    auto update = [&](std::string const& from, std::string const& to, bool with_deltas) {
        // Unpacked anew for each run, so that the run with deltas does not start from what the run
        // without them left behind.
        auto unpacked = scratch / "installed";
        fs::remove_all(unpacked);
        fs::create_directories(unpacked);
        if (fixtures::run_command({ "tar", "-C", unpacked.string(), "-xzf", (releases / from / archive_name(from)).string() }) != 0)
            fail("the archive of " + from + " could not be unpacked");
        auto name = index_name(to);
        auto index = releases / to / name;
        // Separate prefixes keep the two variants apart: under /before/ no .zst route exists.
        auto path = std::string(with_deltas ? "/after/" : "/before/") + name;
        if (with_deltas) {
            route(path + ".zst", index.string() + ".zst");
        } else { // the index as it was: no deltas, served only as it is
            auto document = nlohmann::json::parse(fixtures::read_text(index));
            for (auto& entry : document["entries"])
                entry.erase("deltas");
            // From here on, index names the stripped file, so the route and the signature below
            // both cover the bytes really served. The temporary stream closes at the end of its
            // statement, before the size is read.
            index = scratch / name;
            std::ofstream(index, std::ios::binary | std::ios::trunc) << document.dump();
        }
        route(path, index);
        // For an update to 2.6.1 the signed text is "Tovrek 2.6.1 linux-x86_64
        // Tovrek-2.6.1-linux-x86_64.index.json".
        auto signature = fixtures::base64(keys.sign(index, "Tovrek " + to + " " + platform + " " + name));

        tovrek::framework::UpdaterSettings settings;
        settings.bundle_dir = unpacked / "Tovrek";
        settings.identifier = fixtures::bundle_identifier;
        settings.target = "linux";
        settings.arch = "x86_64";
        settings.pubkey = keys.public_key_base64();
        settings.current_version = from;
        settings.user_agent = "Tovrek/" + from;
        // Routed so that, if the updater asks for the whole archive, its full size shows up in the
        // count.
        route("/archives/" + archive_name(to), releases / to / archive_name(to));
        tovrek::framework::Update update(settings, to, nlohmann::json::object(), server.url("/archives/" + archive_name(to)),
            fixtures::base64(fixtures::read_text(releases / to / (archive_name(to) + ".minisig"))), platform, tovrek::framework::IndexOffer { server.url(path), signature, server.url("/objects") });
        // The server's log runs on across updates; only requests after this position belong to
        // this one.
        auto asked_before = server.requests().size();
        // Starts after the unpacking and the JSON work, so their memory is part of the base and
        // not of the growth.
        AnonymousPeak peak;
        auto downloaded = update.download([](std::uint64_t, std::optional<std::uint64_t>) { }, [] { });
        Fetched fetched { 0, 0, peak.growth_mib() };
        if (!downloaded)
            fail("the update from " + from + " to " + to + " was not assembled: " + downloaded.error());
        auto requests = server.requests();
        for (auto it = requests.begin() + static_cast<std::ptrdiff_t>(asked_before); it != requests.end(); ++it) {
            // A request counts the whole file of its route, and again if repeated; a target
            // without a route counts as 0.
            auto found = sizes.find(it->target);
            fetched.bytes += found != sizes.end() ? found->second : 0;
            // The prefix matches both the plain index and its .zst form, so both are counted if
            // both are fetched.
            if (it->target.starts_with(path))
                fetched.index += found != sizes.end() ? found->second : 0;
        }
        fs::remove_all(unpacked);
        return fetched;
    };
    auto index_of = [&](std::string const& version) {
        return *tovrek::framework::parse_release_index(fixtures::read_text(releases / version / index_name(version)));
    };
    // Returns a copy of the entry, which outlives the temporary index that index_of() hands in.
    auto entry_of = [](tovrek::framework::ReleaseIndex const& index, std::string const& path) {
        for (auto const& entry : index.entries)
            if (entry.path == path)
                return entry;
        fail("no " + path + " in the index");
    };

    struct Step {
        char const* what;
        std::string from, to;
        char const* goal;
    };
    for (auto const& step : { Step { "version only", "2.6.0", "2.6.1", "as close to 0 as the index allows" },
             Step { "engine only", "2.6.1", "2.6.2", "at most 0.1% of the archive" },
             Step { "one-line shell change", "2.6.2", "2.6.3", "the shell at most 25% of its object" },
             Step { "a line of shell code added", "2.6.3", "2.6.4", "the shell at most 25% of its object" },
             Step { "runtime patch", "2.6.4", "2.6.5", "none set" } }) {
        // Percentages are of the later version's archive: 50,000 bytes fetched against 50,000,000
        // make 0.100%.
        auto archive = static_cast<double>(fs::file_size(releases / step.to / archive_name(step.to)));
        auto before = update(step.from, step.to, false);
        auto after = update(step.from, step.to, true);
        std::printf("release, %-26s: fetched %9llu bytes, %7.3f%% of the %.1f MB archive (index %llu); before "
                    "(objects, the index uncompressed) %9llu bytes, %7.3f%%  (goal: %s)\n",
            step.what, static_cast<unsigned long long>(after.bytes), 100.0 * static_cast<double>(after.bytes) / archive,
            archive / 1e6, static_cast<unsigned long long>(after.index), static_cast<unsigned long long>(before.bytes),
            100.0 * static_cast<double>(before.bytes) / archive, step.goal);
        // The wording of the goal selects this branch, so rewording it in the table above would
        // drop the shell's details.
        if (std::string(step.goal).starts_with("the shell")) {
            auto shell = entry_of(index_of(step.to), "bin/tovrek");
            auto earlier = entry_of(index_of(step.from), "bin/tovrek");
            std::uint64_t delta = 0;
            // A delta fits one exact source, so it is picked by the hash of the earlier shell;
            // delta stays 0 if none is offered for it.
            for (auto const& offer : shell.deltas)
                if (offer.source_sha256 == earlier.sha256)
                    delta = offer.size;
            std::printf("  the shell (%llu bytes, %s): a delta of %llu bytes, %.1f%% of its object of %llu bytes (before: the "
                        "object, 100%%)\n",
                static_cast<unsigned long long>(shell.size), shell.size == earlier.size ? "the same size" : "another size",
                static_cast<unsigned long long>(delta), 100.0 * static_cast<double>(delta) / static_cast<double>(shell.object_size.value_or(1)),
                static_cast<unsigned long long>(shell.object_size.value_or(0)));
        }
        std::printf("  peak anonymous memory growth while fetching and applying: %.1f MiB with deltas, %.1f MiB "
                    "without (goal: at most 16 MiB)\n", after.memory_mib, before.memory_mib);
    }
}
