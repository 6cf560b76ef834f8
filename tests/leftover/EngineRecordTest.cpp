/*
 * Checks how an engine's pid, port and optional start time are taken from JSON text and from
 * engine.json in a data folder. The first test feeds text straight to parse_engine_record; the
 * other two go through read_engine_record and vary what lies at that path. Those two use a
 * temporary folder of their own, and the last clears it between cases so that no case sees what an
 * earlier one left.
 */
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempFolder.h"
#include "leftover/EngineRecord.h"

using namespace tovrek::leftover;

namespace {

struct RecordCase {
    char const* json;
    std::optional<std::int32_t> pid; // nothing: the record counts as absent
    // Compared only when pid is set, so the rejected cases can leave it and started_at at their
    // defaults.
    std::uint16_t port = 0;
    std::optional<std::int64_t> started_at = std::nullopt;
};

// Accepted pids run from 2 to 2147483647 and ports from 1 to 65535, with cases on both sides of
// these limits. A number written with a fraction or exponent is refused even when its value is
// whole, as 8080.0 is. In the first case the time becomes 1704164645 whole seconds since 1970, the
// .678 being dropped.
TEST(EngineRecord, AcceptsOnlyIntegerTokensInRange)
{
    RecordCase const cases[] = {
        { R"({"pid": 4242, "port": 8080, "startedAt": "2024-01-02T03:04:05.678Z"})", 4242, 8080, 1704164645 },
        { R"({"pid": 2, "port": 1, "other": [1, 2], "version": "1.0"})", 2, 1 },
        { R"({"pid": 2147483647, "port": 65535})", 2147483647, 65535 },
        { R"({"port": 8080, "pid": 4242})", 4242, 8080 },
        // startedAt that is missing, not a string or not accepted only drops the start-time check.
        { R"({"pid": 4242, "port": 8080, "startedAt": 1704164645})", 4242, 8080 },
        { R"({"pid": 4242, "port": 8080, "startedAt": "2024-01-02 03:04:05.678Z"})", 4242, 8080 },
        { R"({"pid": 4242, "port": 8080, "startedAt": null})", 4242, 8080 },
        { R"({"pid": 4242, "port": 0})", std::nullopt },
        { R"({"pid": 4242, "port": 65536})", std::nullopt },
        { R"({"pid": 4242, "port": "8080"})", std::nullopt },
        { R"({"pid": 4242, "port": 8080.0})", std::nullopt },
        { R"({"pid": 4242, "port": 8.08e3})", std::nullopt },
        { R"({"pid": 4242, "port": -8080})", std::nullopt },
        { R"({"pid": 4242, "port": true})", std::nullopt },
        { R"({"pid": 4242})", std::nullopt },
        { R"({"pid": 0, "port": 8080})", std::nullopt },
        { R"({"pid": 1, "port": 8080})", std::nullopt },
        { R"({"pid": -0, "port": 8080})", std::nullopt },
        { R"({"pid": 2147483648, "port": 8080})", std::nullopt },
        { R"({"pid": 18446744073709551617, "port": 8080})", std::nullopt },
        { R"({"pid": 4242.5, "port": 8080})", std::nullopt },
        { R"({"port": 8080})", std::nullopt },
        { R"([4242, 8080])", std::nullopt },
        { R"("engine")", std::nullopt },
        { R"(null)", std::nullopt },
        { R"()", std::nullopt },
        { R"({"pid": 4242, "port": 8080)", std::nullopt },
        { R"({"pid": 4242, "port": 8080} trailing)", std::nullopt },
        { "{\"pid\": 4242, \"port\": 8080, \"name\": \"\xff\"}", std::nullopt },
    };
    for (auto const& c : cases) {
        auto record = parse_engine_record(c.json);
        // This has to be an ASSERT: it ends the test on a mismatch, so a record found below
        // guarantees that c.pid holds a value to dereference.
        ASSERT_EQ(record.has_value(), c.pid.has_value()) << c.json;
        if (!record)
            continue;
        EXPECT_EQ(record->pid, *c.pid) << c.json;
        EXPECT_EQ(record->port, c.port) << c.json;
        EXPECT_EQ(record->started_at, c.started_at) << c.json;
    }
}

TEST(EngineRecord, IsReadFromTheDataFolder)
{
    tovrek::testing::TempFolder folder;
    EXPECT_FALSE(read_engine_record(folder.path()));

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(folder.path() / "engine.json") << R"({"pid": 77, "port": 9000})";
    auto record = read_engine_record(folder.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, 77);
    EXPECT_EQ(record->port, 9000);

    std::ofstream(folder.path() / "engine.json", std::ios::trunc) << "";
    EXPECT_FALSE(read_engine_record(folder.path()));

    // The file has to go first, since a directory cannot be created where a file already sits.
    std::filesystem::remove(folder.path() / "engine.json");
    std::filesystem::create_directory(folder.path() / "engine.json");
    EXPECT_FALSE(read_engine_record(folder.path()));
}

// Only a regular file of at most 64 KiB is a record, a link to one included; nothing else is read, and nothing waits.
TEST(EngineRecord, OnlyARegularFileOfAtMost64KiBIsRead)
{
    namespace fs = std::filesystem;
    tovrek::testing::TempFolder folder;
    auto const record = folder.path() / "engine.json";
    auto const elsewhere = folder.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // Trailing spaces are valid JSON whitespace, so the padded texts differ in size alone. The
    // text is 25 characters long, so 65536 bytes take 65511 spaces; a size below 25 would wrap the
    // subtraction.
    auto padded = [](std::size_t size) {
        std::string const text = R"({"pid": 77, "port": 9000})";
        return text + std::string(size - text.size(), ' ');
    };

    struct RecordCase {
        char const* name;
        std::function<void()> make; // puts something at engine.json
        bool read;
    };
    // The lambdas capture the paths by reference and do nothing until the loop calls them. An
    // ASSERT inside one leaves that lambda only, not the test.
    RecordCase const cases[] = {
        { "a link to a record", [&] {
             std::ofstream(elsewhere / "record.json") << R"({"pid": 77, "port": 9000})";
             fs::create_symlink(elsewhere / "record.json", record);
         }, true },
        { "exactly 64 KiB", [&] { std::ofstream(record) << padded(max_record_size); }, true },
        { "64 KiB and a byte", [&] { std::ofstream(record) << padded(max_record_size + 1); }, false },
        { "a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, false },
        { "a link to a FIFO", [&] {
             ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
             fs::create_symlink(elsewhere / "fifo", record);
         }, false },
        { "a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", record); }, false },
        { "a link to nowhere", [&] { fs::create_symlink(elsewhere / "missing", record); }, false },
        { "a directory", [&] { fs::create_directory(record); }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and not its target, so the /dev/zero case is cleared
        // without touching the device.
        fs::remove_all(record);
        fs::remove_all(elsewhere);
        fs::create_directory(elsewhere);
        c.make();
        // Read on another thread, so that a reader that blocks shows up as a timeout here instead
        // of hanging the test at once.
        auto reading = std::async(std::launch::async, [&] { return read_engine_record(folder.path()); });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A reader stuck on a FIFO is let go by a writer that comes and goes.
            ::close(::open(record.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "reading the record waited";
        }
        // get() waits for the reader to finish, so it has to come after the attempt to release a
        // stuck one.
        auto found = reading.get();
        EXPECT_EQ(found.has_value(), c.read);
        if (found) {
            EXPECT_EQ(found->pid, 77);
        }
    }
}

}
