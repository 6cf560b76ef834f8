// The body of the engine's GET /api/version answer, as the quit guard, the restart gate and the leftover check
// read it.

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "lib/VersionAnswer.h"

using tovrek::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto body = tovrek::fuzz::text_of(data, size);
    auto answer = tovrek::read_version_answer(body);
    bool anything = answer.pid || answer.safe_to_restart || answer.processing_image || answer.follow_on;
    if (anything)
        require(nlohmann::json::parse(body, nullptr, false).is_object(), "only an object says anything");
    return 0;
}
