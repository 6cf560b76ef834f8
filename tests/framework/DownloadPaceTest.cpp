#include <gtest/gtest.h>

#include <vector>

#include "framework/updater/fetch/DownloadPace.h"

using namespace std::chrono_literals;
using tovrek::framework::DownloadPace;

namespace {

// (milliseconds since the start, bytes that arrived then)
struct Arrival {
    int at_ms;
    std::size_t bytes;
};

// Feeds the arrivals in order; the index of the first one refused, or -1 when all pass.
int first_refusal(std::vector<Arrival> const& arrivals)
{
    auto start = DownloadPace::Clock::time_point {};
    DownloadPace pace(1000, 1000ms, start); // 1000 bytes per second over windows of a second
    for (std::size_t i = 0; i < arrivals.size(); ++i)
        if (!pace.arrived(arrivals[i].bytes, start + std::chrono::milliseconds(arrivals[i].at_ms)))
            return static_cast<int>(i);
    return -1;
}

TEST(DownloadPace, EndsATrickleAtTheEndOfAWindowAndLetsAMovingLineThrough)
{
    struct Case {
        char const* name;
        std::vector<Arrival> arrivals;
        int refused;
    };
    Case const cases[] = {
        { "everything in the first window", { { 10, 10 }, { 900, 10 } }, -1 },
        { "a trickle is refused once its first window has ended", { { 500, 400 }, { 999, 100 }, { 1000, 100 } }, 2 },
        { "exactly the floor passes", { { 500, 500 }, { 1000, 500 } }, -1 },
        { "slow but steady over many windows", { { 1000, 1200 }, { 2000, 1000 }, { 3000, 1000 }, { 4000, 1100 } }, -1 },
        { "a good window does not carry a later trickle", { { 1000, 50000 }, { 2000, 10 } }, 1 },
        { "a long gap must be made up by what ends it", { { 1000, 1000 }, { 5000, 3000 } }, 1 },
        { "a burst after a gap that makes it up", { { 1000, 1000 }, { 5000, 4000 } }, -1 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(first_refusal(c.arrivals), c.refused) << c.name;
}

}
