#pragma once

// What happens to the slots beside a bundle (BundleSlots.h) at a start, when the new version's engine page has
// shown, and when its start fails. Each holds the bundle lock while it works.

#include <filesystem>
#include <string>

namespace tovrek::framework {

// What the start-up recovery did.
enum class Recovery {
    Nothing,     // the bundle runs as it is
    OnProbation, // a new version starts again on probation: its engine page confirms it (confirm_bundle)
    RolledBack,  // the previous version is back in place: start its shell instead of going on
    Skipped,     // another process runs this bundle: nothing was looked at or changed (and nothing logged)
};

// Run at every start of the bundle's running copy, for a folder that holds a bundle description: finishes or
// undoes an install, confirmation or rollback that was cut short, removes leftovers, and counts a start of a new
// version on probation; one that has used its starts, whose last start failed, or whose start cannot be counted
// (a full disk, a folder it may not write) is rolled back (and that version remembered as rejected where that can
// be written). Does nothing when another process already runs the bundle.
// A process that only installs an update and hands over to the new version is no start of this one: it finishes
// what was cut short but counts nothing (CountStart::No), so its version on probation stays as it was.
enum class CountStart { Yes, No };
Recovery recover_bundle(std::filesystem::path const& bundle, CountStart count = CountStart::Yes);

// The running version has shown its engine page: it is no longer on probation and the previous tree is removed.
// Nothing happens unless a version is on probation. Should the removal fail, the next start tries it again, without
// putting the version back on probation.
void confirm_bundle(std::filesystem::path const& bundle);

// The version on probation failed to start in a way the shell saw: the next start rolls it back without waiting
// for its remaining starts. Nothing happens unless a version is on probation.
void record_start_failure(std::filesystem::path const& bundle, std::string const& reason);

}
