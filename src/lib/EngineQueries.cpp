#include "lib/EngineQueries.h"

#include <optional>
#include <string>

#include "lib/VersionAnswer.h"

namespace tovrek {

namespace {

// True only when the count the answer names is an integer token greater than 0.
bool job_count_positive(std::uint16_t port, std::optional<std::uint64_t> VersionAnswer::*count)
{
    auto response = http_get(engine_query(port, std::chrono::seconds(2)));
    if (!response || response->status >= 400)
        return false;
    auto value = read_version_answer(response->body).*count;
    return value && *value > 0;
}

}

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

bool follow_on_running(std::uint16_t port)
{
    return job_count_positive(port, &VersionAnswer::follow_on);
}

bool image_job_running(std::uint16_t port)
{
    return job_count_positive(port, &VersionAnswer::processing_image);
}

}
