#pragma once

// A new version is on probation from its install until it shows its engine page: ".Tovrek.started" beside the
// bundle says how far it got. Plain text, one record:
//   starts N            it has been started N times without showing its page
//   failed REASON       (second line, optional) its last start failed in a way the shell saw
//   confirmed           it showed its page; only the previous tree is still to be removed
//   rollback DEV INO    it is being rolled back: the failed tree has this identity (the bundle until the exchange)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::framework {

// Starts a new version gets to show its engine page. A quit before the page showed, a power cut or a crash each
// use one; a start failure the shell saw uses them all.
inline constexpr int probation_starts = 3;

struct ProbationRecord {
    enum class Stage { Starting, Confirmed, RollingBack };
    Stage stage = Stage::Starting;
    int starts = 0;                     // Starting: starts so far
    std::optional<std::string> failure; // Starting: how its last start failed, as the shell saw it
    std::uint64_t device = 0;           // RollingBack: identity of the failed tree
    std::uint64_t inode = 0;
};

// Reads a record. An empty one (an earlier version's marker of a first start) is one start; one that cannot be
// read counts as all starts used, so that an unreadable record can never keep a version for good.
ProbationRecord parse_probation(std::string_view text);
std::string format_probation(ProbationRecord const& record);

struct StartDecision {
    enum class Action { Run, RollBack };
    Action action = Action::Run;
    std::string reason; // RollBack: why, for the log
};

// At a start of a version on probation (stage Starting): run it once more, or put the previous version back.
StartDecision decide_start(ProbationRecord const& record);

}
