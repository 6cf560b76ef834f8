#include <gtest/gtest.h>

#include "framework/updater/fetch/ProxyRoute.h"

using namespace tovrek::framework;
using Kind = ProxyRoute::Kind;

TEST(ProxyRoute, TheDesktopsFirstUsableAnswerAndLoopbackAlwaysDirect)
{
    struct Case {
        std::string url;
        std::vector<std::string> proxies;
        ProxyRoute route;
    } const cases[] = {
        { "https://updates.example.org/a", { "http://proxy.corp:3128" }, { Kind::Proxy, "http://proxy.corp:3128" } },
        { "https://updates.example.org/a", { "https://proxy.corp:443", "direct://" }, { Kind::Proxy, "https://proxy.corp:443" } },
        { "https://updates.example.org/a", { "socks://proxy.corp:1080" }, { Kind::Proxy, "socks5h://proxy.corp:1080" } },
        { "https://updates.example.org/a", { "socks4a://proxy.corp:1080" }, { Kind::Proxy, "socks4a://proxy.corp:1080" } },
        // What libcurl cannot use is passed over for the next answer.
        { "https://updates.example.org/a", { "ftp://proxy.corp:21", "HTTP://proxy.corp:8080" }, { Kind::Proxy, "HTTP://proxy.corp:8080" } },
        // The desktop names none: the environment's proxy, if any, as libcurl finds it.
        { "https://updates.example.org/a", { "direct://" }, { Kind::Default, "" } },
        { "https://updates.example.org/a", { "direct://", "http://proxy.corp:3128" }, { Kind::Default, "" } },
        { "https://updates.example.org/a", {}, { Kind::Default, "" } },
        { "https://updates.example.org/a", { "nonsense" }, { Kind::Default, "" } },
        // Nothing on this machine is reached through a proxy, whatever the desktop says.
        { "http://127.0.0.1:47613/api", { "http://proxy.corp:3128" }, { Kind::Direct, "" } },
        { "http://127.1.2.3/api", { "http://proxy.corp:3128" }, { Kind::Direct, "" } },
        { "http://[::1]:8080/api", { "http://proxy.corp:3128" }, { Kind::Direct, "" } },
        { "http://LocalHost:8080/api", { "http://proxy.corp:3128" }, { Kind::Direct, "" } },
        { "http://user:pw@127.0.0.1/api", { "http://proxy.corp:3128" }, { Kind::Direct, "" } },
        // Names that only look like loopback are not.
        { "http://127.0.0.1.example.org/a", { "http://proxy.corp:3128" }, { Kind::Proxy, "http://proxy.corp:3128" } },
        { "http://127.0.0.1@example.org/a", { "http://proxy.corp:3128" }, { Kind::Proxy, "http://proxy.corp:3128" } },
    };
    for (auto const& c : cases) {
        // Names the failing row by its address and first answer; front() may not be called on an
        // empty list, hence the test.
        SCOPED_TRACE(c.url + " " + (c.proxies.empty() ? "" : c.proxies.front()));
        auto route = proxy_route(c.url, c.proxies);
        EXPECT_EQ(route.kind, c.route.kind);
        EXPECT_EQ(route.proxy, c.route.proxy);
    }
}
