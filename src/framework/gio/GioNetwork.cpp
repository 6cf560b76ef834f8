/*
 * Answers whether the connection is metered and which proxies apply, from GIO's default monitor
 * and resolver. The metered flag is cached in an atomic that the constructor fills and the notify
 * handler updates before it calls the registered watchers. Those sit in a registry of their own
 * behind a mutex, which the watches refer to weakly.
 */
#include "framework/gio/GioNetwork.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace tovrek::framework {

namespace {

class GioNetwork final : public Network {
public:
    // Both defaults belong to GIO, so a reference is added to each for the destructor to drop.
    // Members are initialised in the order of their declaration, which puts m_monitor before
    // m_metered, whose first value is read from it.
    GioNetwork()
        : m_monitor(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default())))
        , m_resolver(G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default())))
        , m_metered(g_network_monitor_get_network_metered(m_monitor))
    {
        m_handler = g_signal_connect(m_monitor, "notify::network-metered", G_CALLBACK(on_notify), this);
    }

    ~GioNetwork() override
    {
        // The monitor is shared and may live on, and the handler holds a plain pointer to this
        // object, so it is disconnected before anything is let go.
        g_signal_handler_disconnect(m_monitor, m_handler);
        g_object_unref(m_resolver);
        g_object_unref(m_monitor);
    }

    GioNetwork(GioNetwork const&) = delete;
    GioNetwork& operator=(GioNetwork const&) = delete;

    bool metered() const override { return m_metered.load(); }

    NetworkWatch on_metered_change(std::function<void(bool)> changed) override
    {
        std::lock_guard lock(m_watchers->mutex);
        auto id = m_watchers->next_id++;
        m_watchers->changed.emplace(id, std::move(changed));
        // The id stands for the callback, as std::function objects cannot be compared. When the
        // network is already gone the weak pointer gives nothing and there is nothing to erase.
        return NetworkWatch([watchers = std::weak_ptr<Watchers>(m_watchers), id] {
            if (auto alive = watchers.lock()) {
                std::lock_guard lock(alive->mutex);
                alive->changed.erase(id);
            }
        });
    }

    // The resolvers' lookups may block (a PAC file is fetched and run) and are safe on any thread.
    std::vector<std::string> proxies_for(std::string const& url) const override
    {
        GError* error = nullptr;
        gchar** answer = g_proxy_resolver_lookup(m_resolver, url.c_str(), nullptr, &error);
        std::vector<std::string> proxies;
        // A failed lookup gives the caller an empty list, and the error's text is dropped.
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
        // exchange() returns the previous value: going from false to true returns false and
        // carries on, while a notification that repeats the known value stops here.
        if (network.m_metered.exchange(metered) == metered)
            return;
        std::vector<std::function<void(bool)>> watchers;
        {
            // The callbacks are copied under the lock and called after it is released, because a
            // watcher that adds or drops a watch takes this same mutex, which is not recursive. A
            // watch dropped after the copy can therefore still be called once.
            std::lock_guard lock(network.m_watchers->mutex);
            for (auto const& [id, changed] : network.m_watchers->changed)
                watchers.push_back(changed);
        }
        for (auto const& watcher : watchers)
            watcher(metered);
    }

    GNetworkMonitor* m_monitor;
    GProxyResolver* m_resolver;
    std::atomic<bool> m_metered;
    gulong m_handler = 0;
    // Shared with the watches, which may outlive this object.
    struct Watchers {
        std::mutex mutex;
        std::uint64_t next_id = 0;                                // guarded by mutex
        std::map<std::uint64_t, std::function<void(bool)>> changed; // guarded by mutex
    };
    std::shared_ptr<Watchers> m_watchers = std::make_shared<Watchers>();
};

}

std::shared_ptr<Network> make_gio_network()
{
    return std::make_shared<GioNetwork>();
}

}
