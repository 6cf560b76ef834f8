#include <gtest/gtest.h>

#include "support/Utf8.h"

using namespace tovrek;

namespace {

std::string const R = "\xEF\xBF\xBD"; // U+FFFD

}

TEST(Utf8, WellFormedSequencesPassUnchanged)
{
    for (std::string text : { std::string(), std::string("plain ascii"), std::string("caf\xC3\xA9"),
             std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80"), std::string("\xF4\x8F\xBF\xBF"),
             std::string("\xED\x9F\xBF"), std::string("\xEE\x80\x80"), std::string("nul \0 inside", 12) }) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
        EXPECT_EQ(to_utf8_lossy(text), text);
    }
}

TEST(Utf8, EachMaximalInvalidSubpartBecomesOneReplacement)
{
    struct Case {
        std::string bytes;
        std::string lossy;
    };
    std::vector<Case> cases {
        { "\x80", R },                                 // a lone continuation byte
        { "\xFF", R },                                 // never valid
        { "\xC0\x80", R + R },                         // overlong two-byte form of NUL
        { "\xE0\x80\x80", R + R + R },                 // overlong three-byte form
        { "\xED\xA0\x80", R + R + R },                 // a surrogate
        { "\xF4\x90\x80\x80", R + R + R + R },         // past U+10FFFF
        { "\xF5\x80", R + R },
        { "a\xE2\x82", "a" + R },                      // cut short at the end: one replacement
        { "a\xE2\x82z", "a" + R + "z" },               // cut short in the middle
        { "\xF0\x9F\x98", R },
        // The example of the Unicode standard's U+FFFD substitution practice.
        { "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d" },
    };
    for (auto const& c : cases) {
        EXPECT_FALSE(is_valid_utf8(c.bytes)) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes)));
    }
}
