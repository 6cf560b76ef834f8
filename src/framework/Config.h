#pragma once

// The compiled-in configuration: identity, windows, page security, updater settings and the permission table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::framework {

struct WindowConfig {
    std::string label;
    bool create = true;             // created by the framework itself at start
    std::string url = "index.html"; // an asset path, or an absolute URL
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> max_width;
    std::optional<int> max_height;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    std::optional<std::string> background_color; // a CSS colour shown until the page paints; not with transparent
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool accept_first_mouse = false;
    bool drag_drop_enabled = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool incognito = false;
    bool allow_link_preview = true;
    bool javascript_enabled = true;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints; // URL templates with {{placeholders}}
    std::string pubkey;                 // base64 of a minisign public-key file
    std::string statement_pubkey;       // the same of a key trusted for release statements only; may be empty
    std::string ca_file;                // a build setting of test variants only: the authority their server uses
};

// A named right or command set that a grant can give.
struct Permission {
    std::string name;
    std::vector<std::string> commands; // command names it admits
    std::vector<std::string> rights;   // built-in page rights it admits, e.g. "event:listen"
};

// Which pages get which permissions: by window label and by page origin.
struct Grant {
    std::string page;                 // a description, for people
    std::vector<std::string> windows; // window labels
    std::vector<std::string> origins; // "local" for the asset origin, or an origin pattern such as "http://127.0.0.1:*"
    std::vector<std::string> permissions;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<std::string> icons;
    std::vector<WindowConfig> windows;
    std::optional<std::string> csp;
    bool global_page_interface = true;
    UpdaterConfig updater;
    std::string url_opener; // the system program that hands a URL to the default browser (a build setting)
    std::vector<Permission> permissions;
    std::vector<Grant> grants;
};

// Reads the configuration and permission documents (JSON texts). Fails with a sentence naming what is wrong.
std::expected<Config, std::string> parse_config(std::string_view config_json, std::string_view permissions_json);

}
