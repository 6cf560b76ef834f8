/*
 * Checks that crashes are counted per address: the first is forgiven, the second bars that
 * address, and a crash on another address in between neither adds to its count nor clears it.
 */
#include <gtest/gtest.h>

#include "framework/CrashingNavigations.h"

namespace tovrek::framework {
namespace {

TEST(CrashingNavigations, TheSecondCrashOfTheSameAddressBarsItAndOthersStayFree)
{
    CrashingNavigations crashes;
    std::string const redirect = "http://127.0.0.1:43123/redirect?to=file";
    std::string const other = "http://127.0.0.1:43123/gallery";

    EXPECT_FALSE(crashes.ended_during(redirect)); // once may be chance
    EXPECT_FALSE(crashes.barred(redirect));
    EXPECT_FALSE(crashes.ended_during(other));
    EXPECT_TRUE(crashes.ended_during(redirect));
    EXPECT_TRUE(crashes.barred(redirect));
    EXPECT_FALSE(crashes.barred(other));
    // The whole address is compared, not just its start.
    EXPECT_FALSE(crashes.barred(redirect + "&again"));
}

}
}
