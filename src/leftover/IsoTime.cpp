#include "leftover/Leftover.h"

namespace tovrek::leftover {

namespace {

// An optional "+" or "-" followed by digits, and nothing else.
std::optional<std::int64_t> signed_field(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return {};
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return {};
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Days from 1970-01-01 to a proleptic Gregorian date. The day enters linearly, so a day past the end of its month
// counts on into the next one.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    std::int64_t year_of_era = year - era * 400;
    std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}

std::optional<std::int64_t> parse_iso_secs(std::string_view text)
{
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':' || text.back() != 'Z')
        return {};
    auto year = signed_field(text.substr(0, 4));
    auto month = signed_field(text.substr(5, 2));
    auto day = signed_field(text.substr(8, 2));
    auto hour = signed_field(text.substr(11, 2));
    auto minute = signed_field(text.substr(14, 2));
    auto second = signed_field(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second)
        return {};
    // The clock fields have upper bounds only: a signed field such as "-1" passes and counts backwards.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return {};
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}
