// Stopping real processes: the stand-in engine reacts to SIGTERM as each case needs, and a reaper thread in this
// test tells how it ended.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/sched.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include "Processes.h"
#include "RerunInNamespaces.h"
#include "TempFolder.h"
#include "leftover/Leftover.h"

using namespace tovrek::leftover;
using namespace tovrek::testing;

namespace {

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

PinnedProcess pinned(pid_t pid)
{
    auto process = PinnedProcess::pin(pid);
    if (!process)
        throw std::runtime_error("cannot pin process " + std::to_string(pid));
    return std::move(*process);
}

// Facts are there once the forked child has exec'd its program.
bool eventually_facts(pid_t pid)
{
    for (int tries = 0; tries < 200; ++tries) {
        if (auto found = facts(pid); found && found->exe_path.ends_with("/sleep"))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class Stop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(node_runtime().empty()) << "no Node.js runtime on PATH"; }

    std::unique_ptr<Child> engine(char const* on_term)
    {
        return start_engine(ready, { "TOVREK_PACKAGED=1" }, { std::string("--on-term=") + on_term });
    }

    TempFolder scratch;
    std::filesystem::path ready = scratch.path() / "ready";
    std::filesystem::path term_note = scratch.path() / "ready.term";
};

TEST_F(Stop, LetsAnEngineEndByItselfOnSigterm)
{
    auto child = engine("exit");
    ASSERT_TRUE(child);
    auto started = facts(child->pid()).value().started_secs;

    EXPECT_TRUE(stop(pinned(child->pid()), started));
    auto status = child->wait_for_end(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(read_text(term_note), "SIGTERM\n");
}

TEST_F(Stop, KillsAnEngineThatIgnoresSigterm)
{
    auto child = engine("ignore");
    ASSERT_TRUE(child);
    auto started = facts(child->pid()).value().started_secs;

    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(pinned(child->pid()), started));
    auto took = std::chrono::steady_clock::now() - begin;
    auto status = child->wait_for_end(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
    EXPECT_EQ(read_text(term_note), "SIGTERM\n");
    // SIGKILL comes only after the 3 s that SIGTERM is given.
    EXPECT_GE(took, 3s);
}

TEST_F(Stop, NeverKillsAProcessWithAnotherStartTime)
{
    auto child = engine("ignore");
    ASSERT_TRUE(child);
    auto started = facts(child->pid()).value().started_secs;

    EXPECT_FALSE(stop(pinned(child->pid()), started - 100));
    EXPECT_FALSE(child->has_ended());
    EXPECT_EQ(::kill(child->pid(), 0), 0);
    EXPECT_EQ(read_text(term_note), "SIGTERM\n");
}

TEST_F(Stop, IsDoneAtOnceWhenNothingRuns)
{
    auto ended = Child::start({ program_on_path("sleep").string(), "60" }, {});
    ASSERT_TRUE(ended);
    auto process = pinned(ended->pid());
    ::kill(ended->pid(), SIGKILL);
    ASSERT_TRUE(ended->wait_for_end(10s));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(process, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // A process that no longer runs cannot be pinned afresh.
    EXPECT_FALSE(PinnedProcess::pin(ended->pid()));
}

TEST_F(Stop, NeverPinsAProcessGroupOrTheFirstProcess)
{
    // Pid 0 means this process's whole group, -1 every process, and 1 is the system's first process: none of them
    // can be pinned, so no stop can be asked to signal them.
    for (std::int32_t pid : { 0, -1, -2, 1 })
        EXPECT_FALSE(PinnedProcess::pin(pid)) << pid;
}

}

TEST_F(Stop, CountsAnEndedButUnreapedProcessAsGone)
{
    // An orphan adopted by an init that never reaps stays a zombie; here this test plays that init by not waiting
    // for its child until stop has answered.
    pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(eventually_facts(child));
    auto started = facts(child).value().started_secs;

    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(pinned(child), started));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s); // SIGTERM ended it; no wait for SIGKILL
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
}

#if defined(__linux__)

namespace {

// Starts the program as a child with exactly this pid (clone3 with set_tid); -1 with errno when the pid is taken or
// this process may not choose pids (that needs CAP_SYS_ADMIN in its pid namespace).
pid_t start_with_pid(pid_t pid, std::string const& program)
{
    pid_t wanted = pid;
    clone_args args {};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    char const* argv[] = { program.c_str(), "60", nullptr };
    long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    return static_cast<pid_t>(child);
}

}

// The pinned process ends and is reaped, and another program takes over its pid; the stop is even given the
// newcomer's start time: it finds the pinned one gone at once and never signals the newcomer.
TEST_F(Stop, NeverSignalsAProcessThatTookOverThePid)
{
    auto sleep = program_on_path("sleep").string();
    auto first = Child::start({ sleep, "60" }, {});
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_until([&] { return facts(first->pid()) && facts(first->pid())->exe_path.ends_with("/sleep"); }));
    auto process = pinned(first->pid());
    ::kill(first->pid(), SIGKILL);
    ASSERT_TRUE(first->wait_for_end(10s));

    pid_t newcomer = start_with_pid(process.pid(), sleep);
    if (newcomer < 0 && errno == EPERM && !in_namespaces()) {
        // Without CAP_SYS_ADMIN: in a pid namespace of its own, made in a user namespace, this test may choose pids.
        auto passed = rerun_in_namespaces({ "--user", "--map-root-user", "--pid", "--fork", "--mount-proc" });
        if (!passed)
            GTEST_SKIP() << "this test may not choose pids (no CAP_SYS_ADMIN, no user namespaces)";
        EXPECT_TRUE(*passed) << "in a pid namespace of its own";
        return;
    }
    ASSERT_EQ(newcomer, process.pid()) << "the pid was taken meanwhile: " << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return facts(newcomer) && facts(newcomer)->exe_path.ends_with("/sleep"); }));

    EXPECT_FALSE(process.is_running());
    EXPECT_FALSE(process.signal(0));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(facts(process)) << "the newcomer's facts were taken for the pinned process's";
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(process, facts(newcomer).value().started_secs));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);

    int status = 0;
    EXPECT_EQ(::waitpid(newcomer, &status, WNOHANG), 0) << "the newcomer ended, wait status " << status;
    ::kill(newcomer, SIGKILL);
    ASSERT_EQ(::waitpid(newcomer, &status, 0), newcomer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
}

#endif
