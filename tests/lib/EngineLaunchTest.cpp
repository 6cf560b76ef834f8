#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "FakePlatform.h"
#include "LogCapture.h"
#include "lib/EngineLaunch.h"
#include "lib/EngineReadiness.h"
#include "lib/Sidecar.h"

using namespace tovrek;
using namespace tovrek::testing;

namespace {

struct Launch {
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<Sidecar> sidecar = std::make_shared<Sidecar>();
    framework::App app = make_app(platform, sidecar);

    explicit Launch(std::optional<std::filesystem::path> resource_dir = std::nullopt)
    {
        if (resource_dir)
            platform->resource_dir_value = *resource_dir;
    }
    ~Launch() { sidecar->stop(); }

    std::expected<std::uint16_t, std::string> start() { return start_sidecar(app); }
};

// The lowest descriptor number that is free now.
int lowest_free_descriptor()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

}

TEST(EngineLaunch, EachFailureHasItsTextAndLeavesNothingBehind)
{
    // A runtime that exists but is no program passes the file check and fails at the spawn.
    EngineBundle complete;
    EngineBundle no_runtime_no_script("", EngineBundle::Runtime::Missing);
    EngineBundle no_script("", EngineBundle::Runtime::Node);
    EngineBundle not_executable(fixture_engine_script, EngineBundle::Runtime::NotExecutable);

    struct Case {
        std::optional<std::filesystem::path> resource_dir;
        std::string text;
    };
    std::vector<Case> cases {
        { std::nullopt, "Could not find the application's own files: no resources" },
        { no_runtime_no_script.resource_dir(), "The application is missing its runtime. Reinstall Tovrek." },
        { no_script.resource_dir(), "The application is missing its server. Reinstall Tovrek." },
        { not_executable.resource_dir(), "Could not start Tovrek's engine: Permission denied" },
    };
    for (auto const& c : cases) {
        Launch launch(c.resource_dir);
        auto result = launch.start();
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.text);
        EXPECT_FALSE(launch.sidecar->port().has_value()) << c.text;
        EXPECT_TRUE(our_children().empty()) << c.text;
    }

    // The port pick fails when no descriptor can be opened; the file checks before it need none.
    Launch launch(complete.resource_dir());
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto result = launch.start();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Could not open a local port: Too many open files");
    EXPECT_FALSE(launch.sidecar->port().has_value());
    EXPECT_TRUE(our_children().empty());
}

TEST(EngineLaunch, EngineGetsItsArgumentsFolderAndEnvironment)
{
    std::string const appended = ":/opt/homebrew/bin:/usr/local/bin:/opt/local/bin";
    ASSERT_EQ(appended.size(), 48u);
    struct Case {
        std::optional<std::string> shell_path;
        std::string engine_path;
    };
    std::vector<Case> cases {
        { "/usr/bin:/bin", "/usr/bin:/bin" + appended },
        { std::nullopt, appended },
        { std::string("/usr/bin:/caf\xC3", 14), appended }, // not UTF-8: as if unset
    };
    for (auto const& c : cases) {
        EngineBundle bundle;
        auto record_file = bundle.scratch("record.json");
        ScopedEnvironment environment { { "FIXTURE_RECORD", record_file.string() }, { "PORT", "1" },
            { "TOVREK_PACKAGED", "0" }, { "UV_THREADPOOL_SIZE", "4" }, { "TOVREK_TEST_INHERITED", "kept" } };
        if (c.shell_path)
            environment.set("PATH", *c.shell_path);
        else
            environment.unset("PATH");

        Launch launch(bundle.resource_dir());
        auto port = launch.start();
        ASSERT_TRUE(port.has_value()) << port.error();
        EXPECT_EQ(launch.sidecar->port(), *port);
        auto record = fixture_record(record_file);
        ASSERT_TRUE(record.has_value());
        pid_t pid = record->at("pid");

        std::vector<std::string> arguments { bundle.runtime().string(), "--max-old-space-size=4096",
            bundle.script().string() };
        EXPECT_EQ(proc_strings(pid, "cmdline"), arguments);
        EXPECT_EQ(record->at("cwd"), std::filesystem::canonical(bundle.app_folder()).string());

        // Each of the four appears once, replacing what the shell had; the rest is inherited.
        std::multimap<std::string, std::string> seen;
        for (auto const& pair : proc_strings(pid, "environ"))
            seen.emplace(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
        auto only = [&](std::string const& name) -> std::string {
            EXPECT_EQ(seen.count(name), 1u) << name;
            auto found = seen.find(name);
            return found == seen.end() ? "" : found->second;
        };
        EXPECT_EQ(only("PORT"), std::to_string(*port));
        EXPECT_EQ(only("PATH"), c.engine_path);
        EXPECT_EQ(only("TOVREK_PACKAGED"), "1");
        EXPECT_EQ(only("UV_THREADPOOL_SIZE"), "16");
        EXPECT_EQ(only("TOVREK_TEST_INHERITED"), "kept");

        // The engine listens where PORT says.
        EXPECT_TRUE(wait_for_sidecar(*port).has_value());
    }
}

TEST(EngineLaunch, EngineInheritsOnlyStandardInputAndItsTwoPipes)
{
    EngineBundle bundle;
    auto record_file = bundle.scratch("record.json");
    ScopedEnvironment environment { { "FIXTURE_RECORD", record_file.string() } };
    // One descriptor that would be inherited if the spawn did not close what others left open.
    auto marker = bundle.scratch("left-open");
    write_file(marker, "");
    int left_open = open(marker.c_str(), O_RDONLY);
    ASSERT_GE(left_open, 0);

    Launch launch(bundle.resource_dir());
    auto port = launch.start();
    ASSERT_TRUE(port.has_value()) << port.error();
    auto record = fixture_record(record_file);
    ASSERT_TRUE(record.has_value());
    auto const& fds = record->at("fds");

    auto target = [](std::string const& path) {
        std::error_code error;
        auto link = std::filesystem::read_symlink(path, error);
        return error ? std::string() : link.string();
    };
    std::set<std::string> ours;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ours.insert(target(entry.path().string()));
    close(left_open);

    ASSERT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2"));
    EXPECT_EQ(fds["0"], target("/proc/self/fd/0"));
    std::string output = fds["1"], errors = fds["2"];
    EXPECT_TRUE(output.starts_with("pipe:[")) << output;
    EXPECT_TRUE(errors.starts_with("pipe:[")) << errors;
    EXPECT_NE(output, errors);
    // Our read ends of those pipes are open here, held by the pumps.
    EXPECT_TRUE(ours.contains(output));
    EXPECT_TRUE(ours.contains(errors));

    // Everything else the engine holds it opened itself: nothing is ours, and no second end of its output pipes.
    for (auto const& [number, link] : fds.items()) {
        if (number == "0" || number == "1" || number == "2")
            continue;
        std::string text = link;
        EXPECT_NE(text, output) << "descriptor " << number;
        EXPECT_NE(text, errors) << "descriptor " << number;
        EXPECT_NE(text, marker.string()) << "descriptor " << number;
        // Anonymous inodes and the null device carry no identity of their own in their link text.
        if (text.starts_with("anon_inode:") || text == "/dev/null" || text == fds["0"])
            continue;
        EXPECT_FALSE(ours.contains(text)) << "descriptor " << number << " is ours: " << text;
    }
}

TEST(EngineLaunch, EngineOutputLandsInTheLogLineByLine)
{
    std::string const long_output(100000, 'o');
    std::string const long_errors(70000, 'e');
    std::string const split_crlf(8191, 'c'); // its "\r" ends the first 8192-byte read, its "\n" starts the next
    EngineBundle bundle;
    write_file(bundle.scratch("out"),
        split_crlf + "\r\nplain\r\nsecond\nbad \xFF\xC3 line\nafter the bad line\n" + long_output
            + "\nmid\rline\n\nno newline at the end");
    write_file(bundle.scratch("err"), "warned\r\n" + long_errors + "\nlast error");
    ScopedEnvironment environment { { "FIXTURE_STDOUT_FILE", bundle.scratch("out").string() },
        { "FIXTURE_STDERR_FILE", bundle.scratch("err").string() }, { "FIXTURE_EXIT_CODE", "0" } };

    LogCapture capture;
    Launch launch(bundle.resource_dir());
    auto port = launch.start();
    ASSERT_TRUE(port.has_value()) << port.error();
    // The last lines come when the streams end, as the engine exits after writing.
    ASSERT_TRUE(capture.wait_for("engine: no newline at the end"));
    ASSERT_TRUE(capture.wait_for("engine: last error"));

    auto engine_lines = [&](std::string const& level) {
        std::vector<std::string> found;
        std::string tag = "][tovrek_lib][" + level + "] engine: ";
        for (auto const& line : capture.lines()) {
            auto at = line.find(tag);
            if (at != std::string::npos)
                found.push_back(line.substr(at + tag.size()));
        }
        return found;
    };
    std::vector<std::string> expected_output { split_crlf, "plain", "second", "bad \xEF\xBF\xBD\xEF\xBF\xBD line",
        "after the bad line", long_output, "mid\rline", "", "no newline at the end" };
    EXPECT_EQ(engine_lines("INFO"), expected_output);
    std::vector<std::string> expected_errors { "warned", long_errors, "last error" };
    EXPECT_EQ(engine_lines("WARN"), expected_errors);
}

TEST(EngineLaunch, PumpKeepsReadingAfterInvalidUtf8)
{
    // The engine must never meet a pipe without a reader: after a bad line, everything else it writes is read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    LogCapture capture;
    EngineErrorTail tail;
    std::thread pump(pump_engine_output, fds[0], EngineStream::Errors, &tail);
    std::string bulk(256 * 1024, 'b'); // far more than a pipe holds: a pump that stopped reading blocks this write
    std::string bytes = "\xC0\xAF\n" + bulk + "\nend\n";
    signal(SIGPIPE, SIG_IGN);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = write(fds[1], bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EAGAIN) {
            pollfd writable { fds[1], POLLOUT, 0 };
            ASSERT_EQ(poll(&writable, 1, 10000), 1) << "the pump stopped reading";
            continue;
        }
        ASSERT_GT(count, 0) << std::strerror(errno);
        written += static_cast<std::size_t>(count);
    }
    close(fds[1]);
    pump.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("[tovrek_lib][WARN] engine: \xEF\xBF\xBD\xEF\xBF\xBD")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("engine: " + bulk));
    EXPECT_TRUE(lines[2].ends_with("[tovrek_lib][WARN] engine: end"));

    // The start page's details keep the same lines, the long one cut short on a character boundary.
    std::vector<std::string> kept { "\xEF\xBF\xBD\xEF\xBF\xBD",
        std::string(EngineErrorTail::kept_line_length, 'b') + " \xE2\x80\xA6", "end" };
    EXPECT_EQ(tail.lines_after_end(std::chrono::milliseconds(0)), kept);
}

TEST(EngineLaunch, ErrorTailKeepsTheLastLines)
{
    EngineErrorTail tail;
    for (int line = 1; line <= 30; ++line)
        tail.add("line " + std::to_string(line));
    // Not ended: the wait runs out and what is there is given.
    auto lines = tail.lines_after_end(std::chrono::milliseconds(10));
    ASSERT_EQ(lines.size(), EngineErrorTail::kept_lines);
    EXPECT_EQ(lines.front(), "line 11");
    EXPECT_EQ(lines.back(), "line 30");

    // A cut never splits a character: "é" is two bytes, the limit falls inside one of them.
    EngineErrorTail accents;
    accents.add("x" + [] { std::string text; for (int i = 0; i < 300; ++i) text += "\xC3\xA9"; return text; }());
    accents.mark_ended();
    auto cut = accents.lines_after_end(std::chrono::milliseconds(0)).at(0);
    EXPECT_EQ(cut.size(), EngineErrorTail::kept_line_length - 1 + std::string(" \xE2\x80\xA6").size());
    EXPECT_TRUE(cut.ends_with("\xC3\xA9 \xE2\x80\xA6"));
}
