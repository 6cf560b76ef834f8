/*
 * Builds the JavaScript text that links a page with the shell. In the page, a call is a POST of
 * JSON to the endpoint with the marker header, and a response that is not ok rejects the promise
 * with the parsed body. Events go the other way: listen stores the handler in a map by event and
 * id before it tells the shell, and a dispatch script evaluated later finds it there. The shell is
 * told to unlisten only once an event's last handler is gone. The interface script has to run in a
 * page before a dispatch can reach any handler.
 */
#include "framework/PageInterface.h"

#include "framework/AssetScheme.h"

namespace tovrek::framework {

namespace {

// Placeholders ENDPOINT and MARKER are filled in below. The object is frozen and fixed on window so that other
// scripts of the page cannot swap its functions; fetch is taken before any of them runs.
constexpr std::string_view script_template = R"js((() => {
    "use strict";
    if (Object.prototype.hasOwnProperty.call(window, "__tovrek"))
        return;
    const endpoint = ENDPOINT;
    const marker = MARKER;
    const send = window.fetch.bind(window);
    const stringify = JSON.stringify;
    const parse = JSON.parse;

    const call = async (path, body) => {
        const response = await send(endpoint + path, {
            method: "POST",
            headers: { [marker]: "1" },
            body: stringify(body === undefined ? null : body),
            cache: "no-store",
        });
        const text = await response.text();
        const value = text === "" ? null : parse(text);
        if (!response.ok)
            throw value;
        return value;
    };

    const handlers = new Map(); // event → Map(id → handler)
    let next_id = 1;

    const forget = (event, id) => {
        const registered = handlers.get(event);
        if (!registered || !registered.delete(id))
            return false;
        if (registered.size > 0)
            return false;
        handlers.delete(event);
        return true;
    };

    const listen = async (event, handler) => {
        if (typeof event !== "string")
            throw new TypeError("the event name must be a string");
        if (typeof handler !== "function")
            throw new TypeError("the handler must be a function");
        const id = next_id++;
        let registered = handlers.get(event);
        if (!registered) {
            registered = new Map();
            handlers.set(event, registered);
        }
        // In place before the shell hears of it: an event sent right after the registration must find it.
        registered.set(id, handler);
        try {
            await call("/event/listen", { event });
        } catch (error) {
            forget(event, id);
            throw error;
        }
        return async () => {
            if (forget(event, id))
                await call("/event/unlisten", { event });
        };
    };

    const unlisten = async (event, handler) => {
        const registered = handlers.get(event);
        if (!registered)
            return;
        for (const [id, candidate] of [...registered])
            if (handler === undefined || candidate === handler)
                registered.delete(id);
        if (registered.size === 0) {
            handlers.delete(event);
            await call("/event/unlisten", { event });
        }
    };

    const dispatch = (event, payload) => {
        const registered = handlers.get(event);
        if (!registered)
            return;
        for (const handler of [...registered.values()]) {
            try {
                handler({ event, payload });
            } catch (error) {
                queueMicrotask(() => { throw error; });
            }
        }
    };

    const api = Object.freeze({
        invoke: (command, args) => call("/invoke", { name: String(command), args: args === undefined ? null : args }),
        listen,
        unlisten,
        emit: (event, payload) => call("/event/emit", { event: String(event), payload: payload === undefined ? null : payload }),
        window: Object.freeze({ close: () => call("/window/close", null) }),
        app: Object.freeze({ info: () => call("/app/info", null) }),
        __dispatch: dispatch,
    });
    Object.defineProperty(window, "__tovrek", { value: api, writable: false, enumerable: false, configurable: false });
})();
)js";

// Swaps the first occurrence only. The placeholder must be in the text: otherwise find gives npos
// and replace throws std::out_of_range.
void replace(std::string& text, std::string_view placeholder, std::string const& value)
{
    auto at = text.find(placeholder);
    text.replace(at, placeholder.size(), value);
}

// Compact JSON doubles as a JavaScript literal here: quotes and backslashes come out escaped, so
// the text a"b becomes "a\"b" and does not end the literal early.
std::string json_text(nlohmann::json const& value)
{
    // Invalid UTF-8 in a payload must not throw here: it reaches the page with replacement characters.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}

std::string page_interface_script()
{
    std::string script(script_template);
    // json_text supplies the quotes round the value, which is why the template has none. ENDPOINT
    // goes first and its value lands ahead of MARKER, so an endpoint containing the word MARKER
    // would catch the second replacement.
    replace(script, "ENDPOINT", json_text(std::string(command_endpoint)));
    replace(script, "MARKER", json_text(std::string(command_marker)));
    return script;
}

// For the event "saved" and the payload {"n":1} the call in the script is __dispatch("saved",
// {"n":1}). The page walks a copy of the handler list, so a handler may remove itself while it
// runs, and an error thrown by one is raised again in a microtask, leaving the others to run.
std::string event_dispatch_script(std::string_view event, nlohmann::json const& payload)
{
    // The && makes the script do nothing in a page where the interface was never defined.
    return "window.__tovrek && window.__tovrek.__dispatch(" + json_text(std::string(event)) + ", "
        + json_text(payload) + ");";
}

}
