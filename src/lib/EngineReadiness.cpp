#include "lib/EngineReadiness.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include <poll.h>

#include "leftover/EngineRecord.h"
#include "lib/EngineQueries.h"
#include "support/FileWriteWatch.h"

namespace tovrek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto readiness_deadline = std::chrono::seconds(45);
constexpr auto attempt_timeout = std::chrono::seconds(3);
constexpr auto attempt_interval = std::chrono::milliseconds(150);

enum class Cue {
    PollDue,   // the next poll is due
    Listening, // the engine's record names it: it listens now
    Ended,     // the engine has ended
};

// Sleeps until the next poll is due, or until a cue comes first. Costs nothing while it waits.
Cue wait_for_cue(ReadinessCues const& cues, FileWriteWatch* record, Clock::time_point due)
{
    for (;;) {
        std::array<pollfd, 2> fds {};
        nfds_t count = 0;
        if (cues.engine_exit >= 0)
            fds[count++] = { cues.engine_exit, POLLIN, 0 };
        if (record && record->fd() >= 0)
            fds[count++] = { record->fd(), POLLIN, 0 };
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        if (left.count() <= 0)
            return Cue::PollDue;
        int ready = ::poll(fds.data(), count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            std::this_thread::sleep_until(due);
            return Cue::PollDue;
        }
        if (ready == 0)
            return Cue::PollDue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == cues.engine_exit)
                return Cue::Ended;
            // Another file, or a record of another engine: keep waiting for the poll.
            if (record->written()) {
                auto written = leftover::read_engine_record(*cues.data_folder);
                if (written && written->pid == cues.engine_pid)
                    return Cue::Listening;
            }
        }
    }
}

}

std::expected<void, std::string> wait_for_sidecar(std::uint16_t port, ReadinessCues const& cues)
{
    auto deadline = Clock::now() + readiness_deadline;
    auto request = engine_query(port, attempt_timeout);
    // Set up before the first attempt, so that a record written after it is not missed. Closed with the wait: the
    // ready engine costs nothing.
    std::optional<FileWriteWatch> record;
    if (cues.data_folder && cues.engine_pid > 0)
        record.emplace(*cues.data_folder, "engine.json");
    std::string const failure = "Tovrek's engine did not start.";
    for (;;) {
        // Any status below 400 means the engine is up; the body is not looked at, only bounded.
        auto response = http_get(request);
        if (response && response->status < 400)
            return {};
        if (Clock::now() >= deadline)
            return std::unexpected(failure);
        if (wait_for_cue(cues, record ? &*record : nullptr, Clock::now() + attempt_interval) == Cue::Ended)
            return std::unexpected(failure);
    }
}

}
