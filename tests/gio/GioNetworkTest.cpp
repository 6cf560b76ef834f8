#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <gio/gio.h>

#include "Eventually.h"
#include "ScratchDir.h"
#include "framework/gio/GioNetwork.h"

using namespace std::chrono_literals;
using tovrek::testing::eventually;

// The desktop's services as GIO's extension points provide them, here from the test module: the proxy named for
// the hosts it is set for, "direct://" for the rest, and the metered mark as the monitor tells it, a change
// included.
TEST(GioNetwork, AnswersFromTheDesktopsResolverAndMonitor)
{
    tovrek::testing::ScratchDir scratch("tovrek-gio-network");
    auto metered_file = scratch.path() / "metered";
    std::ofstream(metered_file) << "0";
    ::setenv("GIO_EXTRA_MODULES", TOVREK_GIO_TEST_MODULES, 1);
    ::setenv("GIO_USE_PROXY_RESOLVER", "tovrek-test", 1);
    ::setenv("GIO_USE_NETWORK_MONITOR", "tovrek-test", 1);
    ::setenv("TOVREK_TEST_PROXY", "http://127.0.0.1:3128", 1);
    ::setenv("TOVREK_TEST_PROXY_HOSTS", "release-host.test", 1);
    ::setenv("TOVREK_TEST_METERED_FILE", metered_file.c_str(), 1);

    auto network = tovrek::framework::make_gio_network();
    EXPECT_EQ(network->proxies_for("https://release-host.test/releases/a.tar.gz"),
        std::vector<std::string> { "http://127.0.0.1:3128" });
    EXPECT_EQ(network->proxies_for("https://elsewhere.test/"), std::vector<std::string> { "direct://" });

    EXPECT_FALSE(network->metered());
    std::atomic<int> told_metered { 0 };
    std::atomic<int> told_unmetered { 0 };
    auto watch = network->on_metered_change([&](bool metered) { ++(metered ? told_metered : told_unmetered); });
    auto turns = [&](std::atomic<int>& count) {
        return eventually([&] {
            while (g_main_context_iteration(nullptr, FALSE)) { }
            return count.load() == 1;
        }, 5s);
    };
    std::ofstream(metered_file) << "1";
    EXPECT_TRUE(turns(told_metered));
    EXPECT_TRUE(network->metered());
    std::ofstream(metered_file) << "0";
    EXPECT_TRUE(turns(told_unmetered));
    EXPECT_FALSE(network->metered());
    EXPECT_EQ(told_metered.load(), 1);
}
