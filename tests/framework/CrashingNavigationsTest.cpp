/*
 * Drives a CrashingNavigations object through made-up sequences of browser events and checks which
 * addresses it then bars; no process or network is involved. Each sequence reports allowed
 * navigations, the main frame's start and perhaps its settling, then the process's end, whose
 * return value says what was blamed. Bars build up in the object from one end to the next until
 * user_acted lifts them, so each test or table case makes its own.
 */
#include <vector>

#include <gtest/gtest.h>

#include "framework/CrashingNavigations.h"

namespace tovrek::framework {
namespace {

std::string const engine = "http://127.0.0.1:43123/";
std::string const redirect = "http://127.0.0.1:43123/anything";

// The main frame goes to the address the page asked for, and the process ends before the page is replaced.
EndedDuring page_load_ends(CrashingNavigations& crashes, std::string const& url, Initiator initiator = Initiator::Page)
{
    crashes.allowed({ url, initiator });
    crashes.main_frame_started();
    return crashes.process_ended();
}

TEST(CrashingNavigations, AnEndDuringThePagesOwnNavigationBarsItsPlaceUntilTheUserActs)
{
    CrashingNavigations crashes;
    EXPECT_EQ(page_load_ends(crashes, redirect + "?n=1"), EndedDuring::PageNavigation);
    // A fresh query is the same place; another path and the engine page are not.
    EXPECT_TRUE(crashes.barred(redirect + "?n=2"));
    EXPECT_TRUE(crashes.barred(redirect + "#again"));
    // A bar on /anything does not reach the paths below it: the path is compared whole, not as a
    // prefix.
    EXPECT_FALSE(crashes.barred(redirect + "/deeper"));
    EXPECT_FALSE(crashes.barred(engine));

    crashes.user_acted();
    EXPECT_FALSE(crashes.barred(redirect + "?n=3"));
}

TEST(CrashingNavigations, AfterAFewPlacesEveryNavigationOfThePageIsRefusedUntilTheUserActs)
{
    CrashingNavigations crashes;
    for (std::size_t place = 0; place < CrashingNavigations::places_before_all_barred; ++place) {
        // Asked before each end, this pins the exact limit: the engine page is still free after
        // all but the last of the ends, and barred after the last.
        EXPECT_FALSE(crashes.barred(engine)) << place;
        // The number joins the path, giving /anything0, /anything1 and so on, so each end adds a
        // new place; as a query it would stay one place.
        EXPECT_EQ(page_load_ends(crashes, redirect + std::to_string(place)), EndedDuring::PageNavigation);
    }
    EXPECT_TRUE(crashes.barred(engine));
    crashes.user_acted();
    EXPECT_FALSE(crashes.barred(engine));
}

// Only the main frame's own navigation, from its start until it settles, is blamed; nothing else is ever barred.
TEST(CrashingNavigations, EndsAtOtherTimesCountAsBeforeAndBarNothing)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*before)(CrashingNavigations&);
    };
    std::vector<Case> const cases = {
        { "nothing under way", [](CrashingNavigations&) {} },
        { "a frame added after load", [](CrashingNavigations& crashes) {
             // With no main_frame_started after it, being allowed is not enough for blame.
             crashes.allowed({ redirect + "?frame", Initiator::Page });
         } },
        { "a download the user clicked, whose load failed", [](CrashingNavigations& crashes) {
             crashes.allowed({ engine + "file.png", Initiator::User });
             crashes.main_frame_started();
             crashes.main_frame_settled();
         } },
        { "a navigation the user started", [](CrashingNavigations& crashes) {
             crashes.allowed({ redirect, Initiator::User });
             crashes.main_frame_started();
         } },
        { "the shell's own reload after a frame was added", [](CrashingNavigations& crashes) {
             crashes.allowed({ redirect + "?frame", Initiator::Page });
             // The later permission must replace the frame's, or the start below would be put down
             // to the page.
             crashes.allowed({ engine, Initiator::Shell });
             crashes.main_frame_started();
         } },
        { "the page's navigation, once committed", [](CrashingNavigations& crashes) {
             crashes.allowed({ redirect, Initiator::Page });
             crashes.main_frame_started();
             crashes.main_frame_settled();
         } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        CrashingNavigations crashes;
        // Repeated on one object, so anything wrongly counted adds up before the checks below.
        for (int end = 0; end < 5; ++end) {
            test.before(crashes);
            EXPECT_EQ(crashes.process_ended(), EndedDuring::Other);
        }
        EXPECT_FALSE(crashes.barred(engine));
        EXPECT_FALSE(crashes.barred(redirect));
        EXPECT_FALSE(crashes.barred(redirect + "?frame"));
    }
}

}
}
