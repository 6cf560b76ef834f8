/*
 * Decides, each time the main window's web process ends, between reloading the page and giving it
 * up for the start page. The shared StartupStage is checked first: once page_given_up is set,
 * later ends are only logged. Ends during a page navigation reload without entering the count.
 */
#include "lib/PageRecovery.h"

#include <algorithm>

#include "framework/AssetScheme.h"
#include "framework/Log.h"
#include "lib/MainWindow.h"
#include "lib/Startup.h"
#include "lib/StartupStage.h"

namespace tovrek {

namespace {

constexpr char const* given_up_text = "Tovrek's window stopped working: its page ended more than 3 times within a minute.";

std::string start_page_url(framework::App const& app)
{
    auto const& windows = app->config().windows;
    auto entry = std::find_if(windows.begin(), windows.end(),
        [](framework::WindowConfig const& window) { return window.label == main_window; });
    // Without a configured entry for the main window, the fixed name still gives the failure a
    // page to appear on.
    return framework::page_url(entry == windows.end() ? "index.html" : entry->url);
}

}

PageRecovery::PageRecovery(Clock clock)
    : m_clock(std::move(clock))
{
}

void PageRecovery::operator()(framework::App const& app, std::string_view window_label, std::string_view reason,
    framework::EndedDuring during)
{
    if (window_label != main_window)
        return;
    auto& stage = app.state<StartupStage>();
    if (stage.page_given_up) {
        log::lib().warn("the page in the window stopped working ({}); it is not loaded again", reason);
        return;
    }

    if (during == framework::EndedDuring::PageNavigation) {
        log::lib().warn("the page in the window stopped working ({}); loading it again", reason);
        (void)app->reload(main_window);
        return;
    }

    auto now = m_clock();
    // Times are appended in order, so trimming stops at the first recent one. After ends at 0, 10
    // and 20 s, a fourth at 30 s gives up; at 60 s the first has expired, leaving three and a
    // reload.
    while (!m_ends.empty() && now - m_ends.front() >= window)
        m_ends.pop_front();
    m_ends.push_back(now);
    if (m_ends.size() <= ends_allowed) {
        log::lib().warn("the page in the window stopped working ({}); loading it again", reason);
        (void)app->reload(main_window);
        return;
    }

    // The start page, freshly loaded, hears the failure when it starts listening.
    stage.page_given_up = true; // an engine that answers only now must not take the window from it
    log::lib().warn("the page in the window stopped working ({}), too often within a minute; showing the start page",
        reason);
    report_failure(app, given_up_text);
    (void)app->navigate(main_window, start_page_url(app));
}

}
