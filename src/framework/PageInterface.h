#pragma once

// The page interface: the script placed at document start on every top-level page, which defines
// window.__tovrek, and the small scripts the framework evaluates in a page to deliver an application event.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrek::framework {

// window.__tovrek:
//   invoke(command, args)     → Promise settling as the shell answers (rejects with the reason)
//   listen(event, handler)    → Promise of a function that stops this handler; handler gets { event, payload }
//   unlisten(event[, handler])→ stops that handler, or every handler of the event
//   emit(event, payload)      → Promise; sends an application event to every page that listens
//   window.close()            → Promise; closes this page's window the way its close button does
//   app.info()                → Promise of { name, version, identifier }
std::string page_interface_script();

// Delivers one application event to the handlers a page registered.
std::string event_dispatch_script(std::string_view event, nlohmann::json const& payload);

}
