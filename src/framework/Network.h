#pragma once

// What the desktop knows of the connection the application reaches the world by: whether it costs by the byte, and
// which proxy the user's settings name for an address. A back end answers from the desktop's own services; without
// one nothing is metered and no proxy is named, so requests go as libcurl's defaults send them. Any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovrek::framework {

// A watch ends when its last copy goes.
class NetworkWatch {
public:
    NetworkWatch() = default;
    explicit NetworkWatch(std::function<void()> end)
        : m_end(std::make_shared<End>(std::move(end)))
    {
    }

private:
    struct End {
        explicit End(std::function<void()> end)
            : run(std::move(end))
        {
        }
        ~End() { run(); }
        End(End const&) = delete;
        End& operator=(End const&) = delete;
        std::function<void()> run;
    };
    std::shared_ptr<End> m_end;
};

class Network {
public:
    virtual ~Network() = default;

    // The connection is marked metered (a phone's hotspot, a plan paid by the byte).
    virtual bool metered() const = 0;

    // Calls `changed` with the new value each time metered() changes, on whichever thread learns of it, until the
    // watch ends (or this object goes).
    [[nodiscard]] virtual NetworkWatch on_metered_change(std::function<void(bool metered)> changed) = 0;

    // The proxies the desktop names for the URL, best first, as URLs ("http://host:port", "socks5://host:port",
    // "direct://" for none); empty when it cannot tell.
    virtual std::vector<std::string> proxies_for(std::string const& url) const = 0;
};

}
