/*
 * Builds the web contexts that windows attach to, one backed by folders on disk and one ephemeral,
 * each on its first request, and the content managers that carry the page script. Both contexts
 * route the asset and command schemes to the same two members, m_assets and m_channel. Their
 * callbacks hold a raw pointer to the WebEngine, so it has to stay at one address and outlive the
 * requests its contexts can still deliver.
 */
#include "framework/gtk/WebEngine.h"

#include <sys/statvfs.h>

#include <webkit2/webkit2.h>

#include "framework/AssetScheme.h"
#include "framework/FreshStorage.h"
#include "framework/Log.h"
#include "framework/PageInterface.h"
#include "framework/WebStorageFolders.h"

namespace tovrek::framework::gtk {

namespace {

// The folder to use: the new place, after what an earlier version kept at the old one has been moved there.
std::filesystem::path moved_in(std::string_view what, std::filesystem::path const& old_place,
    std::filesystem::path const& new_place)
{
    auto moved = move_old_storage(what, old_place, new_place);
    if (moved.report)
        log::framework().info("{}", *moved.report);
    return moved.place;
}

}

// An empty identifier falls back to the product name because make_context appends it to the user's
// data and cache homes; an empty name there would make the home folders themselves the old places.
WebEngine::WebEngine(Context const& context, std::unique_ptr<CommandChannel> channel)
    : m_identifier(context.config.identifier.empty() ? context.config.product_name : context.config.identifier)
    , m_page_interface(context.config.global_page_interface)
    , m_assets(context.assets, context.config.csp)
    , m_channel(std::move(channel))
{
}

// Members go in reverse order of declaration, so both context references are dropped before the
// channel and the asset handler their callbacks use.
WebEngine::~WebEngine() = default;

WebKitWebContext* WebEngine::context(bool ephemeral)
{
    auto& slot = ephemeral ? m_ephemeral : m_persistent;
    if (!slot)
        slot = make_context(ephemeral);
    return slot.get();
}

GObjectPtr<WebKitWebContext> WebEngine::make_context(bool ephemeral)
{
    GObjectPtr<WebKitWebsiteDataManager> data;
    if (ephemeral) {
        data = GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    } else {
        std::filesystem::path data_home = g_get_user_data_dir();
        std::filesystem::path cache_home = g_get_user_cache_dir();
        auto folders = web_storage_folders(data_home, cache_home);
        auto const& storage = folders.storage;
        // Runs before the data manager is given the folder. As contexts are made lazily, this
        // happens at the first non-ephemeral request, and a run with only incognito windows leaves
        // the folder alone. A problem is logged and start-up goes on.
        if (auto problem = start_empty(storage, { data_home / m_identifier }))
            log::framework().warn("{}", *problem);
        auto cache = moved_in("cache", cache_home / m_identifier, folders.cache);
        struct statvfs volume {};
        // f_blocks counts units of f_frsize: 1,000,000 blocks of 4096 bytes make 4,096,000,000. A
        // failed call passes 0 on as the size.
        auto volume_bytes = ::statvfs(storage.c_str(), &volume) == 0
            ? static_cast<std::uintmax_t>(volume.f_blocks) * volume.f_frsize : 0;
        // WebKit takes these quotas as fractions of the volume, hence the conversion. The list is
        // variadic, so each ratio must really be a double.
        data = GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
            "base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(),
            "origin-storage-ratio", share_of_volume(storage_per_origin, volume_bytes),
            "total-storage-ratio", share_of_volume(storage_in_total, volume_bytes), nullptr));
        // Cookies are kept in memory unless told otherwise.
        auto cookies = storage / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
            cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));

    std::string assets(asset_scheme);
    std::string commands(command_scheme);
    webkit_web_context_register_uri_scheme(
        context.get(), assets.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<WebEngine*>(self)->m_assets.handle(request); },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        context.get(), commands.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<WebEngine*>(self)->m_channel->handle(request); },
        this, nullptr);

    // Secure, so that the start page is a secure context; CORS-enabled, so that pages of other origins can reach
    // the command channel (and read its answer, which names their origin).
    auto* security = webkit_web_context_get_security_manager(context.get());
    for (auto const& scheme : { assets, commands }) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    return context;
}

GObjectPtr<WebKitUserContentManager> WebEngine::make_content_manager() const
{
    GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    if (m_page_interface) {
        auto source = page_interface_script();
        // Top frame only, so embedded frames do not get the script, and at document start, so it
        // runs before the page's own scripts.
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager.get(), script);
        webkit_user_script_unref(script);
    }
    return manager;
}

}
