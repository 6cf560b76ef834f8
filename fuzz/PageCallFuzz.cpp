// A page call as the channel reads it (path, calling window and origin, body), then whether the shipped permission
// table admits it. The admission is checked against the rights the two pages are meant to have.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "FuzzSupport.h"
#include "framework/PageCall.h"

using namespace tovrek::framework;
using tovrek::fuzz::require;

namespace {

// The table is read on the first call and kept for the rest of the process, so later inputs cost
// no file access and all meet the same permissions.
Permissions const& shipped_permissions()
{
    static Permissions const permissions = [] {
        std::ifstream file(TOVREK_SOURCE_DIR "/config/permissions.json", std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        // The configuration text is a bare minimum; the permissions come from the file in the
        // source tree.
        auto config = parse_config(R"({"productName": "Tovrek", "version": "1.0.0"})", text.str());
        require(config.has_value(), "the shipped permission table reads");
        return Permissions(*config);
    }();
    return permissions;
}

// "http://127.0.0.1", or that with a port from 1 to 65535 written without leading zeros.
bool is_engine_origin(std::string_view origin)
{
    constexpr std::string_view base = "http://127.0.0.1";
    if (!origin.starts_with(base))
        return false;
    auto rest = origin.substr(base.size());
    if (rest.empty())
        return true;
    // rest is not empty here, so substr(1) is in range even before the colon is checked.
    auto port = rest.substr(1);
    // Five digits at most keep std::stoul from overflowing. ":41234" passes, ":080" and ":" fail
    // here, and ":65536" gets through to fail the range check below.
    if (rest.front() != ':' || port.empty() || port.size() > 5 || port.front() == '0'
        || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(std::string(port)) <= 65535;
}

// Both pages' expected rights use this list, so a command granted or withdrawn in
// config/permissions.json has to change here as well.
bool is_shell_command(std::string_view name)
{
    return name == "print_window" || name == "tovrek_check_update" || name == "tovrek_restart_to_update";
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The body comes last because the last part keeps its NULs; the other three end at the first
    // one.
    auto input = tovrek::fuzz::parts(tovrek::fuzz::text_of(data, size), 4);
    auto path = input[0], window = input[1], origin = input[2], body = input[3];

    auto call = parse_page_call(path, body);
    if (!call) {
        require(!call.error().empty(), "a refusal says why");
        return 0;
    }
    require(path == "/invoke" || path == "/event/listen" || path == "/event/unlisten" || path == "/event/emit"
            || path == "/window/close" || path == "/app/info",
        "only the known paths are calls");
    require(call->kind != PageCallKind::Invoke || !call->name.empty(), "a command has a name");

    bool admitted = is_admitted(shipped_permissions(), window, origin, *call);
    bool expected = false;
    if (window == "main" && origin == "tovrek://localhost")
        expected = call->kind != PageCallKind::Invoke || is_shell_command(call->name);
    else if (window == "main" && is_engine_origin(origin))
        expected = call->kind == PageCallKind::Invoke && is_shell_command(call->name);
    require(admitted == expected, "the shipped table admits exactly the two pages' rights");
    return 0;
}
