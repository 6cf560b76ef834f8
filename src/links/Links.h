#pragma once

// Which navigations stay in the window, and handing web links to the default browser. Log lines name a URL only
// by its origin.

#include <cstdint>
#include <optional>
#include <string>

namespace tovrek::links {

// True lets the window navigate to the URL. Stays: blob:, the asset scheme, about:, http(s) on the asset host, and
// "http://127.0.0.1:<engine port>". Anything else is refused: a web URL goes to the browser, the rest is logged.
bool on_navigation(std::string const& url, std::optional<std::uint16_t> engine_port);

// The rule of on_navigation alone: whether the URL stays in the window, with no hand-over and no log line.
bool stays_in_window(std::string const& url, std::optional<std::uint16_t> engine_port);

// A page asked for a new window (always refused by the caller): web URLs go to the browser, the rest is logged.
void on_new_window(std::string const& url);

// Starts the system opener with the URL as its one argument and returns without waiting for it; a thread reaps it.
void open_in_browser(std::string const& url);

// Whether the scheme is http or https and the host is not empty.
bool is_web(std::string const& url);

// scheme://host, or scheme: when there is no host; for log lines. "unknown:" when not even a scheme can be read.
std::string origin(std::string const& url);

// The program that hands a URL to the default browser (the configured one). Any thread.
void use_opener(std::string program);

}
