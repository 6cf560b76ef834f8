// The engine record's text, and its start time on its own. The time is checked against the C library's own
// reading wherever both apply.

#include <ctime>

#include "FuzzSupport.h"
#include "leftover/EngineRecord.h"
#include "leftover/Leftover.h"

using tovrek::fuzz::require;

namespace {

bool all_digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return !text.empty();
}

int field(std::string_view text, std::size_t at, std::size_t length)
{
    return std::stoi(std::string(text.substr(at, length)));
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = tovrek::fuzz::text_of(data, size);

    if (auto record = tovrek::leftover::parse_engine_record(text)) {
        require(record->pid >= 2, "the pid is 2 or more");
        require(record->port >= 1, "the port is 1 or more");
    }

    auto seconds = tovrek::leftover::parse_iso_secs(text);
    if (!seconds)
        return 0;
    require(text.size() >= 20 && text.back() == 'Z', "only a UTC time is read");
    // Plain digits in every field: the same instant as timegm gives, which also carries a day past the end of its
    // month on into the next.
    if (all_digits(text.substr(0, 4)) && all_digits(text.substr(5, 2)) && all_digits(text.substr(8, 2))
        && all_digits(text.substr(11, 2)) && all_digits(text.substr(14, 2)) && all_digits(text.substr(17, 2))) {
        std::tm civil {};
        civil.tm_year = field(text, 0, 4) - 1900;
        civil.tm_mon = field(text, 5, 2) - 1;
        civil.tm_mday = field(text, 8, 2);
        civil.tm_hour = field(text, 11, 2);
        civil.tm_min = field(text, 14, 2);
        civil.tm_sec = field(text, 17, 2);
        require(*seconds == static_cast<std::int64_t>(timegm(&civil)), "the time agrees with timegm");
    }
    return 0;
}
