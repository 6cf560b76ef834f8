/*
 * Brings the bundle and the slots beside it from whatever state the last process left to a settled
 * one, judging by what lies on disk. recover_bundle takes the lock, claims the running copy,
 * completes a cut-short exchange, clears leftovers and then branches on the stage in the started
 * record: confirmed, rolling back or starting. A confirmation or rollback first writes its stage
 * to that record and removes the record last, so a start after a crash picks up the same step.
 * confirm_bundle and record_start_failure are how the running version answers its probation, and
 * both leave a record in another stage alone.
 */
#include "framework/updater/install/BundleRecovery.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/stat.h>

#include "framework/Log.h"
#include "framework/updater/release/BundleDescription.h"
#include "framework/updater/install/BundleLock.h"
#include "framework/updater/install/BundleSlots.h"
#include "framework/updater/install/FaultPoint.h"
#include "framework/updater/install/PathExchange.h"
#include "framework/updater/install/Probation.h"
#include "framework/updater/install/ReleasePlace.h"
#include "support/SemVer.h"
#include "support/DurableFile.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

// Does not follow links, so a dangling link counts as present. A path that cannot be examined
// counts as absent, and no exception is thrown.
bool present(fs::path const& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::optional<std::string> version_of(fs::path const& tree)
{
    auto description = read_bundle_description(tree);
    if (!description)
        return std::nullopt;
    return description->version;
}

// Without a started file there is no record. A caller that also finds a previous tree then works
// with a default record.
std::optional<ProbationRecord> probation(BundleSlots const& slots)
{
    if (!present(slots.started))
        return std::nullopt;
    return parse_probation(read_small_file(slots.started));
}

// The unpacking folder named in the swap record: renamed to .previous if the exchange happened (the bundle is now
// the folder the record identifies), removed if it did not.
void finish_swap(BundleSlots const& slots)
{
    // The record is a name on the first line and the new tree's device and inode on the second,
    // such as ".app.update-x1" and then "2049 77". The name must carry the staging prefix and hold
    // no slash, so that joining it to the parent folder cannot lead elsewhere. With no newline the
    // test stops before the numbers are read.
    auto record = read_small_file(slots.swap);
    auto newline = record.find('\n');
    std::string name = record.substr(0, newline);
    unsigned long long device = 0, inode = 0;
    bool readable = newline != record.npos && std::sscanf(record.c_str() + newline + 1, "%llu %llu", &device, &inode) == 2
        && name.starts_with(slots.staging_prefix) && name.find('/') == name.npos;
    if (readable) {
        auto staging = slots.bundle.parent_path() / name;
        struct stat bundle {};
        if (present(staging)) {
            // With "2049 77" recorded, a bundle at inode 77 is the new tree, so the staging name
            // now holds the old one. A bundle at inode 52 was never exchanged, and staging holds
            // the unused new tree.
            if (::lstat(slots.bundle.c_str(), &bundle) == 0 && bundle.st_dev == device && bundle.st_ino == inode) {
                // An older previous tree must go first, because a folder cannot be renamed onto
                // one that is not empty.
                discard_tree(slots, slots.previous);
                ::rename(staging.c_str(), slots.previous.c_str());
                log::framework().info("an update that was cut short after its exchange was completed");
            } else {
                discard_tree(slots, staging);
            }
        }
    }
    // The record goes after the trees are settled. A crash just before this finds no staging
    // folder at the next start and only removes the record.
    remove_file(slots.swap);
    sync_folder(slots.bundle.parent_path());
}

// Must run after finish_swap: a staging folder named by the swap record may hold the old tree, and
// here it would be deleted by its prefix alone.
void remove_leftovers(BundleSlots const& slots)
{
    auto const prefix = slots.name_prefix + ".";
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(slots.bundle.parent_path(), error)) {
        auto name = entry.path().filename().string();
        // Temporary files of interrupted record writes, such as ".app.started.part". Both ends of
        // the name are tested, so ".app.started" itself stays.
        bool part = name.ends_with(".part")
            && (name.starts_with(slots.swap.filename().string()) || name.starts_with(slots.rejected.filename().string())
                || name.starts_with(slots.started.filename().string()));
        // Where an updater before the releases' own folders kept its downloads.
        auto legacy = name.substr(std::min(name.size(), prefix.size()));
        // The cut above is bounded because substr throws when its start lies past the end of a
        // short name. For ".app.ready.record" it leaves "ready.record", and the prefix test here
        // confirms that what was cut off really was the prefix.
        bool earlier_download = name.starts_with(prefix)
            && (legacy == "download" || legacy == "download.record" || legacy == "download.record.part"
                || legacy == "ready" || legacy == "ready.record" || legacy == "ready.record.part" || legacy == "objects"
                || legacy == "assembled");
        if (name.starts_with(slots.staging_prefix) || name.starts_with(slots.discard_prefix) || part || earlier_download) {
            if (auto removed = remove_tree(entry.path()))
                log::framework().warn("the leftover {} could not be removed: {}", entry.path().string(), removed.message());
        }
    }
}

// A release the bundle already runs is of no more use: an install cut short after its exchange leaves its place.
void forget_reached_places(BundleSlots const& slots)
{
    auto running = SemVer::parse(version_of(slots.bundle).value_or(""));
    if (!running)
        return;
    discard_places(slots, [&](ReleasePlace const& place) {
        auto version = SemVer::parse(place.version);
        // With 1.4.0 running, the places of 1.3.9 and 1.4.0 match and that of 1.5.0 does not. A
        // place whose version cannot be parsed does not match either.
        return version && *version <= *running;
    });
}

// The previous tree is gone: the probation record has nothing left to guard. It goes last, so that a crash before
// finds the record still there and the step is taken again.
Recovery finish_confirmation(BundleSlots const& slots)
{
    // On failure the record keeps its confirmed stage, so the next start returns here instead of
    // counting a start.
    if (auto removed = discard_tree(slots, slots.previous)) {
        log::framework().warn("the previous version at {} could not be removed: {}; the next start tries again",
            slots.previous.string(), removed.message());
        return Recovery::Nothing;
    }
    fault_point();
    remove_file(slots.started);
    sync_folder(slots.bundle.parent_path());
    fault_point();
    return Recovery::Nothing;
}

// Puts the previous tree back as the record directs: exchanged if the bundle is still the failed tree, then the
// failed tree and the record removed.
Recovery finish_rollback(BundleSlots const& slots, ProbationRecord const& record)
{
    struct stat bundle {};
    bool exchanged_now = false;
    // The identity test keeps a repeated run from undoing the rollback. If the record names inode
    // 77 and the bundle is 77, the trees are exchanged; after a crash the bundle is the old tree,
    // say 52, and a second exchange would bring the failed version back.
    if (present(slots.previous) && ::lstat(slots.bundle.c_str(), &bundle) == 0 && bundle.st_dev == record.device
        && bundle.st_ino == record.inode) {
        if (auto exchanged = exchange_paths(slots.previous, slots.bundle); !exchanged) {
            log::framework().error("the previous version could not be put back: {}; the next start tries again",
                exchanged.error());
            return Recovery::Nothing;
        }
        exchanged_now = true;
        fault_point();
        // The exchange must reach the disk before the failed tree is deleted, or a power loss
        // could leave the bundle name on a tree that is partly gone.
        sync_folder(slots.bundle.parent_path());
    }
    // After the exchange the previous slot holds the failed version, so this removes the new tree
    // and not the restored one.
    if (auto removed = discard_tree(slots, slots.previous)) {
        log::framework().warn("the failed version at {} could not be removed: {}", slots.previous.string(), removed.message());
        return exchanged_now ? Recovery::RolledBack : Recovery::Nothing;
    }
    fault_point();
    remove_file(slots.started);
    sync_folder(slots.bundle.parent_path());
    fault_point();
    // Only the run that made the exchange reports RolledBack, since its caller must switch to the
    // restored shell. A later run that merely cleans up finds the bundle already put back.
    return exchanged_now ? Recovery::RolledBack : Recovery::Nothing;
}

// Order matters: the version is marked as rejected, the rolling-back record is written, and only
// then are the trees exchanged. Both descriptions must be readable before any of it starts.
Recovery roll_back(BundleSlots const& slots, std::string const& reason)
{
    auto running = version_of(slots.bundle);
    auto previous = version_of(slots.previous);
    if (!previous || !running) {
        log::framework().error("the previous version beside {} cannot be read; it is left as it is", slots.bundle.string());
        return Recovery::Nothing;
    }
    // Without the mark the version may be offered again, and is then on probation again: better than running it.
    if (rejected_version(slots.bundle) != running && !write_file_durably(slots.rejected, *running + "\n"))
        log::framework().warn("the failed update to {} could not be recorded; it is rolled back all the same", *running);
    fault_point();
    struct stat bundle {};
    ProbationRecord record;
    record.stage = ProbationRecord::Stage::RollingBack;
    // Taken before the exchange, because device and inode stay with the folder while its name
    // changes. They are how finish_rollback later recognises the failed tree.
    bool identified = ::lstat(slots.bundle.c_str(), &bundle) == 0;
    record.device = bundle.st_dev;
    record.inode = bundle.st_ino;
    // A full disk refuses a new file but not new text in the record's own block.
    auto text = format_probation(record);
    // If neither way of writing succeeds, nothing is exchanged: after a crash the next start could
    // not tell which of the two trees had failed.
    if (!identified || (!write_file_durably(slots.started, text) && !rewrite_in_place(slots.started, text))) {
        log::framework().error("the rollback of {} could not be prepared; it is not rolled back", *running);
        return Recovery::Nothing;
    }
    fault_point();
    log::framework().warn("version {} did not show its engine page after the update ({}); version {} is put back and "
                          "{} will not be installed again on its own", *running, reason, *previous, *running);
    return finish_rollback(slots, record);
}

Recovery count_start(BundleSlots const& slots, ProbationRecord record)
{
    auto version = version_of(slots.bundle).value_or("?");
    // Decided on the starts already recorded, before this one is added.
    if (auto decision = decide_start(record); decision.action == StartDecision::Action::RollBack)
        return roll_back(slots, decision.reason);
    // Counted before the version has shown anything, so a start that crashes is still counted. A
    // record with 1 start is written back with 2.
    ++record.starts;
    // An uncounted start could be repeated for good: a version whose starts cannot be counted is not kept.
    if (!write_file_durably(slots.started, format_probation(record))) {
        log::framework().warn("the start of version {} on probation could not be counted", version);
        return roll_back(slots, "its start could not be counted");
    }
    fault_point();
    log::framework().info("version {} is on probation until it shows its engine page: start {} of {}", version,
        record.starts, probation_starts);
    return Recovery::OnProbation;
}

}

Recovery recover_bundle(fs::path const& bundle, CountStart count)
{
    if (!read_bundle_description(bundle))
        return Recovery::Nothing;
    auto lock = BundleLock::acquire(bundle);
    if (!lock) {
        log::framework().warn("the update state beside the bundle is left as it is: {}", lock.error());
        return Recovery::Nothing;
    }
    // Claimed before any slot is read: a second launch beside a running version on probation would
    // otherwise use up one of its starts.
    if (claim_running_copy(*lock, bundle) == RunningCopy::Another)
        return Recovery::Skipped;
    BundleSlots slots(bundle);
    // Comes first because it may create the previous tree that the tests below look for.
    if (present(slots.swap))
        finish_swap(slots);
    remove_leftovers(slots);
    forget_reached_places(slots);

    auto record = probation(slots);
    if (!present(slots.previous)) {
        // With no previous tree there is nothing to go back to, so a record found alone is
        // dropped. A crash between removing the tree and removing its record leaves this state.
        if (record) {
            remove_file(slots.started);
            sync_folder(bundle.parent_path());
        }
        return Recovery::Nothing;
    }
    switch (record.value_or(ProbationRecord {}).stage) {
    case ProbationRecord::Stage::Confirmed:
        log::framework().info("the confirmation of version {} is finished", version_of(bundle).value_or("?"));
        return finish_confirmation(slots);
    case ProbationRecord::Stage::RollingBack:
        log::framework().warn("the rollback that was cut short is finished");
        return finish_rollback(slots, *record);
    case ProbationRecord::Stage::Starting:
        break;
    }
    // Work that was cut short is finished by now; only the counting is left out.
    if (count == CountStart::No)
        return Recovery::OnProbation;
    return count_start(slots, record.value_or(ProbationRecord {}));
}

void confirm_bundle(fs::path const& bundle)
{
    auto lock = BundleLock::acquire(bundle);
    if (!lock) {
        log::framework().warn("the update could not be confirmed: {}", lock.error());
        return;
    }
    BundleSlots slots(bundle);
    auto record = probation(slots);
    // The state is read afresh under the lock, since the lock was not held between the start-up
    // recovery and this call.
    if (!record || record->stage != ProbationRecord::Stage::Starting || !present(slots.previous))
        return;
    // A fresh record, so the start count and any failure are dropped. Once it is written the
    // decision stands: a crash before the previous tree is gone leads to finish_confirmation, not
    // to another start on probation. If it cannot be written, the version stays on probation.
    ProbationRecord confirmed;
    confirmed.stage = ProbationRecord::Stage::Confirmed;
    if (!write_file_durably(slots.started, format_probation(confirmed))) {
        log::framework().warn("the update could not be confirmed: its record could not be written");
        return;
    }
    fault_point();
    log::framework().info("version {} showed its engine page: the update is confirmed", version_of(bundle).value_or("?"));
    finish_confirmation(slots);
}

void record_start_failure(fs::path const& bundle, std::string const& reason)
{
    auto lock = BundleLock::acquire(bundle);
    if (!lock)
        return;
    BundleSlots slots(bundle);
    auto record = probation(slots);
    // A failure already recorded is kept, so the first reason is the one that stays.
    if (!record || record->stage != ProbationRecord::Stage::Starting || record->failure || !present(slots.previous))
        return;
    record->failure = reason;
    if (write_file_durably(slots.started, format_probation(*record)))
        log::framework().warn("version {} on probation failed to start; the next start puts the previous version back",
            version_of(bundle).value_or("?"));
}

}
