#pragma once

// Which navigations stay in the window, and handing web links to the default browser.

#include <cstdint>
#include <optional>
#include <string>

namespace tovrek::links {

// True lets the window navigate to the URL; otherwise a web URL goes to the browser and the rest is logged.
bool on_navigation(std::string const& url, std::optional<std::uint16_t> engine_port);

// A page asked for a new window (always refused by the caller): web URLs go to the browser.
void on_new_window(std::string const& url);

// Starts the system opener with the URL and returns without waiting for it.
void open_in_browser(std::string const& url);

// Whether the scheme is http or https and the host is not empty.
bool is_web(std::string const& url);

// scheme://host, or scheme: when there is no host; for log lines.
std::string origin(std::string const& url);

// The program that hands a URL to the default browser (from the configuration). Set once at start.
void use_opener(std::string program);

}
