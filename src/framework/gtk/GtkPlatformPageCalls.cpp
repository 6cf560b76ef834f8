// The page bridge's platform side: what a page's call of the page interface does (a command for the hooks, an event
// listened for or sent, a close, the app's identity), and application-wide events delivered to listening windows.

#include "framework/gtk/GtkPlatform.h"

#include "framework/PageInterface.h"

namespace tovrek::framework::gtk {

std::expected<void, std::string> GtkPlatform::emit(std::string_view event, nlohmann::json payload)
{
    bool posted = post([self = shared_from_this(), event = std::string(event), payload = std::move(payload)] {
        self->deliver(event, payload);
    });
    if (!posted)
        return std::unexpected(std::string("the application is ending"));
    return {};
}

void GtkPlatform::deliver(std::string const& event, nlohmann::json const& payload)
{
    auto script = event_dispatch_script(event, payload);
    for (auto const& label : m_events.listeners(event))
        if (auto* window = find(label))
            window->evaluate(script);
}

std::string GtkPlatform::page_origin(std::string_view label) const
{
    auto* window = find(label);
    return window ? window->page_origin() : std::string();
}

CommandReply GtkPlatform::handle_call(Caller const& caller, PageCall const& call)
{
    switch (call.kind) {
    case PageCallKind::Invoke: {
        std::optional<CommandReply> reply;
        if (m_hooks.command) {
            CommandCall command;
            command.name = call.name;
            command.window = caller.window;
            command.origin = caller.origin;
            command.args = call.value;
            command.settle_later = [weak = weak_from_this(), settle = caller.settle](CommandReply reply) {
                if (auto self = weak.lock())
                    self->post([settle, reply = std::move(reply)] { settle(reply); });
            };
            reply = m_hooks.command(app(), command);
        }
        if (!reply)
            return CommandReply::reject("unknown command");
        return *reply;
    }
    case PageCallKind::Listen: {
        // Only the page the window shows can receive events; a frame of another origin, or a page that has
        // already been replaced, cannot register for it.
        auto* window = find(caller.window);
        if (!window || window->page_origin() != caller.origin)
            return CommandReply::reject(std::string(CommandChannel::not_allowed));
        m_events.add(caller.window, call.name);
        if (m_hooks.listening) {
            post([self = shared_from_this(), label = caller.window, event = call.name] {
                self->m_hooks.listening(self->app(), label, event);
            });
        }
        return CommandReply::resolve();
    }
    case PageCallKind::Unlisten:
        m_events.remove(caller.window, call.name);
        return CommandReply::resolve();
    case PageCallKind::Emit:
        deliver(call.name, call.value);
        return CommandReply::resolve();
    case PageCallKind::CloseWindow:
        // After the answer has gone: the close may take the window and its page with it.
        post([self = shared_from_this(), label = caller.window] {
            if (auto* window = self->find(label))
                window->request_close();
        });
        return CommandReply::resolve();
    case PageCallKind::AppInfo:
        return CommandReply::resolve({ { "name", m_context.config.product_name },
            { "version", m_context.config.version }, { "identifier", m_context.config.identifier } });
    }
    return CommandReply::reject("unknown call");
}

}
