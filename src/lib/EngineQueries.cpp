/*
 * Builds the version request and boils its answer down to two flags; a failed request, a status
 * from 400 up or an absent number leaves them false.
 */
#include "lib/EngineQueries.h"

#include <string>

#include "lib/VersionAnswer.h"

namespace tovrek {

HttpRequest engine_query(std::uint16_t port, std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
    request.redirects = Redirects::none;
    request.timeout = timeout;
    request.direct = true;
    request.max_body = max_engine_answer;
    return request;
}

EngineJobs engine_jobs(std::uint16_t port)
{
    auto response = http_get(engine_query(port, std::chrono::seconds(2)));
    if (!response || response->status >= 400)
        return {};
    auto answer = read_version_answer(response->body);
    return { answer.processing_image.value_or(0) > 0, answer.follow_on.value_or(0) > 0 };
}

bool follow_on_running(std::uint16_t port)
{
    // Sends a request of its own, so calling it beside engine_jobs may mix two moments.
    return engine_jobs(port).follow_on;
}

}
