// Stopping real processes: the stand-in engine reacts to SIGTERM as each case needs, and a reaper thread in this
// test tells how it ended.

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Processes.h"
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

    EXPECT_TRUE(stop(child->pid(), started));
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
    EXPECT_TRUE(stop(child->pid(), started));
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

    EXPECT_FALSE(stop(child->pid(), started - 100));
    EXPECT_FALSE(child->has_ended());
    EXPECT_EQ(::kill(child->pid(), 0), 0);
    EXPECT_EQ(read_text(term_note), "SIGTERM\n");
}

TEST_F(Stop, IsDoneAtOnceWhenNothingRuns)
{
    auto ended = Child::start({ program_on_path("true").string() }, {});
    ASSERT_TRUE(ended && ended->wait_for_end(10s));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(ended->pid(), 0));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST_F(Stop, NeverSignalsAProcessGroup)
{
    // Pid 0 means this process's whole group. A child in a group of its own asks for it; were the signal sent, the
    // child would die of it instead of exiting.
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::_exit(stop(0, 0) ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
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
    EXPECT_TRUE(stop(child, started));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s); // SIGTERM ended it; no wait for SIGKILL
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
}
