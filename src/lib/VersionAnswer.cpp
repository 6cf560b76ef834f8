#include "lib/VersionAnswer.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace tovrek {

namespace {

using nlohmann::json;

// The parser keeps 1.0 and 1e0 as floats and -1 as a signed integer, so an unsigned value is a plain integer token.
std::optional<std::uint64_t> count_member(json const& jobs, char const* name)
{
    auto found = jobs.find(name);
    if (found == jobs.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

}

VersionAnswer read_version_answer(std::string_view body)
{
    VersionAnswer answer;
    auto document = json::parse(body, nullptr, false);
    if (!document.is_object())
        return answer;

    if (auto pid = document.find("pid"); pid != document.end() && pid->is_number_integer()) {
        // An unsigned value too large for a signed one is no pid anyone can name.
        if (!pid->is_number_unsigned())
            answer.pid = pid->get<std::int64_t>();
        else if (pid->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            answer.pid = static_cast<std::int64_t>(pid->get<std::uint64_t>());
    }

    auto jobs = document.find("jobs");
    if (jobs == document.end() || !jobs->is_object())
        return answer;
    if (auto safe = jobs->find("safeToRestart"); safe != jobs->end() && safe->is_boolean())
        answer.safe_to_restart = safe->get<bool>();
    answer.processing_image = count_member(*jobs, "processingImage");
    answer.follow_on = count_member(*jobs, "followOn");
    return answer;
}

}
