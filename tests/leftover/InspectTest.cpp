// The inspection's decisions over crafted process facts; InspectProcessTest.cpp runs the same questions against
// real processes.

#include <fstream>

#include <gtest/gtest.h>

#include "LeftoverReasons.h"
#include "TempFolder.h"
#include "leftover/FolderMatch.h"
#include "leftover/Inspect.h"

using namespace tovrek::leftover;
using namespace tovrek::testing::leftover_reasons;

namespace {

// Must match the pid written as plain text in the record of SetUp and in the records of the later
// tests, since nothing ties the two together in the code.
constexpr std::int32_t engine_pid = 4242;
constexpr std::uint16_t engine_port = 8123;
// The record's startedAt in whole seconds; its .678 fraction is dropped.
constexpr std::int64_t record_time = 1704164645; // 2024-01-02T03:04:05Z


// Each test gets its own folder with a good record in it, and engine() gives facts that pass every
// check, so a test changes one thing and sees which verdict follows. verdict() hands those facts
// to inspect through callbacks, so no real process is looked up.
class Inspect : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(folder.path() / "engine.json")
            << R"({"pid": 4242, "port": 8123, "startedAt": "2024-01-02T03:04:05.678Z"})";
    }

    // An engine as the shell launches it, on this test's folder, orphaned to pid 1.
    Facts engine() const
    {
        Facts facts;
        facts.exe_path = "/Applications/Tovrek.app/Contents/Resources/resources/node";
        // The cases rely on this order: the script path is args[2], which some of them lengthen by
        // one character.
        facts.args = { facts.exe_path, "--max-old-space-size=4096",
            "/Applications/Tovrek.app/Contents/Resources/resources/app/server.js" };
        // TOVREK_PACKAGED has to stay last, because the case without the packaged mark drops it
        // with pop_back.
        facts.env = { { "HOME", "/Users/a" }, { "GS_DATA_DIR", folder.path().string() }, { "TOVREK_PACKAGED", "1" } };
        facts.started_secs = record_time;
        facts.parent_pid = 1;
        return facts;
    }

    // The process that adopts orphans here is pid `adopter` (0: none but pid 1).
    Leftover verdict(std::optional<Facts> facts, std::uint32_t adopter = subreaper_pid) const
    {
        // The first callback stands for the process lookup and also checks that inspect asks for
        // the pid from the record; an empty optional means that no such process runs. The second
        // tells whether a parent pid belongs to the adopter of orphans.
        return inspect(folder.path(), [&](std::int32_t pid) {
            EXPECT_EQ(pid, engine_pid);
            return facts;
        }, [&](std::uint32_t parent_pid) { return adopter != 0 && parent_pid == adopter; });
    }

    // Differs from pid 1 and from the 901 used as a live parent, so each of the three parent cases
    // is told apart.
    static constexpr std::uint32_t subreaper_pid = 900;

    tovrek::testing::TempFolder folder;
};

TEST_F(Inspect, JudgesTheProcessStepByStep)
{
    struct Case {
        char const* name;
        std::function<void(Facts&)> change;
        Leftover expected;
    };
    Leftover const abandoned = Abandoned { engine_pid, engine_port };
    // Overwrites every pair of that name but adds none, so a variable that engine() does not set
    // has to be appended by the case itself.
    auto set_env = [](Facts& f, std::string name, std::string value) {
        for (auto& [key, old] : f.env)
            if (key == name)
                old = value;
    };
    // The start time may be up to 2 s past the record: 1704164647 still counts as the recorded
    // engine, 1704164648 as a later program. There is no lower bound, so a whole day earlier
    // passes too.
    Case const cases[] = {
        { "orphan of pid 1", [](Facts&) {}, abandoned },
        { "started 2 s after the record", [](Facts& f) { f.started_secs = record_time + 2; }, abandoned },
        { "started long before the record", [](Facts& f) { f.started_secs = record_time - 86400; }, abandoned },
        { "started 3 s after the record", [](Facts& f) { f.started_secs = record_time + 3; }, Stale { later_program } },
        { "program file named nodejs", [](Facts& f) { f.exe_path = "/usr/bin/nodejs"; }, Stale { not_engine } },
        { "script as the only argument", [](Facts& f) { f.args = { "/app/server.js" }; }, Stale { not_engine } },
        { "script given bare", [](Facts& f) { f.args = { "node", "server.js" }; }, abandoned },
        { "script of another name", [](Facts& f) { f.args[2] += "x"; }, Stale { not_engine } },
        { "script path ending in a separator", [](Facts& f) { f.args[2] += "/"; }, Stale { not_engine } },
        { "no arguments at all", [](Facts& f) { f.args.clear(); }, Stale { not_engine } },
        { "no data folder variables", [](Facts& f) { f.env = { { "TOVREK_PACKAGED", "1" } }; }, Stale { other_folder } },
        { "another data folder", [&](Facts& f) { set_env(f, "GS_DATA_DIR", folder.path() / "elsewhere"); },
            Stale { other_folder } },
        { "empty GS_DATA_DIR, folder in GS_OUTPUT_DIR",
            [&](Facts& f) {
                // An empty GS_DATA_DIR counts as not set, so the folder is then taken from
                // GS_OUTPUT_DIR.
                set_env(f, "GS_DATA_DIR", "");
                f.env.emplace_back("GS_OUTPUT_DIR", folder.path().string());
            },
            abandoned },
        { "folder written with extra separators and dots",
            [&](Facts& f) { set_env(f, "GS_DATA_DIR", "/" + folder.path().string() + "//./"); }, abandoned },
        { "not marked as packaged",
            [](Facts& f) { f.env.pop_back(); }, Foreign { not_app } },
        { "packaged mark set to true", [&](Facts& f) { set_env(f, "TOVREK_PACKAGED", "true"); }, Foreign { not_app } },
        { "packaged mark set to 1 only in a later pair",
            [](Facts& f) { f.env.insert(f.env.begin(), { "TOVREK_PACKAGED", "0" }); }, Foreign { not_app } },
        { "packaged mark 1 first, then something else",
            [](Facts& f) { f.env.emplace_back("TOVREK_PACKAGED", "0"); }, abandoned },
        { "parent is a live program", [](Facts& f) { f.parent_pid = 901; }, Foreign { other_copy } },
        { "adopted by the session's subreaper", [](Facts& f) { f.parent_pid = subreaper_pid; }, abandoned },
        { "parent pid unknown", [](Facts& f) { f.parent_pid = 0; }, Foreign { other_copy } },
        // Earlier steps decide first.
        { "later program that is not the engine either",
            [](Facts& f) {
                // 10 s is past the 2 s allowance and /bin/sleep is not the engine either, so the
                // expected reason shows that the start time is judged before the program.
                f.started_secs = record_time + 10;
                f.exe_path = "/bin/sleep";
            },
            Stale { later_program } },
        { "not the engine and on no folder",
            [](Facts& f) {
                // Clearing the environment alone would give other_folder; getting not_engine shows
                // that the program is judged before the folder.
                f.exe_path = "/bin/sleep";
                f.env.clear();
            },
            Stale { not_engine } },
        { "another folder and not packaged",
            [&](Facts& f) {
                // Both the folder and the packaged mark are wrong here, and the folder decides:
                // the verdict is Stale, not Foreign.
                set_env(f, "GS_DATA_DIR", "/elsewhere");
                set_env(f, "TOVREK_PACKAGED", "");
            },
            Stale { other_folder } },
    };
    for (auto const& c : cases) {
        // Fresh facts for every case, so that no change leaks into the next one.
        auto facts = engine();
        c.change(facts);
        EXPECT_EQ(verdict(facts), c.expected) << c.name;
    }
    EXPECT_EQ(verdict(std::nullopt), Leftover { Stale { not_running } });
}

// A parent's program name says nothing: only being adopted by pid 1 or the subreaper makes an engine an orphan.
TEST_F(Inspect, OnlyAnOrphanHasLostItsStarter)
{
    auto facts = engine();
    facts.parent_pid = subreaper_pid;
    // The same parent pid 900 gives opposite verdicts depending only on the adopter callback; pid
    // 1 below counts as an adopter even when the callback says no.
    EXPECT_EQ(verdict(facts, 0), Leftover(Foreign { other_copy })) << "no subreaper: pid 900 is an ordinary program";
    EXPECT_EQ(verdict(facts, subreaper_pid), Leftover(Abandoned { engine_pid, engine_port }));
    facts.parent_pid = 1;
    EXPECT_EQ(verdict(facts, 0), Leftover(Abandoned { engine_pid, engine_port }));
}

TEST_F(Inspect, SkipsTheStartTimeCheckWithoutAUsableTime)
{
    auto facts = engine();
    // An hour past the record would give later_program if the time were compared, so an Abandoned
    // verdict proves that the check was skipped. The records have no startedAt, one with a space
    // in place of the T, and one given as a number.
    facts.started_secs = record_time + 3600;
    for (char const* record : { R"({"pid": 4242, "port": 8123})",
             R"({"pid": 4242, "port": 8123, "startedAt": "2024-01-02 03:04:05.678Z"})",
             R"({"pid": 4242, "port": 8123, "startedAt": 1704164645})" }) {
        // The temporary stream closes at the end of this statement, so the whole record is on disk
        // before inspect reads it.
        std::ofstream(folder.path() / "engine.json", std::ios::trunc) << record;
        EXPECT_EQ(verdict(facts), Leftover(Abandoned { engine_pid, engine_port })) << record;
    }
}

TEST_F(Inspect, GivesAbsentWithoutAUsableRecordAndAsksNothing)
{
    bool asked = false;
    // Both callbacks would answer in favour of an abandoned engine, so Absent can only come from
    // the record itself.
    auto ask = [&](std::int32_t) -> std::optional<Facts> {
        asked = true;
        return engine();
    };
    auto is_adopter = [&](std::uint32_t) {
        asked = true;
        return true;
    };
    // Besides text that is no JSON object, a record is unusable when it names pid 1 or gives the
    // port as a string.
    for (char const* record : { "", "not json", "[1, 2]", R"({"pid": 1, "port": 8123})",
             R"({"pid": 4242, "port": "8123"})" }) {
        std::ofstream(folder.path() / "engine.json", std::ios::trunc) << record;
        EXPECT_EQ(inspect(folder.path(), ask, is_adopter), Leftover(Absent {})) << record;
    }
    std::filesystem::remove(folder.path() / "engine.json");
    EXPECT_EQ(inspect(folder.path(), ask, is_adopter), Leftover(Absent {}));
    // One check covers all six calls above: the five bad records and the missing file.
    EXPECT_FALSE(asked);
}

TEST(FolderMatch, ResolvesLinksAndIgnoresSeparators)
{
    tovrek::testing::TempFolder scratch;
    auto real = scratch.path() / "real";
    auto nested = real / "nested";
    std::filesystem::create_directories(nested);
    std::filesystem::create_directory_symlink(real, scratch.path() / "link");
    auto text = real.string();

    EXPECT_TRUE(same_folder(real, scratch.path() / "link"));
    // Appending an empty part adds a trailing separator to the link's path.
    EXPECT_TRUE(same_folder(scratch.path() / "link" / "", real));
    EXPECT_TRUE(same_folder(nested / "..", real));
    EXPECT_TRUE(same_folder(text + "///", "//" + text));
    EXPECT_FALSE(same_folder(real, nested));
    EXPECT_FALSE(same_folder(real, scratch.path()));

    // Paths that do not resolve are compared as given, still without regard to separators.
    EXPECT_TRUE(same_folder("/no/such//folder/", "/no/such/folder"));
    // Separators are ignored only as far as the path stays absolute: a leading one still matters.
    EXPECT_FALSE(same_folder("/no/such/folder", "no/such/folder"));
    EXPECT_FALSE(same_folder("/no/such/folder", "/no/such/other"));
    // Both name the same place through the link, but since it does not exist the link is not
    // followed and the texts differ.
    EXPECT_FALSE(same_folder(real / "missing", scratch.path() / "link" / "missing"));
}

}
