/*
 * Pins down how the small text record of a version's starts is read, written and acted on.
 * parse_probation() turns the text into a record, decide_start() turns the record into an action
 * and a reason, and format_probation() writes a record back as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "framework/updater/install/Probation.h"

using tovrek::framework::decide_start;
using tovrek::framework::format_probation;
using tovrek::framework::parse_probation;
using tovrek::framework::ProbationRecord;
using tovrek::framework::StartDecision;

// What a start does with each record it may find: run the version once more, or put the previous one back.
TEST(Probation, ARecordDecidesTheNextStart)
{
    struct Case {
        std::string text;
        StartDecision::Action action;
        std::string reason;
    };
    // Two recorded starts still allow another and three do not. A count that cannot be read
    // ("two", "-1"), or a rollback line with one number where a RollingBack record holds two, is
    // treated like a used-up count, so a damaged record leads back to the previous version. Empty
    // text is the exception and runs.
    std::vector<Case> const cases {
        { "starts 0\n", StartDecision::Action::Run, "" },
        { "", StartDecision::Action::Run, "" }, // an earlier version's marker of one start
        { "starts 2\n", StartDecision::Action::Run, "" },
        { "starts 3\n", StartDecision::Action::RollBack, "it was started 3 times without showing its engine page" },
        { "starts 1\nfailed the engine exited with status 3\n", StartDecision::Action::RollBack,
            "its last start failed: the engine exited with status 3" },
        { "starts two\n", StartDecision::Action::RollBack, "it was started 3 times without showing its engine page" },
        { "starts -1\n", StartDecision::Action::RollBack, "it was started 3 times without showing its engine page" },
        { "rollback 12\n", StartDecision::Action::RollBack, "it was started 3 times without showing its engine page" },
    };
    for (auto const& test : cases) {
        auto decision = decide_start(parse_probation(test.text));
        EXPECT_EQ(decision.action, test.action) << test.text;
        EXPECT_EQ(decision.reason, test.reason) << test.text;
    }
}

TEST(Probation, RecordsReadBackAsWritten)
{
    using Stage = ProbationRecord::Stage;
    std::vector<ProbationRecord> const records {
        { Stage::Starting, 2, std::nullopt, 0, 0 },
        { Stage::Starting, 1, "the set-up failed:\nno window", 0, 0 },
        { Stage::Confirmed, 0, std::nullopt, 0, 0 },
        { Stage::RollingBack, 0, std::nullopt, 2049, 1234567 },
    };
    for (auto const& record : records) {
        auto text = format_probation(record);
        auto read = parse_probation(text);
        EXPECT_EQ(read.stage, record.stage) << text;
        // The texts are compared, not the records, because a line break inside a failure does not
        // survive the writing.
        EXPECT_EQ(format_probation(read), text);
        // The second record's failure holds a line break of its own; written as it is, it would
        // make three lines and its tail would be read as another field.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), record.failure ? 2 : 1) << "one line per field: " << text;
    }
    EXPECT_EQ(parse_probation("starts 1\nfailed the set-up failed: no window\n").failure, "the set-up failed: no window");
}
