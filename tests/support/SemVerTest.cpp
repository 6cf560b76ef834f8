/*
 * Checks that version text is parsed strictly, printed back unchanged and put in a total order.
 * Parsing yields a result that tests false on bad input, so the tests look at that before reading
 * parts or comparing. Ordering is checked on parsed values, with build metadata as the last
 * tie-breaker.
 */
#include <gtest/gtest.h>

#include "support/SemVer.h"

using tovrek::SemVer;

TEST(SemVer, ParsesEveryPart)
{
    // Only the first hyphen starts the pre-release; the one in "rc.1-x" belongs to it, and the
    // plus sign ends it.
    auto version = SemVer::parse("1.20.300-rc.1-x+build.007");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 20u);
    EXPECT_EQ(version->patch, 300u);
    EXPECT_EQ(version->pre_release, "rc.1-x");
    EXPECT_EQ(version->build, "build.007");
    EXPECT_EQ(version->to_string(), "1.20.300-rc.1-x+build.007");
}

TEST(SemVer, RejectsWhatTheGrammarDoesNotAllow)
{
    // The last entry has a well-formed shape but its major number exceeds 64 bits, so it must fail
    // rather than wrap.
    for (char const* text : { "", "v2.7.0", "3.0", "1", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
             "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", " 1.2.3", "1.2.3 ", "1.2.x",
             "-1.2.3", "1.2.3-\xc3\xa9", "99999999999999999999.0.0" }) {
        EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
    }
    // Leading zeros are fine in build metadata and in alphanumeric pre-release identifiers.
    for (char const* text : { "0.0.0", "1.2.3+001", "1.2.3-0a", "1.2.3--", "1.2.3-0" })
        EXPECT_TRUE(SemVer::parse(text)) << '"' << text << '"';
}

// Each version is below the next one.
TEST(SemVer, OrdersByPrecedence)
{
    char const* ascending[] = {
        "1.0.0-0",
        "1.0.0-2",
        "1.0.0-10", // numeric identifiers compare as numbers
        "1.0.0-99999999999999999999999", // even beyond 64 bits
        "1.0.0-alpha", // numeric below alphanumeric
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0", // a release is above its pre-releases
        "1.0.1",
        "1.2.0",
        "1.10.0",
        "2.0.0",
    };
    // Only neighbours are compared, 15 pairs from 16 entries, so a new entry must go at its exact
    // rank.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto lower = SemVer::parse(ascending[i]);
        auto higher = SemVer::parse(ascending[i + 1]);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(lower && higher) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*higher, *lower) << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(SemVer, ComparesBuildMetadataOnlyWhenAllElseIsEqual)
{
    auto parse = [](char const* text) { return *SemVer::parse(text); };
    // The build strings run against the expected order, so comparing them too early would fail
    // here.
    EXPECT_LT(parse("1.0.0+zzz"), parse("1.0.1+aaa"));
    EXPECT_LT(parse("1.0.0-rc.1+zzz"), parse("1.0.0+aaa"));
    EXPECT_LT(parse("1.0.0+aaa"), parse("1.0.0+bbb"));
    EXPECT_LT(parse("1.0.0"), parse("1.0.0+aaa"));
    EXPECT_EQ(parse("1.0.0-rc.1+b"), parse("1.0.0-rc.1+b"));
    EXPECT_NE(parse("1.0.0+a"), parse("1.0.0+b"));
}
