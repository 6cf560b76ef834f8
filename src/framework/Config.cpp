/*
 * Turns the two JSON texts into one checked Config, or into a sentence saying why it can't. Both
 * texts go through the read helpers, which leave a field at its struct default when the key is
 * absent or null. Wrong types and broken syntax surface as JSON exceptions, which parse_config
 * catches and returns as errors, so none of them reaches the caller. The permission table is read
 * before the grants, because grants are checked against it by name.
 */
#include "framework/Config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tovrek::framework {

namespace {

using nlohmann::json;

// Absent and null are treated alike: the target keeps the value it already had. A value of the
// wrong type, such as a string for a width, makes get throw, and parse_config reports it.
template<typename T>
void read(json const& object, char const* key, T& into)
{
    if (auto found = object.find(key); found != object.end() && !found->is_null())
        into = found->get<T>();
}

// Chosen over the general template for optional fields, since it asks the JSON for a plain T. An
// empty optional thus means "not configured", which stays distinct from a configured 0 or empty
// string.
template<typename T>
void read(json const& object, char const* key, std::optional<T>& into)
{
    if (auto found = object.find(key); found != object.end() && !found->is_null())
        into = found->get<T>();
}

// Starts from the struct's initialisers, so an entry with just a label becomes a visible,
// resizable window of 800 by 600 showing index.html. A new WindowConfig field has no effect from
// JSON until it gets a line here.
WindowConfig window_from(json const& entry)
{
    WindowConfig window;
    read(entry, "label", window.label);
    read(entry, "create", window.create);
    read(entry, "url", window.url);
    read(entry, "title", window.title);
    read(entry, "width", window.width);
    read(entry, "height", window.height);
    read(entry, "minWidth", window.min_width);
    read(entry, "minHeight", window.min_height);
    read(entry, "maxWidth", window.max_width);
    read(entry, "maxHeight", window.max_height);
    read(entry, "center", window.center);
    read(entry, "resizable", window.resizable);
    read(entry, "maximizable", window.maximizable);
    read(entry, "minimizable", window.minimizable);
    read(entry, "closable", window.closable);
    read(entry, "fullscreen", window.fullscreen);
    read(entry, "maximized", window.maximized);
    read(entry, "visible", window.visible);
    read(entry, "focus", window.focus);
    read(entry, "focusable", window.focusable);
    read(entry, "decorations", window.decorations);
    read(entry, "shadow", window.shadow);
    read(entry, "transparent", window.transparent);
    read(entry, "backgroundColor", window.background_color);
    read(entry, "alwaysOnTop", window.always_on_top);
    read(entry, "alwaysOnBottom", window.always_on_bottom);
    read(entry, "visibleOnAllWorkspaces", window.visible_on_all_workspaces);
    read(entry, "contentProtected", window.content_protected);
    read(entry, "skipTaskbar", window.skip_taskbar);
    read(entry, "acceptFirstMouse", window.accept_first_mouse);
    read(entry, "dragDropEnabled", window.drag_drop_enabled);
    read(entry, "zoomHotkeysEnabled", window.zoom_hotkeys_enabled);
    read(entry, "browserExtensionsEnabled", window.browser_extensions_enabled);
    read(entry, "incognito", window.incognito);
    read(entry, "allowLinkPreview", window.allow_link_preview);
    read(entry, "javascriptEnabled", window.javascript_enabled);
    return window;
}

}

std::expected<Config, std::string> parse_config(std::string_view config_json, std::string_view permissions_json)
{
    Config config;
    try {
        json document = json::parse(config_json);
        read(document, "productName", config.product_name);
        read(document, "version", config.version);
        read(document, "identifier", config.identifier);
        read(document, "description", config.description);
        read(document, "icons", config.icons);
        // Without a "windows" key the loop runs over an empty array, so a configuration without
        // windows is accepted.
        for (auto const& entry : document.value("windows", json::array()))
            config.windows.push_back(window_from(entry));
        // The section may be missing or null; csp then stays unset and global_page_interface stays
        // true.
        if (auto security = document.find("security"); security != document.end()) {
            read(*security, "csp", config.csp);
            read(*security, "globalPageInterface", config.global_page_interface);
        }
        if (auto updater = document.find("updater"); updater != document.end()) {
            read(*updater, "endpoints", config.updater.endpoints);
            read(*updater, "pubkey", config.updater.pubkey);
            read(*updater, "statementPubkey", config.updater.statement_pubkey);
        }
    } catch (json::exception const& error) {
        return std::unexpected("the configuration is malformed: " + std::string(error.what()));
    }
    // A second try block, so that the error sentence names the document that was at fault.
    try {
        json document = json::parse(permissions_json);
        // Unlike the sections above, "permissions" and "grants" are required: at throws when one
        // is missing, and the whole result fails.
        for (auto const& [name, entry] : document.at("permissions").items()) {
            Permission permission{ name, {}, {} };
            read(entry, "commands", permission.commands);
            read(entry, "rights", permission.rights);
            config.permissions.push_back(std::move(permission));
        }
        for (auto const& entry : document.at("grants")) {
            Grant grant;
            read(entry, "page", grant.page);
            read(entry, "windows", grant.windows);
            read(entry, "origins", grant.origins);
            read(entry, "permissions", grant.permissions);
            for (auto const& name : grant.permissions) {
                // A misspelt name stops the parse instead of being dropped silently. With a table
                // holding just "a", a grant of "a" and "b" fails on "b".
                bool known = std::any_of(config.permissions.begin(), config.permissions.end(),
                    [&](Permission const& permission) { return permission.name == name; });
                if (!known)
                    return std::unexpected("the permission table grants an unknown permission: " + name);
            }
            config.grants.push_back(std::move(grant));
        }
    } catch (json::exception const& error) {
        return std::unexpected("the permission table is malformed: " + std::string(error.what()));
    }
    // Missing keys leave these strings empty, so one test covers both absent and empty values.
    if (config.product_name.empty() || config.version.empty())
        return std::unexpected(std::string("the configuration names no product or version"));
    return config;
}

}
