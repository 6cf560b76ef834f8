#include "lib/EngineReadiness.h"

#include <chrono>
#include <thread>

#include "lib/EngineQueries.h"

namespace tovrek {

namespace {

constexpr auto readiness_deadline = std::chrono::seconds(45);
constexpr auto attempt_timeout = std::chrono::seconds(3);
constexpr auto attempt_interval = std::chrono::milliseconds(150);

}

std::expected<void, std::string> wait_for_sidecar(std::uint16_t port)
{
    auto deadline = std::chrono::steady_clock::now() + readiness_deadline;
    auto request = engine_query(port, attempt_timeout);
    for (;;) {
        // Any status below 400 means the engine is up; the body is not looked at, only bounded.
        auto response = http_get(request);
        if (response && response->status < 400)
            return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string("Tovrek's engine did not start."));
        std::this_thread::sleep_for(attempt_interval);
    }
}

}
