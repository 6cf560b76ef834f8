/*
 * Holds a metered flag and a proxy list that a test sets and that callers read through the
 * framework::Network interface. A change of the flag runs the registered callbacks before
 * set_metered() returns, and each proxy lookup is recorded for asked(). The flag, proxies and
 * lookups share one mutex, the callbacks have another, and no method holds both at once.
 */
#pragma once

// A stand-in for the desktop's network facts: the test says whether the connection is metered (watchers are told
// on the test's thread, as the desktop tells them on its own) and which proxies it names for every address.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Network.h"

namespace tovrek::testing {

class FakeNetwork final : public framework::Network {
public:
    bool metered() const override
    {
        std::lock_guard lock(m_mutex);
        return m_metered;
    }

    framework::NetworkWatch on_metered_change(std::function<void(bool)> changed) override
    {
        std::lock_guard lock(m_watchers->mutex);
        auto id = m_watchers->next_id++;
        m_watchers->changed.emplace(id, std::move(changed));
        // The closure holds a weak pointer, so a watch that outlives this fake finds nothing to
        // lock and does nothing.
        return framework::NetworkWatch([watchers = std::weak_ptr<Watchers>(m_watchers), id] {
            if (auto alive = watchers.lock()) {
                std::lock_guard lock(alive->mutex);
                alive->changed.erase(id);
            }
        });
    }

    std::vector<std::string> proxies_for(std::string const& url) const override
    {
        std::lock_guard lock(m_mutex);
        m_asked.push_back(url);
        return m_proxies;
    }

    void set_metered(bool metered)
    {
        {
            std::lock_guard lock(m_mutex);
            // Setting the same value again ends here, so watchers hear only of changes.
            if (m_metered == metered)
                return;
            m_metered = metered;
        }
        // Callbacks are copied under the lock and run after it is released; one that adds or drops
        // a watch would otherwise lock the same mutex again and hang.
        std::vector<std::function<void(bool)>> watchers;
        {
            std::lock_guard lock(m_watchers->mutex);
            for (auto const& [id, changed] : m_watchers->changed)
                watchers.push_back(changed);
        }
        for (auto const& watcher : watchers)
            watcher(metered);
    }

    void set_proxies(std::vector<std::string> proxies)
    {
        std::lock_guard lock(m_mutex);
        m_proxies = std::move(proxies);
    }

    std::vector<std::string> asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    mutable std::mutex m_mutex;
    bool m_metered = false;
    std::vector<std::string> m_proxies;
    mutable std::vector<std::string> m_asked;
    struct Watchers {
        std::mutex mutex;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::function<void(bool)>> changed;
    };
    std::shared_ptr<Watchers> m_watchers = std::make_shared<Watchers>();
};

}
