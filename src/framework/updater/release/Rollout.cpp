/*
 * Turns the rollout part of a release statement into a checked schedule, then decides from it
 * whether one installation may have the release yet. Parsing lets through only schedules that
 * never go down and end at 100, and the share lookup relies on that order. A bucket counts
 * hundredths of a percent, so it compares directly with the open share.
 */
#include "framework/updater/release/Rollout.h"

#include <array>

#include <sodium.h>

namespace tovrek::framework {

std::expected<Rollout, std::string> parse_rollout(nlohmann::json const& value)
{
    auto fail = [](std::string why) { return std::unexpected("the rollout of the update information " + why); };
    if (!value.is_object())
        return fail("is not an object");
    Rollout rollout;
    if (auto start = value.find("start"); start != value.end()) {
        auto time = start->is_string() ? parse_utc_time(start->get_ref<std::string const&>()) : std::nullopt;
        if (!time)
            return fail("has a `start` that is not a time like 2026-03-01T09:00:00Z");
        rollout.start = *time;
    }
    if (auto halted = value.find("halted"); halted != value.end()) {
        if (!halted->is_boolean())
            return fail("has a `halted` that is not true or false");
        rollout.halted = halted->get<bool>();
    }
    if (auto schedule = value.find("schedule"); schedule != value.end()) {
        if (!schedule->is_array() || schedule->empty())
            return fail("has a `schedule` that is not a list of steps");
        // Drops the default step of 100 percent at 0 hours; left in, it would make a first step of
        // [0, 10] count as going back in share.
        rollout.schedule.clear();
        for (auto const& step : *schedule) {
            if (!step.is_array() || step.size() != 2 || !step[0].is_number() || !step[1].is_number())
                return fail("has a step that is not [hours, share]");
            RolloutStep read { step[0].get<double>(), step[1].get<double>() };
            if (read.hours < 0 || read.share < 0 || read.share > 100)
                return fail("has a step outside 0 hours and 0 to 100 percent");
            if (!rollout.schedule.empty()
                && (read.hours < rollout.schedule.back().hours || read.share < rollout.schedule.back().share))
                return fail("goes back in time or share");
            rollout.schedule.push_back(read);
        }
        if (rollout.schedule.back().share != 100)
            return fail("does not end at 100 percent");
    }
    return rollout;
}

std::uint32_t rollout_bucket(std::string_view installation, std::string_view version)
{
    // The newline keeps the parts distinct: "a1" with "2.0" and "a" with "12.0" would otherwise
    // hash alike.
    std::string input = std::string(installation) + "\n" + std::string(version);
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<unsigned char const*>(input.data()), input.size());
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 8; ++i)
        number = number << 8 | digest[i];
    return static_cast<std::uint32_t>(number % 10000);
}

double rollout_share(Rollout const& rollout, WallClock::time_point now)
{
    double share = 0;
    auto since = std::chrono::duration<double, std::ratio<3600>>(now - rollout.start).count();
    // The last step reached wins: with [[0, 10], [24, 50], [48, 100]], 30 hours gives 50. Before
    // the start the span is negative, so no step matches.
    for (auto const& step : rollout.schedule)
        if (since >= step.hours)
            share = step.share;
    return share;
}

bool rollout_open(Rollout const& rollout, std::uint32_t bucket, WallClock::time_point now)
{
    // At 10 percent, bucket 999 (9.99) is in and 1000 (10.0) is not; at 100 even 9999 is in.
    return !rollout.halted && bucket / 100.0 < rollout_share(rollout, now);
}

}
