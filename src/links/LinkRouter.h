#pragma once

// The window's link policy with its memory: routes each navigation and new-window request (see Route.h), hands
// web addresses the user asked for to the default browser at a bounded rate, lets only the user start a download,
// and logs refusals without letting a page flood the log. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/LogThrottle.h"
#include "framework/Navigation.h"
#include "links/OpenerLimit.h"

namespace tovrek::links {

class LinkRouter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LinkRouter(Clock clock = std::chrono::steady_clock::now);

    // True lets the window navigate to the URL; a refused web address the user asked for goes to the browser.
    bool on_navigation(framework::Navigation const& navigation, std::optional<std::uint16_t> engine_port);

    // A page asked for a new window (always refused by the caller): a web address the user asked for goes to the
    // browser, the rest is logged.
    void on_new_window(framework::Navigation const& navigation);

    // The name to offer in the save dialog for a download the user started; nothing (and a log line) otherwise.
    std::optional<std::string> on_download(framework::DownloadRequest const& request);

private:
    void hand_over(std::string const& url);
    // `kind` keeps one kind of refusal from silencing another.
    void refuse(std::string_view kind, std::string const& message);

    Clock m_clock;
    OpenerLimit m_openers;
    framework::LogThrottle m_refusals;
};

}
