#include "lib/LeftoverClearing.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "framework/Log.h"
#include "leftover/Leftover.h"
#include "lib/EngineQueries.h"
#include "lib/VersionAnswer.h"

namespace tovrek {

namespace {

constexpr auto pass_interval = std::chrono::seconds(2);
constexpr auto query_timeout = std::chrono::seconds(2);
constexpr int tries_before_stop = 5; // queries in a row without a usable answer

enum class Answer { Busy, Idle, NoAnswer };

// One GET /api/version to the port the record names. Only the engine the record names counts: its pid must come
// back, and it must say plainly whether stopping it now would lose anything.
Answer ask(std::int32_t pid, std::uint16_t port)
{
    auto response = http_get(engine_query(port, query_timeout));
    if (!response || response->status >= 400)
        return Answer::NoAnswer;

    auto answer = read_version_answer(response->body);
    if (answer.pid != pid || !answer.safe_to_restart)
        return Answer::NoAnswer;
    return *answer.safe_to_restart ? Answer::Idle : Answer::Busy;
}

// Through the process that the inspection pinned: a pid that changed hands during the query is never signalled.
void stop_abandoned(leftover::Abandoned const& engine, char const* reason)
{
    auto facts = engine.process ? leftover::facts(*engine.process) : std::nullopt;
    std::int64_t expected_started = facts ? facts->started_secs : 0;
    if (engine.process && leftover::stop(*engine.process, expected_started)) {
        log::lib().info("found an engine left running by a Tovrek that was closed without stopping it (pid {}, port {}); "
                        "{}, so it was stopped before starting this one",
            engine.pid, engine.port, reason);
    } else {
        log::lib().error("found an engine left running (pid {}, port {}) and could not stop it", engine.pid, engine.port);
    }
}

}

std::optional<std::filesystem::path> shell_data_folder()
{
    return leftover::data_root_from([](std::string_view name) -> std::optional<std::string> {
        if (char const* value = std::getenv(std::string(name).c_str()))
            return std::string(value);
        return std::nullopt;
    });
}

void clear_leftover(framework::App const& app)
{
    auto data_folder = shell_data_folder();
    if (!data_folder)
        return;

    int failed_tries = 0;
    bool announced = false;
    for (bool first = true;; first = false) {
        if (!first)
            std::this_thread::sleep_for(pass_interval);

        auto verdict = leftover::inspect(*data_folder);
        if (std::holds_alternative<leftover::Absent>(verdict))
            return;
        if (auto* stale = std::get_if<leftover::Stale>(&verdict)) {
            // A record left by an engine that has ended is what every clean quit leaves: only the end of a wait
            // for it is worth a line at the default level.
            log::lib().log(announced ? spdlog::level::info : spdlog::level::debug,
                "engine record: left as it is, {}; the new engine replaces it", stale->reason);
            return;
        }
        if (auto* foreign = std::get_if<leftover::Foreign>(&verdict)) {
            log::lib().warn("engine record: {}; it is not this app's to stop, so it is left running", foreign->reason);
            return;
        }

        auto const& engine = std::get<leftover::Abandoned>(verdict);
        switch (ask(engine.pid, engine.port)) {
        case Answer::Busy:
            if (!announced) {
                log::lib().info("found an engine left running (pid {}, port {}) that is still generating; waiting for it "
                                "to finish before starting",
                    engine.pid, engine.port);
                announced = true;
            }
            // Every pass, so that a start page that began listening late still hears it.
            (void)app->emit("sidecar-waiting", nullptr);
            failed_tries = 0;
            break;
        case Answer::NoAnswer:
            if (++failed_tries < tries_before_stop)
                break;
            stop_abandoned(engine, "it stopped answering");
            return;
        case Answer::Idle:
            stop_abandoned(engine, "nothing was generating");
            return;
        }
    }
}

}
