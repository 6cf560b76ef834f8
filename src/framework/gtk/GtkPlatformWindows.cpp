// The platform's windows: making one with its hooks wired, finding it by label or web view, and the operations a
// label names (load, reload, evaluate, print), each run on the main thread.

#include "framework/gtk/GtkPlatform.h"

#include <webkit2/webkit2.h>

#include "framework/AssetScheme.h"
#include "framework/Log.h"

namespace tovrek::framework::gtk {

namespace {

std::string no_window(std::string_view label)
{
    return "there is no window labelled " + std::string(label);
}

}

std::expected<void, std::string> GtkPlatform::create_window(WindowConfig const& config, WindowHooks hooks)
{
    if (!m_loop.is_main_thread())
        return std::unexpected(std::string("windows can only be created on the main thread"));
    if (m_exit_decided)
        return std::unexpected(std::string("the application is ending"));
    if (m_windows.contains(config.label))
        return std::unexpected("there is already a window labelled " + config.label);

    auto label = config.label;
    WindowGtk::Events events;
    events.close_requested = [this, label] { return m_hooks.close_requested && m_hooks.close_requested(app(), label); };
    events.load_committed = [this, label] { m_events.clear(label); };
    events.load_finished = [this, label] {
        if (m_hooks.page_loaded)
            m_hooks.page_loaded(app(), label);
    };
    events.page_shown = [this, label] {
        if (m_hooks.page_shown)
            m_hooks.page_shown(app(), label);
    };
    events.print_requested = [this, label] {
        if (auto* window = find(label); window) {
            if (auto opened = m_printing.open(*window); !opened)
                log::framework().debug("the page's print request was not followed: {}", opened.error());
        }
    };
    events.page_ended = [this, label](std::string const& reason, EndedDuring during) {
        if (m_hooks.page_ended)
            m_hooks.page_ended(app(), label, reason, during);
    };
    events.destroyed = [this, label] { window_destroyed(label); };

    // Shown only once it has been given its remembered size and place.
    auto hidden = config;
    hidden.visible = false;
    auto window = std::make_unique<WindowGtk>(*m_engine, hidden, std::move(hooks), std::move(events), m_context.window_icon);
    auto* created = window.get();
    m_window_states.restore_and_follow(created->window(), config);
    if (config.visible)
        gtk_widget_show(GTK_WIDGET(created->window()));
    m_windows.emplace(label, std::move(window));
    {
        std::lock_guard lock(m_labels_mutex);
        m_labels.insert(label);
    }
    created->load(page_url(config.url));
    return {};
}

void GtkPlatform::window_destroyed(std::string const& label)
{
    m_events.clear(label);
    if (auto found = m_windows.find(label); found != m_windows.end()) {
        m_gone.push_back(std::move(found->second));
        m_windows.erase(found);
    }
    {
        std::lock_guard lock(m_labels_mutex);
        m_labels.erase(label);
    }
    if (!m_windows.empty() || m_exit_decided)
        return;
    // The last window has gone: an exit request without a code, outside the window's own destruction.
    post([self = shared_from_this()] {
        self->m_gone.clear();
        if (self->m_windows.empty())
            self->request_exit(std::nullopt, false);
    });
}

void GtkPlatform::present_windows()
{
    for (auto const& [label, window] : m_windows)
        gtk_window_present(window->window());
}

bool GtkPlatform::has_window(std::string_view label) const
{
    std::lock_guard lock(m_labels_mutex);
    return m_labels.contains(label);
}

WindowGtk* GtkPlatform::find(std::string_view label) const
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

std::optional<std::string> GtkPlatform::window_of(WebKitWebView* web_view) const
{
    for (auto const& [label, window] : m_windows)
        if (window->web_view() == web_view)
            return label;
    return std::nullopt;
}

std::expected<void, std::string> GtkPlatform::on_main_thread(std::string_view label, std::function<void(WindowGtk&)> action)
{
    if (!has_window(label))
        return std::unexpected(no_window(label));
    bool posted = post([self = shared_from_this(), label = std::string(label), action = std::move(action)] {
        // The window may have gone since; then there is nothing to do.
        if (auto* window = self->find(label))
            action(*window);
    });
    if (!posted)
        return std::unexpected(std::string("the application is ending"));
    return {};
}

std::expected<void, std::string> GtkPlatform::navigate(std::string_view label, std::string url)
{
    return on_main_thread(label, [url = std::move(url)](WindowGtk& window) { window.load(url); });
}

std::expected<void, std::string> GtkPlatform::reload(std::string_view label)
{
    // At once on the main thread: the page-ended hook asks from inside the web view's own report of the end.
    if (m_loop.is_main_thread()) {
        auto* window = find(label);
        if (!window)
            return std::unexpected(no_window(label));
        window->reload_shown();
        return {};
    }
    return on_main_thread(label, [](WindowGtk& window) { window.reload_shown(); });
}

std::expected<void, std::string> GtkPlatform::eval(std::string_view label, std::string script)
{
    // On the main thread the script goes to the page at once: posted, it would come after an exit asked for in the
    // same task, and the loop would end without running it (a quit that tells the page and then goes through).
    if (m_loop.is_main_thread()) {
        auto* window = find(label);
        if (!window)
            return std::unexpected(no_window(label));
        window->evaluate(script);
        return {};
    }
    return on_main_thread(label, [script = std::move(script)](WindowGtk& window) { window.evaluate(script); });
}

std::expected<void, std::string> GtkPlatform::print(std::string_view label)
{
    if (!m_loop.is_main_thread())
        return std::unexpected(std::string("the print panel can only be opened on the main thread"));
    auto* window = find(label);
    if (!window)
        return std::unexpected(no_window(label));
    return m_printing.open(*window);
}

}
