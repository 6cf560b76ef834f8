#include <gtest/gtest.h>

#include "leftover/Leftover.h"

using tovrek::leftover::parse_iso_secs;

namespace {

struct TimeCase {
    char const* text;
    std::optional<std::int64_t> secs;
};

TEST(IsoTime, ReadsFixedFieldsAndRejectsEverythingElse)
{
    TimeCase const cases[] = {
        { "2024-01-02T03:04:05.678Z", 1704164645 },
        { "2024-01-02T03:04:05Z", 1704164645 },
        { "2024-01-02T03:04:05.999999999Z", 1704164645 }, // the fraction is ignored, never rounded
        { "2024-01-02T03:04:05 whatever Z", 1704164645 },
        { "1970-01-01T00:00:00Z", 0 },
        { "1969-12-31T23:59:59Z", -1 },
        { "0024-01-02T03:04:05Z", -61409739355 },
        { "2000-02-29T12:00:00Z", 951825600 },
        // Days past the end of the month run on; the day is only checked against 1 to 31.
        { "2024-02-31T00:00:00Z", 1709337600 },
        { "2023-02-29T00:00:00Z", 1677628800 },
        { "2024-01-02T03:04:60Z", 1704164700 },
        // Fields are signed decimal integers: a sign counts, and the clock fields have only upper bounds.
        { "+024-01-02T03:04:05Z", -61409739355 },
        { "2024-+1-02T03:04:05Z", 1704164645 },
        { "2024-01-+2T03:04:05Z", 1704164645 },
        { "2024-01-02T-1:04:05Z", 1704164645 - 4 * 3600 },
        { "2024-01-02T03:-4:05Z", 1704164645 - 8 * 60 },
        { "2024--1-02T03:04:05Z", std::nullopt },
        { "2024-01--2T03:04:05Z", std::nullopt },
        { "2024-01-02T+:04:05Z", std::nullopt },
        { "2024-01-02T 3:04:05Z", std::nullopt },
        // Offsets, other separators, lengths and ranges.
        { "2024-01-02T03:04:05+00:00", std::nullopt },
        { "2024-01-02 03:04:05.678Z", std::nullopt },
        { "2024/01/02T03:04:05Z", std::nullopt },
        { "2024-01-02T03:04:5Z", std::nullopt },
        { "2024-01-02T03:04:05z", std::nullopt },
        { "2024-01-02T03:04:05", std::nullopt },
        { "", std::nullopt },
        { "2024-00-02T03:04:05Z", std::nullopt },
        { "2024-13-02T03:04:05Z", std::nullopt },
        { "2024-01-00T03:04:05Z", std::nullopt },
        { "2024-01-32T03:04:05Z", std::nullopt },
        { "2024-01-02T24:04:05Z", std::nullopt },
        { "2024-01-02T03:60:05Z", std::nullopt },
        { "2024-01-02T03:04:61Z", std::nullopt },
        { "2O24-01-02T03:04:05Z", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_iso_secs(c.text), c.secs) << c.text;
}

}
