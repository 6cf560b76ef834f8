#include <gtest/gtest.h>

#include "lib/VersionAnswer.h"

using tovrek::read_version_answer;

// The job counts are covered through a real engine answer in EngineQueriesTest; here the pid and safeToRestart,
// whose kinds the leftover check relies on.
TEST(VersionAnswer, PidAndSafeToRestartOnlyOfTheirKind)
{
    struct Case {
        char const* body;
        std::optional<std::int64_t> pid;
        std::optional<bool> safe;
    };
    Case const cases[] = {
        { R"({"pid":4242,"jobs":{"safeToRestart":true}})", 4242, true },
        { R"({"pid":-7,"jobs":{"safeToRestart":false}})", -7, false },
        { R"({"pid":9223372036854775807,"jobs":{}})", INT64_MAX, std::nullopt },
        { R"({"pid":18446744073709551615,"jobs":{"safeToRestart":1}})", std::nullopt, std::nullopt },
        { R"({"pid":4242.0,"jobs":{"safeToRestart":"true"}})", std::nullopt, std::nullopt },
        { R"({"pid":"4242","jobs":[true]})", std::nullopt, std::nullopt },
        { R"({"jobs":{"safeToRestart":null},"safeToRestart":true})", std::nullopt, std::nullopt },
        { R"([{"pid":4242}])", std::nullopt, std::nullopt },
        { R"({"pid":4242)", std::nullopt, std::nullopt },
        { "", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        auto answer = read_version_answer(c.body);
        EXPECT_EQ(answer.pid, c.pid) << c.body;
        EXPECT_EQ(answer.safe_to_restart, c.safe) << c.body;
    }
}
