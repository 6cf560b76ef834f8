#include "lib/EngineQueries.h"

#include <string>

#include <nlohmann/json.hpp>

namespace tovrek {

namespace {

// True only when jobs.<field> is written as an integer token greater than 0.
bool job_count_positive(std::uint16_t port, char const* field)
{
    auto response = http_get(engine_query(port, std::chrono::seconds(2)));
    if (!response || response->status >= 400)
        return false;
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (!body.is_object())
        return false;
    auto jobs = body.find("jobs");
    if (jobs == body.end() || !jobs->is_object())
        return false;
    auto count = jobs->find(field);
    if (count == jobs->end())
        return false;
    // The parser keeps 1.0 and 1e0 as floats and -1 as a signed integer, so an unsigned value is a plain integer.
    return count->is_number_unsigned() && count->get<std::uint64_t>() > 0;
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
    return job_count_positive(port, "followOn");
}

bool image_job_running(std::uint16_t port)
{
    return job_count_positive(port, "processingImage");
}

}
