#pragma once

// Handing web links to the default browser, and the parts of a URL that log lines may name. Which navigations
// stay in the window is LinkRouter's (and Route's) business. Log lines name a URL only by its origin.

#include <string>

namespace tovrek::links {

// Starts the system opener with the URL as its one argument and returns without waiting for it; a thread reaps it.
void open_in_browser(std::string const& url);

// Whether the scheme is http or https and the host is not empty.
bool is_web(std::string const& url);

// scheme://host, or scheme: when there is no host; for log lines. "unknown:" when not even a scheme can be read.
std::string origin(std::string const& url);

// The program that hands a URL to the default browser (the configured one). Any thread.
void use_opener(std::string program);

}
