/*
 * Combines the statement's minimum version, its halt and this installation's rollout bucket into
 * whether to offer the release and whether it is required.
 */
#include "framework/updater/release/StatementDecision.h"

#include "support/SemVer.h"

namespace tovrek::framework {

StatementDecision statement_decision(ReleaseStatement const& statement, std::string_view installation,
    std::string_view running_version, WallClock::time_point now)
{
    StatementDecision decision;
    auto running = SemVer::parse(running_version);
    // A running version that does not parse leaves the update not required, so the schedule
    // decides.
    if (running && statement.minimum_version)
        decision.required = *running < *SemVer::parse(*statement.minimum_version);
    decision.offered = !statement.rollout.halted
        && (decision.required || rollout_open(statement.rollout, rollout_bucket(installation, statement.version), now));
    return decision;
}

}
