// Inspections of real processes: the stand-in engine run by Node.js, other programs, and engines whose starter
// goes away.

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LeftoverReasons.h"
#include "Processes.h"
#include "TempFolder.h"
#include "leftover/Leftover.h"

using namespace tovrek::leftover;
using namespace tovrek::testing;
using namespace tovrek::testing::leftover_reasons;

namespace {

constexpr std::uint16_t port = 48123;


class InspectProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(node_runtime().empty()) << "no Node.js runtime on PATH";
        std::filesystem::create_directory(data);
        std::filesystem::create_directory(other);
        std::filesystem::create_directory_symlink(data, link);
    }

    TempFolder scratch;
    std::filesystem::path data = scratch.path() / "data";
    std::filesystem::path other = scratch.path() / "other";
    std::filesystem::path link = scratch.path() / "link";
};

// This test program stands for a running shell: the engines it starts are its children, and the parent's program
// file has the same name as this program's.
TEST_F(InspectProcess, EngineOfALiveShell)
{
    auto engine = start_engine(scratch.path() / "ready", { "GS_DATA_DIR=" + link.string(), "TOVREK_PACKAGED=1" });
    ASSERT_TRUE(engine);
    auto started = facts(engine->pid()).value().started_secs;

    struct Case {
        char const* name;
        std::filesystem::path record_folder;
        std::optional<std::int64_t> started_at;
        std::filesystem::path inspected;
        Leftover expected;
    };
    Case const cases[] = {
        { "record written 2 s before the start, folder reached through a link", data, started - 2, data,
            Foreign { other_copy } },
        { "record written 3 s before the start", data, started - 3, data, Stale { later_program } },
        { "record written after the start", data, started + 60, data, Foreign { other_copy } },
        { "record without a start time", data, std::nullopt, data, Foreign { other_copy } },
        { "inspected through the link itself", data, started, link, Foreign { other_copy } },
        { "record in another data folder", other, started, other, Stale { other_folder } },
    };
    for (auto const& c : cases) {
        write_record(c.record_folder, engine->pid(), port, c.started_at);
        EXPECT_EQ(inspect(c.inspected), c.expected) << c.name;
    }
}

TEST_F(InspectProcess, EnginesNotStartedByTheApp)
{
    std::vector<std::string> marks[] = { {}, { "TOVREK_PACKAGED=true" }, { "TOVREK_PACKAGED=" },
        { "TOVREK_PACKAGED=01" } };
    for (auto const& mark : marks) {
        auto env = mark;
        env.push_back("GS_DATA_DIR=" + data.string());
        auto engine = start_engine(scratch.path() / ("ready" + std::to_string(&mark - marks)), env);
        ASSERT_TRUE(engine);
        write_record(data, engine->pid(), port, facts(engine->pid()).value().started_secs);
        EXPECT_EQ(inspect(data), Leftover(Foreign { not_app })) << (mark.empty() ? "unmarked" : mark.front());
    }
}

TEST_F(InspectProcess, RecordsThatNameNoEngine)
{
    auto ended = Child::start({ program_on_path("true").string() }, {});
    ASSERT_TRUE(ended && ended->wait_for_end(10s));
    write_record(data, ended->pid(), port);
    EXPECT_EQ(inspect(data), Leftover(Stale { not_running }));

    std::vector<std::string> env { "GS_DATA_DIR=" + data.string(), "TOVREK_PACKAGED=1" };
    auto sleeper = Child::start({ program_on_path("sleep").string(), "30" }, env);
    ASSERT_TRUE(sleeper);
    ASSERT_TRUE(wait_until([&] {
        auto found = facts(sleeper->pid());
        return found && found->args.size() == 2;
    }));
    write_record(data, sleeper->pid(), port);
    EXPECT_EQ(inspect(data), Leftover(Stale { not_engine }));

    // The runtime itself, but running no server.js.
    auto script = Child::start({ node_runtime().string(), "-e", "setInterval(() => {}, 1000)" }, env);
    ASSERT_TRUE(script);
    ASSERT_TRUE(wait_until([&] {
        auto found = facts(script->pid());
        return found && found->exe_path == node_runtime().string();
    }));
    write_record(data, script->pid(), port);
    EXPECT_EQ(inspect(data), Leftover(Stale { not_engine }));
}

// An engine whose parent is a forked copy of this test program, the starter, until release() makes the starter
// exit. The orphan then goes to pid 1 or, with a subreaper, to a process of this test that by then runs `sleep`:
// a parent that lives but is not a shell.
class StarterAndEngine {
public:
    enum class Adopter {
        FirstProcess,
        SleepingSubreaper,
    };

    StarterAndEngine(Adopter adopter, std::filesystem::path const& ready, std::vector<std::string> env)
        : m_adopter(adopter)
    {
        // Everything the forked processes use is made before the fork.
        std::vector<std::string> argv { node_runtime().string(), engine_script().string(), "--ready=" + ready.string() };
        std::vector<std::string> sleep_argv { program_on_path("sleep").string(), "600" };
        auto engine_args = pointers(argv);
        auto engine_env = pointers(env);
        auto sleep_args = pointers(sleep_argv);
        int report[2], go[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
            return;

        auto run_starter = [&]() {
            ::close(go[1]);
            ::close(report[0]);
            pid_t engine = ::fork();
            if (engine == 0) {
                ::execve(engine_args[0], engine_args.data(), engine_env.data());
                ::_exit(127);
            }
            pid_t me = ::getpid();
            pid_t both[2] = { me, engine };
            (void)!::write(report[1], both, sizeof both);
            char byte;
            while (::read(go[0], &byte, 1) < 0 && errno == EINTR) { }
            ::_exit(0);
        };

        pid_t child = ::fork();
        if (child == 0) {
            if (adopter == Adopter::FirstProcess)
                run_starter();
            ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
            pid_t starter = ::fork();
            if (starter == 0)
                run_starter();
            ::close(go[0]);
            ::close(go[1]);
            ::close(report[0]);
            ::close(report[1]);
            while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) { }
            ::execve(sleep_args[0], sleep_args.data(), engine_env.data());
            ::_exit(127);
        }
        ::close(report[1]);
        ::close(go[0]);
        m_go = go[1];
        if (adopter == Adopter::SleepingSubreaper)
            m_subreaper = child;
        pid_t both[2] = { -1, -1 };
        if (::read(report[0], both, sizeof both) == sizeof both) {
            m_starter = both[0];
            m_engine = both[1];
        }
        ::close(report[0]);
        if (m_engine > 0)
            m_ready = wait_until([&] { return std::filesystem::exists(ready); });
    }

    ~StarterAndEngine()
    {
        if (m_engine > 0)
            ::kill(m_engine, SIGKILL);
        release_starter();
        if (m_adopter == Adopter::SleepingSubreaper) {
            // Take over whatever the subreaper still holds so that nothing is left unreaped.
            ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
            ::kill(m_subreaper, SIGKILL);
            reap(m_subreaper);
            reap(m_engine);
            reap(m_starter);
            ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        }
    }

    bool ready() const { return m_ready; }
    pid_t engine() const { return m_engine; }
    pid_t starter() const { return m_starter; }
    pid_t subreaper() const { return m_subreaper; }

    // The starter exits; returns once the engine has another parent.
    bool release()
    {
        release_starter();
        return wait_until([&] {
            auto found = facts(m_engine);
            if (!found || found->parent_pid == static_cast<std::uint32_t>(m_starter))
                return false;
            // Wait for the subreaper to have become `sleep` as well.
            if (m_adopter == Adopter::FirstProcess)
                return true;
            auto subreaper = facts(m_subreaper);
            return subreaper && subreaper->exe_path.ends_with("/sleep");
        });
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& strings)
    {
        std::vector<char*> result;
        for (auto& text : strings)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    static void reap(pid_t pid)
    {
        if (pid > 0)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
    }

    void release_starter()
    {
        if (m_go < 0)
            return;
        (void)!::write(m_go, "x", 1);
        ::close(m_go);
        m_go = -1;
        if (m_adopter == Adopter::FirstProcess)
            reap(m_starter);
    }

    Adopter m_adopter;
    pid_t m_starter = -1;
    pid_t m_engine = -1;
    pid_t m_subreaper = -1;
    int m_go = -1;
    bool m_ready = false;
};

TEST_F(InspectProcess, AbandonedOnceTheStarterIsGoneToTheFirstProcess)
{
    StarterAndEngine engine(StarterAndEngine::Adopter::FirstProcess, scratch.path() / "ready",
        { "GS_DATA_DIR=" + data.string(), "TOVREK_PACKAGED=1" });
    ASSERT_TRUE(engine.ready());
    write_record(data, engine.engine(), port, facts(engine.engine()).value().started_secs);

    EXPECT_EQ(facts(engine.engine()).value().parent_pid, static_cast<std::uint32_t>(engine.starter()));
    EXPECT_EQ(inspect(data), Leftover(Foreign { other_copy }));

    ASSERT_TRUE(engine.release());
    auto found = facts(engine.engine());
    ASSERT_TRUE(found);
    // Without a subreaper among this test's ancestors the orphan goes to pid 1; in a desktop session it goes to
    // the session's manager instead, which adopts this test's orphans as well.
    RecordProperty("adopted_by", std::to_string(found->parent_pid));
    EXPECT_EQ(inspect(data), Leftover(Abandoned { engine.engine(), port }));
}

// A subreaper that is not among this test's ancestors is not where this test's orphans go: to this test it is a
// live program like any other, so its engine is left alone.
TEST_F(InspectProcess, ForeignWhenAdoptedByAnotherSessionsSubreaper)
{
    StarterAndEngine engine(StarterAndEngine::Adopter::SleepingSubreaper, scratch.path() / "ready",
        { "GS_DATA_DIR=" + data.string(), "TOVREK_PACKAGED=1" });
    ASSERT_TRUE(engine.ready());
    write_record(data, engine.engine(), port, facts(engine.engine()).value().started_secs);

    EXPECT_EQ(facts(engine.engine()).value().parent_pid, static_cast<std::uint32_t>(engine.starter()));
    EXPECT_EQ(inspect(data), Leftover(Foreign { other_copy }));

    ASSERT_TRUE(engine.release());
    auto found = facts(engine.engine());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->parent_pid, static_cast<std::uint32_t>(engine.subreaper()));
    EXPECT_EQ(inspect(data), Leftover(Foreign { other_copy }));
}

// An engine started by hand from a terminal: its parent is a live shell, whatever that program is called, so it is
// left alone. Once that shell is gone the engine is an orphan, adopted by whatever adopts this test's orphans (pid
// 1, a session's subreaper, or this test itself when it is one), and it is cleared.
TEST_F(InspectProcess, EngineOfALiveTerminalShellIsLeftAloneAndClearedOnceOrphaned)
{
#if defined(__SANITIZE_THREAD__)
    // Learning the adopter makes an orphan with fork() while this program's threads run, which the thread sanitizer
    // cannot follow (the copy hangs in its runtime). The normal and address-sanitizer runs take this test.
    GTEST_SKIP() << "fork() in a threaded program under the thread sanitizer";
#endif
    for (bool test_is_subreaper : { false, true }) {
        SCOPED_TRACE(test_is_subreaper ? "this test adopts orphans" : "orphans go to this test's adopter");
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, test_is_subreaper ? 1 : 0, 0, 0, 0), 0);
        auto ready = scratch.path() / (test_is_subreaper ? "ready-subreaper" : "ready-first");
        std::string const command = "\"$0\" \"$@\" & wait";
        auto shell = Child::start({ program_on_path("sh").string(), "-c", command, node_runtime().string(),
                                      engine_script().string(), "--ready=" + ready.string() },
            { "GS_DATA_DIR=" + data.string(), "TOVREK_PACKAGED=1" });
        ASSERT_TRUE(shell);
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready) && std::filesystem::file_size(ready) > 0; }));
        pid_t engine = 0;
        std::ifstream(ready) >> engine;
        auto started = facts(engine).value().started_secs;
        ASSERT_EQ(facts(engine).value().parent_pid, static_cast<std::uint32_t>(shell->pid()));
        write_record(data, engine, port, started);

        EXPECT_EQ(inspect(data), Leftover(Foreign { other_copy }));
        EXPECT_FALSE(shell->has_ended());

        ::kill(shell->pid(), SIGKILL);
        ASSERT_TRUE(shell->wait_for_end(10s));
        ASSERT_TRUE(wait_until([&] {
            auto found = facts(engine);
            return found && found->parent_pid != static_cast<std::uint32_t>(shell->pid());
        }));
        if (test_is_subreaper) {
            EXPECT_EQ(facts(engine).value().parent_pid, static_cast<std::uint32_t>(::getpid()));
        }
        auto verdict = inspect(data);
        auto* abandoned = std::get_if<Abandoned>(&verdict);
        ASSERT_TRUE(abandoned) << "the orphan's parent is pid " << facts(engine).value().parent_pid;
        EXPECT_EQ(abandoned->pid, engine);
        ASSERT_TRUE(abandoned->process);
        EXPECT_TRUE(stop(*abandoned->process, started));
        if (test_is_subreaper)
            while (::waitpid(engine, nullptr, 0) < 0 && errno == EINTR) { }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}
