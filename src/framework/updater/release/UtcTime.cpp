/*
 * Converts between the fixed UTC text form and clock times, and words spans for people. Parsing
 * checks the layout first, then the digits, then the calendar, so each stage can rely on the one
 * before.
 */
#include "framework/updater/release/UtcTime.h"

#include <ctime>

namespace tovrek::framework {

namespace {

// Reads exactly count digits, with no sign or space accepted; the caller makes sure the text
// reaches at + count.
bool number_at(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

std::string counted(long long count, char const* unit)
{
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

}

std::optional<WallClock::time_point> parse_utc_time(std::string_view text)
{
    // The length is tested first because the fixed positions after it, here and in number_at, need
    // all 20 characters.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':'
        || text[19] != 'Z')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!number_at(text, 0, 4, year) || !number_at(text, 5, 2, month) || !number_at(text, 8, 2, day)
        || !number_at(text, 11, 2, hour) || !number_at(text, 14, 2, minute) || !number_at(text, 17, 2, second))
        return std::nullopt;
    std::chrono::year_month_day date { std::chrono::year(year), std::chrono::month(unsigned(month)),
        std::chrono::day(unsigned(day)) };
    // The calendar check refuses days such as 2026-02-30; a leap second written as 60 is refused
    // too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute)
        + std::chrono::seconds(second);
}

std::string utc_text(WallClock::time_point time)
{
    // Rounding down, not toward zero, keeps times before 1970 in the second they belong to.
    std::time_t seconds = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string span_text(WallClock::duration span)
{
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(span).count();
    // Only the largest unit is kept: 47 hours is 2820 minutes and reads "1 day".
    if (minutes >= 24 * 60)
        return counted(minutes / (24 * 60), "day");
    if (minutes >= 60)
        return counted(minutes / 60, "hour");
    return counted(minutes < 1 ? 1 : minutes, "minute");
}

}
