// What /proc tells about real processes.

#include <ctime>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Processes.h"
#include "TempFolder.h"
#include "leftover/Leftover.h"

using namespace tovrek::leftover;
using namespace tovrek::testing;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(Facts, DescribeARunningEngine)
{
    TempFolder scratch;
    auto node = node_runtime();
    ASSERT_FALSE(node.empty()) << "no Node.js runtime on PATH";
    auto ready = scratch.path() / "ready";
    auto before = static_cast<std::int64_t>(std::time(nullptr));
    auto engine = start_engine(ready,
        { "GS_DATA_DIR=/data/one", "NOEQUALS", "EXPR=a=b", "TOVREK_PACKAGED=1", "K\xfe=v\xff", "", "=bare" },
        { "odd\xff" "arg", "" });
    auto after = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(engine);

    auto found = facts(engine->pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->exe_path, node.string());
    EXPECT_EQ(found->args, (std::vector<std::string> { node.string(), engine_script().string(),
                               "--ready=" + ready.string(), "odd\xEF\xBF\xBD" "arg", "" }));
    EXPECT_EQ(found->env, (Env { { "GS_DATA_DIR", "/data/one" }, { "EXPR", "a=b" }, { "TOVREK_PACKAGED", "1" },
                              { "K\xEF\xBF\xBD", "v\xEF\xBF\xBD" }, { "", "bare" } }));
    // Boot time and start ticks are both whole numbers, so the sum may lag the true start by up to 2 s.
    EXPECT_GE(found->started_secs, before - 2);
    EXPECT_LE(found->started_secs, after + 1);
    EXPECT_EQ(found->parent_pid, static_cast<std::uint32_t>(::getpid()));

    // Gathered afresh, the same process gives the same start time.
    EXPECT_EQ(facts(engine->pid()).value().started_secs, found->started_secs);
}

TEST(Facts, NoneForAPidThatIsNotRunning)
{
    auto program = program_on_path("true");
    ASSERT_FALSE(program.empty());
    auto ended = Child::start({ program.string() }, {});
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->wait_for_end(10s));
    EXPECT_FALSE(facts(ended->pid()));
    EXPECT_FALSE(facts(0));
    EXPECT_FALSE(facts(-1));
    EXPECT_FALSE(facts(2147483647));
}

TEST(Facts, GiveTheProgramFileAsStartedAfterItWasReplaced)
{
    // An update replaces the program files of running processes; the kernel then marks the path as deleted.
    TempFolder scratch;
    auto sleep = program_on_path("sleep");
    ASSERT_FALSE(sleep.empty());
    auto copy = std::filesystem::canonical(scratch.path()) / "sleep";
    std::filesystem::copy_file(std::filesystem::canonical(sleep), copy);
    auto child = Child::start({ copy.string(), "30" }, {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_until([&] {
        auto found = facts(child->pid());
        return found && found->exe_path == copy.string();
    }));
    std::filesystem::remove(copy);
    auto found = facts(child->pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->exe_path, copy.string());
}

}
