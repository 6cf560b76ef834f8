#include "framework/gio/GioNetwork.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace tovrek::framework {

namespace {

class GioNetwork final : public Network {
public:
    GioNetwork()
        : m_monitor(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default())))
        , m_resolver(G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default())))
        , m_metered(g_network_monitor_get_network_metered(m_monitor))
    {
        m_handler = g_signal_connect(m_monitor, "notify::network-metered", G_CALLBACK(on_notify), this);
    }

    ~GioNetwork() override
    {
        g_signal_handler_disconnect(m_monitor, m_handler);
        g_object_unref(m_resolver);
        g_object_unref(m_monitor);
    }

    GioNetwork(GioNetwork const&) = delete;
    GioNetwork& operator=(GioNetwork const&) = delete;

    bool metered() const override { return m_metered.load(); }

    void on_metered_change(std::function<void(bool)> changed) override
    {
        std::lock_guard lock(m_mutex);
        m_watchers.push_back(std::move(changed));
    }

    // The resolvers' lookups may block (a PAC file is fetched and run) and are safe on any thread.
    std::vector<std::string> proxies_for(std::string const& url) const override
    {
        GError* error = nullptr;
        gchar** answer = g_proxy_resolver_lookup(m_resolver, url.c_str(), nullptr, &error);
        std::vector<std::string> proxies;
        if (!answer) {
            g_clear_error(&error);
            return proxies;
        }
        for (gchar** proxy = answer; *proxy; ++proxy)
            proxies.emplace_back(*proxy);
        g_strfreev(answer);
        return proxies;
    }

private:
    static void on_notify(GNetworkMonitor* monitor, GParamSpec*, gpointer self)
    {
        auto& network = *static_cast<GioNetwork*>(self);
        bool metered = g_network_monitor_get_network_metered(monitor);
        if (network.m_metered.exchange(metered) == metered)
            return;
        std::vector<std::function<void(bool)>> watchers;
        {
            std::lock_guard lock(network.m_mutex);
            watchers = network.m_watchers;
        }
        for (auto const& watcher : watchers)
            watcher(metered);
    }

    GNetworkMonitor* m_monitor;
    GProxyResolver* m_resolver;
    std::atomic<bool> m_metered;
    gulong m_handler = 0;
    std::mutex m_mutex;
    std::vector<std::function<void(bool)>> m_watchers; // guarded by m_mutex
};

}

std::shared_ptr<Network> make_gio_network()
{
    return std::make_shared<GioNetwork>();
}

}
