// The script that delivers an emitted event: from the body a page sends to "/event/emit" to the text evaluated in
// every listening page. Its arguments must be plain JSON (so the page runs nothing but the dispatch) and carry the
// event and payload unchanged.

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "framework/PageCall.h"
#include "framework/PageInterface.h"
#include "support/Utf8.h"

using namespace tovrek::framework;
using tovrek::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto body = tovrek::fuzz::text_of(data, size);
    auto call = parse_page_call("/event/emit", body);
    if (!call)
        return 0;

    auto script = event_dispatch_script(call->name, call->value);
    require(tovrek::is_valid_utf8(script), "the script is UTF-8");
    constexpr std::string_view head = "window.__tovrek && window.__tovrek.__dispatch(";
    constexpr std::string_view tail = ");";
    require(script.starts_with(head) && script.ends_with(tail), "the script is one dispatch call");

    auto arguments = std::string_view(script).substr(head.size(), script.size() - head.size() - tail.size());
    auto parsed = nlohmann::json::parse("[" + std::string(arguments) + "]", nullptr, false);
    require(parsed.is_array() && parsed.size() == 2, "the arguments are two JSON values");
    if (tovrek::is_valid_utf8(body)) {
        require(parsed[0] == call->name, "the event arrives unchanged");
        require(parsed[1] == call->value, "the payload arrives unchanged");
    }
    return 0;
}
