#include <atomic>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "FreePort.h"
#include "LogCapture.h"
#include "ShellTestSupport.h"
#include "lib/EngineQueries.h"
#include "lib/LeftoverClearing.h"
#include "support/HttpClient.h"

extern char** environ;

using namespace tovrek;
using namespace tovrek::testing;

namespace {

// The fixture engine, run the way an earlier Tovrek left it: node with server.js on the data folder, with its job
// answers read afresh from a file. By default it is an orphan: sh starts it and exits at once, and this test
// program, made a child subreaper for the engine's life as a session manager is, adopts it (and reaps it at the
// end), so it reads as abandoned.
class LeftoverEngine {
public:
    struct Options {
        bool packaged = true;              // TOVREK_PACKAGED=1, as the shell launches it
        bool child_of_this_shell = false;  // started by this very program: another open copy
        std::optional<int> reported_pid;   // answer GET /api/version with this pid instead of its own
        bool started_from_a_terminal = false; // its parent is a live shell (sh) that waits for it, not this program
    };

    LeftoverEngine(std::filesystem::path const& data_folder, Options options)
        : m_port(free_port())
    {
        jobs(false);
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            auto equals = text.find('=');
            if (equals != std::string::npos)
                environment.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        environment.erase("TOVREK_PACKAGED");
        environment["PORT"] = std::to_string(m_port);
        environment["GS_DATA_DIR"] = data_folder.string();
        environment["FIXTURE_JOBS_FILE"] = (m_scratch / "jobs.json").string();
        environment["FIXTURE_RECORD"] = record_file().string();
        if (options.packaged)
            environment["TOVREK_PACKAGED"] = "1";
        if (options.reported_pid)
            environment["FIXTURE_PID"] = std::to_string(*options.reported_pid);
        else
            environment["FIXTURE_WRITE_RECORD"] = "1";

        std::vector<std::string> arguments;
        if (options.child_of_this_shell) {
            arguments = { system_node().string(), fixture_engine_script.string() };
        } else if (options.started_from_a_terminal) {
            arguments = { "/bin/sh", "-c", "\"$0\" \"$1\"; exit 0", system_node().string(), fixture_engine_script.string() };
        } else {
            m_adopter = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
            arguments = { "/bin/sh", "-c", "\"$0\" \"$1\" & exit 0", system_node().string(), fixture_engine_script.string() };
        }

        std::vector<std::string> pairs;
        for (auto const& [name, value] : environment)
            pairs.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (auto& pair : pairs)
            envp.push_back(pair.data());
        envp.push_back(nullptr);
        // A group of its own, so that a start that fails half-way can end sh and node together.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        int spawned = posix_spawn(&m_spawned, argv[0], nullptr, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            throw std::runtime_error("cannot start the fixture engine");
        try {
            wait_until_serving(data_folder, options);
        } catch (...) {
            kill(-m_spawned, SIGKILL);
            waitpid(m_spawned, nullptr, 0);
            throw;
        }
    }

    ~LeftoverEngine()
    {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_spawned, &status, 0);
        if (m_adopter) {
            waitpid(m_pid, &status, 0);
            ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        }
    }

private:
    void wait_until_serving(std::filesystem::path const& data_folder, Options const& options)
    {
        // Its own pid, once it listens.
        auto record = fixture_record(record_file(), [](nlohmann::json const& r) { return r.contains("pid"); });
        if (!record)
            throw std::runtime_error("the fixture engine did not start");
        m_pid = (*record)["pid"].get<int>();
        bool listening = until_true([&] {
            HttpRequest request;
            request.url = "http://127.0.0.1:" + std::to_string(m_port) + "/api/version";
            request.timeout = std::chrono::seconds(1);
            return http_get(request).has_value();
        });
        if (!listening)
            throw std::runtime_error("the fixture engine does not answer");
        if (!options.reported_pid && !until_true([&] { return std::filesystem::exists(data_folder / "engine.json"); }))
            throw std::runtime_error("the fixture engine wrote no engine record");
        if (m_adopter && waitpid(m_spawned, nullptr, 0) != m_spawned)
            throw std::runtime_error("the fixture engine's starter did not end");
    }

public:
    // What the next GET /api/version says about its work.
    void jobs(bool generating)
    {
        write_file(m_scratch / "jobs.json",
            generating ? R"({"processingImage":1,"followOn":0,"safeToRestart":false})"
                       : R"({"processingImage":0,"followOn":0,"safeToRestart":true})");
    }

    int pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }
    std::string pid_and_port() const { return "(pid " + std::to_string(m_pid) + ", port " + std::to_string(m_port) + ")"; }

    // Running and not a zombie.
    bool running() const
    {
        auto state = process_state(m_pid);
        return state && *state != 'Z';
    }

    std::vector<std::string> signals() const
    {
        auto record = fixture_record(record_file());
        return record ? (*record)["signals"].get<std::vector<std::string>>() : std::vector<std::string> {};
    }

private:
    std::filesystem::path record_file() const { return m_scratch / "record.json"; }

    TemporaryFolder m_scratch;
    std::uint16_t m_port;
    pid_t m_spawned = -1;
    int m_pid = -1;
    bool m_adopter = false; // this program adopted the engine and must reap it
};

struct Clearing : Shell {
    LogCapture log { spdlog::level::debug };
    TemporaryFolder data;
    ScopedEnvironment environment { { "GS_DATA_DIR", data.path().string() } };

    // Runs clear_leftover on a thread of its own, as the start-up thread does.
    void start()
    {
        m_thread = std::thread([this] {
            clear_leftover(app);
            done = true;
        });
    }
    bool finishes(std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        return until_true([&] { return done.load(); }, limit);
    }
    ~Clearing()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    std::size_t waiting_events() const
    {
        std::size_t count = 0;
        for (auto const& emitted : platform->emitted()) {
            EXPECT_EQ(emitted.event, "sidecar-waiting");
            EXPECT_TRUE(emitted.payload.is_null());
            ++count;
        }
        return count;
    }

    std::atomic<bool> done { false };

private:
    std::thread m_thread;
};

}

TEST(LeftoverClearing, RecordsThatAreNotOursToStopEndItAtOnce)
{
    {
        SCOPED_TRACE("no data folder");
        Clearing clearing;
        for (auto const* name : { "GS_DATA_DIR", "GS_OUTPUT_DIR", "XDG_DATA_HOME", "HOME" })
            clearing.environment.unset(name);
        // A record naming a live process, where a data folder taken from nothing would land: the working folder.
        pid_t live = fork();
        if (live == 0) {
            pause();
            std::_Exit(0);
        }
        write_file(clearing.data / "engine.json", "{\"pid\":" + std::to_string(live) + ",\"port\":8080}");
        auto previous_folder = std::filesystem::current_path();
        std::filesystem::current_path(clearing.data.path());
        clear_leftover(clearing.app);
        std::filesystem::current_path(previous_folder);
        EXPECT_TRUE(untimed(clearing.log.lines()).empty());
        EXPECT_EQ(waitpid(live, nullptr, WNOHANG), 0) << "the process the record names was stopped";
        kill(live, SIGKILL);
        waitpid(live, nullptr, 0);
    }
    {
        SCOPED_TRACE("no engine record");
        Clearing clearing;
        clear_leftover(clearing.app);
        EXPECT_TRUE(untimed(clearing.log.lines()).empty());
    }
    {
        SCOPED_TRACE("the engine it names is gone");
        Clearing clearing;
        pid_t gone = fork();
        if (gone == 0)
            std::_Exit(0);
        int status = 0;
        waitpid(gone, &status, 0);
        write_file(clearing.data / "engine.json", "{\"pid\":" + std::to_string(gone) + ",\"port\":8080}");
        clear_leftover(clearing.app);
        EXPECT_EQ(untimed(clearing.log.lines()), std::vector<std::string> { "[tovrek_lib][DEBUG] engine record: left as it is, "
                                                                   "the engine it names is not running; the new engine replaces it" });
    }

    struct Case {
        char const* name;
        LeftoverEngine::Options options;
        std::string reason;
    };
    std::vector<Case> cases {
        { "started by hand", { false, false, std::nullopt },
            "an engine not started by the Tovrek app (a checkout or the assistant tools) is running on this data folder" },
        { "another open copy", { true, true, std::nullopt },
            "another open copy of Tovrek is running an engine on this data folder" },
        // Its parent is no Tovrek shell, but a live program: whoever started it is still there.
        { "started from a terminal", { true, false, std::nullopt, true },
            "another open copy of Tovrek is running an engine on this data folder" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Clearing clearing;
        LeftoverEngine engine(clearing.data.path(), c.options);
        engine.jobs(false);
        clear_leftover(clearing.app);
        EXPECT_EQ(untimed(clearing.log.lines()), std::vector<std::string> { "[tovrek_lib][WARN] engine record: " + c.reason
                                                                   + "; it is not this app's to stop, so it is left running" });
        EXPECT_TRUE(engine.running());
        EXPECT_TRUE(engine.signals().empty());
        EXPECT_TRUE(clearing.platform->emitted().empty());
    }
}

TEST(LeftoverClearing, AnIdleLeftoverIsStoppedAtOnce)
{
    Clearing clearing;
    LeftoverEngine engine(clearing.data.path(), {});
    // A proxy that refuses every connection: a query sent through it would read as no answer.
    clearing.environment.set("http_proxy", "http://127.0.0.1:9");
    clearing.environment.set("HTTP_PROXY", "http://127.0.0.1:9");
    clear_leftover(clearing.app);

    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.signals(), std::vector<std::string> { "SIGTERM" });
    EXPECT_EQ(untimed(clearing.log.lines()), std::vector<std::string> {
        "[tovrek_lib][INFO] found an engine left running by a Tovrek that was closed without stopping it "
        + engine.pid_and_port() + "; nothing was generating, so it was stopped before starting this one" });
    EXPECT_TRUE(clearing.platform->emitted().empty());
}

TEST(LeftoverClearing, ABusyLeftoverIsWaitedForUntilItFallsIdleOrEnds)
{
    std::string const waiting_line = "[tovrek_lib][INFO] found an engine left running ";
    for (bool ends_by_itself : { false, true }) {
        SCOPED_TRACE(ends_by_itself ? "it ends by itself" : "it falls idle");
        Clearing clearing;
        LeftoverEngine engine(clearing.data.path(), {});
        engine.jobs(true);
        clearing.start();

        // Three busy passes, 2 s apart: one line, an event every pass, and no end.
        ASSERT_TRUE(clearing.platform->wait_until([](FakePlatform& p) { return p.emitted_count_locked() >= 3; }));
        EXPECT_FALSE(clearing.done.load());
        EXPECT_EQ(untimed(clearing.log.lines()), std::vector<std::string> { waiting_line + engine.pid_and_port()
                                                                   + " that is still generating; waiting for it to finish before starting" });
        EXPECT_TRUE(engine.running());
        EXPECT_TRUE(engine.signals().empty());

        if (ends_by_itself)
            kill(engine.pid(), SIGTERM);
        else
            engine.jobs(false);
        ASSERT_TRUE(clearing.finishes());
        EXPECT_FALSE(engine.running());
        EXPECT_GE(clearing.waiting_events(), 3u);
        auto lines = untimed(clearing.log.lines());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1],
            ends_by_itself ? "[tovrek_lib][INFO] engine record: left as it is, the engine it names is not running; the new "
                             "engine replaces it"
                           : "[tovrek_lib][INFO] found an engine left running by a Tovrek that was closed without stopping "
                             "it " + engine.pid_and_port() + "; nothing was generating, so it was stopped before starting this one");
    }
}

TEST(LeftoverClearing, AnotherPidOnThePortIsNoAnswerAndAfterFiveTheRecordedEngineIsStopped)
{
    Clearing clearing;
    LeftoverEngine engine(clearing.data.path(), { true, false, 999999 });
    write_file(clearing.data / "engine.json",
        "{\"pid\":" + std::to_string(engine.pid()) + ",\"port\":" + std::to_string(engine.port()) + "}");

    auto started = std::chrono::steady_clock::now();
    clearing.start();
    ASSERT_TRUE(clearing.finishes(std::chrono::seconds(20)));
    auto took = std::chrono::steady_clock::now() - started;

    // Five queries 2 s apart: four sleeps between them.
    EXPECT_GE(took, std::chrono::seconds(8));
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.signals(), std::vector<std::string> { "SIGTERM" });
    EXPECT_EQ(untimed(clearing.log.lines()), std::vector<std::string> {
        "[tovrek_lib][INFO] found an engine left running by a Tovrek that was closed without stopping it "
        + engine.pid_and_port() + "; it stopped answering, so it was stopped before starting this one" });
    EXPECT_TRUE(clearing.platform->emitted().empty());
}

// A record that is no regular file, or one that never ends, counts as no record: the start goes on at once.
TEST(LeftoverClearing, ARecordThatIsNoRegularFileIsNoRecord)
{
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const&)> make;
    };
    Case const cases[] = {
        { "a FIFO", [](auto const& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); } },
        { "a link to /dev/zero", [](auto const& record) { std::filesystem::create_symlink("/dev/zero", record); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Clearing clearing;
        auto record = clearing.data / "engine.json";
        c.make(record);
        clearing.start();
        bool finished = clearing.finishes(std::chrono::seconds(2));
        if (!finished) // a reader stuck on the FIFO is let go by a writer that comes and goes
            ::close(::open(record.c_str(), O_WRONLY | O_NONBLOCK));
        EXPECT_TRUE(finished);
        EXPECT_TRUE(untimed(clearing.log.lines()).empty());
        EXPECT_TRUE(clearing.platform->emitted().empty());
    }
}

// The question to a leftover engine follows no redirect and reads no answer over 64 KiB: the record's port answers
// by turns with a redirect to a server that says "busy" and with a "busy" that is too long. Neither counts, so
// after five passes the engine is stopped as one that stopped answering.
TEST(LeftoverClearing, ARedirectOrAnOverlongAnswerIsNoAnswer)
{
    Clearing clearing;
    LeftoverEngine engine(clearing.data.path(), {});
    std::string const busy = "{\"pid\":" + std::to_string(engine.pid()) + ",\"jobs\":{\"safeToRestart\":false}";
    HttpTestServer elsewhere;
    elsewhere.route("/api/version", answer_with(busy + "}"));
    auto const redirect = redirect_to(elsewhere.url("/api/version"));
    auto const overlong = answer_with(busy + ",\"padding\":\"" + std::string(max_engine_answer, 'x') + "\"}");
    HttpTestServer front;
    front.route("/api/version", redirect);
    write_file(clearing.data / "engine.json",
        "{\"pid\":" + std::to_string(engine.pid()) + ",\"port\":" + std::to_string(front.port()) + "}");

    clearing.start();
    std::size_t asked = 0;
    bool finished = until_true([&] {
        if (auto now = front.requests().size(); now != asked) {
            asked = now;
            front.route("/api/version", asked % 2 == 1 ? overlong : redirect);
        }
        return clearing.done.load();
    }, std::chrono::seconds(20));
    ASSERT_TRUE(finished);

    EXPECT_EQ(front.requests().size(), 5u);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(clearing.platform->emitted().empty());
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(untimed(clearing.log.lines()), std::vector<std::string> {
        "[tovrek_lib][INFO] found an engine left running by a Tovrek that was closed without stopping it (pid "
        + std::to_string(engine.pid()) + ", port " + std::to_string(front.port())
        + "); it stopped answering, so it was stopped before starting this one" });
}
