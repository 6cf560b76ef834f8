/*
 * Turns the probation record into text and back, and decides from it whether a new version may
 * start again. Text that cannot be read becomes a record with all starts used, which decide_start
 * answers with a rollback. Nothing here touches a file.
 */
#include "framework/updater/install/Probation.h"

#include <charconv>

namespace tovrek::framework {

namespace {

std::string_view take_line(std::string_view& text)
{
    auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    text = newline == text.npos ? std::string_view() : text.substr(newline + 1);
    return line;
}

template<typename Number>
bool parse_number(std::string_view text, Number& number)
{
    // The number must fill the text: "2" passes, while "2x", "+2" and an empty text do not.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

ProbationRecord all_starts_used()
{
    ProbationRecord record;
    record.starts = probation_starts;
    return record;
}

}

ProbationRecord parse_probation(std::string_view text)
{
    ProbationRecord record;
    if (text.empty()) {
        record.starts = 1;
        return record;
    }
    auto line = take_line(text);
    if (line == "confirmed") {
        record.stage = ProbationRecord::Stage::Confirmed;
        return record;
    }
    if (line.starts_with("rollback ")) {
        auto identity = line.substr(9);
        auto space = identity.find(' ');
        record.stage = ProbationRecord::Stage::RollingBack;
        // "rollback 2049 77" gives device 2049 and inode 77. If either number is unreadable the
        // stage is dropped too, because a fresh record is returned.
        if (space == identity.npos || !parse_number(identity.substr(0, space), record.device)
            || !parse_number(identity.substr(space + 1), record.inode))
            return all_starts_used();
        return record;
    }
    if (!line.starts_with("starts ") || !parse_number(line.substr(7), record.starts) || record.starts < 0)
        return all_starts_used();
    auto failure = take_line(text);
    if (failure.starts_with("failed "))
        record.failure = std::string(failure.substr(7));
    return record;
}

std::string format_probation(ProbationRecord const& record)
{
    switch (record.stage) {
    case ProbationRecord::Stage::Confirmed:
        return "confirmed\n";
    case ProbationRecord::Stage::RollingBack:
        return "rollback " + std::to_string(record.device) + " " + std::to_string(record.inode) + "\n";
    case ProbationRecord::Stage::Starting:
        break;
    }
    auto text = "starts " + std::to_string(record.starts) + "\n";
    if (record.failure) {
        auto reason = *record.failure;
        // A line break would cut the reason short, as parse_probation reads it only up to the next
        // newline.
        for (auto& c : reason)
            if (c == '\n' || c == '\r')
                c = ' ';
        text += "failed " + reason + "\n";
    }
    return text;
}

StartDecision decide_start(ProbationRecord const& record)
{
    if (record.failure)
        return { StartDecision::Action::RollBack, "its last start failed: " + *record.failure };
    // With a limit of 3, a record of 2 starts runs once more and one of 3 rolls back.
    if (record.starts >= probation_starts)
        return { StartDecision::Action::RollBack,
            "it was started " + std::to_string(record.starts) + " times without showing its engine page" };
    return {};
}

}
