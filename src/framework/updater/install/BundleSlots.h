#pragma once

// The folders and files an install keeps beside the bundle ("Tovrek" here), all hidden and named after it:
//   .Tovrek.update-XXXXXX   a release being unpacked (removed at the next start if an install was cut short)
//   .Tovrek.swap            the exchange about to happen: the unpacking folder's name and its identity
//   .Tovrek.previous        the tree an install replaced, kept until the new version has shown its engine page
//   .Tovrek.started         the new version's probation: how often it started, or how far its confirmation or
//                           rollback got (see Probation.h)
//   .Tovrek.rejected        the version that was rolled back, never installed again on its own
//   .Tovrek.discard-XXXXXX  a tree on its way out
//   .Tovrek.release-VERSION a release of that version on its way in, each in a folder of its own (ReleasePlace.h):
//                           download(.record)  its archive being downloaded, kept across checks and restarts
//                           ready(.record)      the archive once its signature verified, waiting for a restart
//                           objects/            the changed files' objects of a release with an index
//                           assembling/         a tree being made from the bundle's files and those objects
//                           assembled/          that tree once it matched its signed index, which lies beside it
//                           index.json          as the index's bytes: what a restart checks the tree against again
// The releases are not part of an install's steps: start-up recovery leaves them, and only the bundle's running
// copy writes them, under the lock of their folder. A check removes one once its release is installed, reached by
// the running version, replaced by a newer verified release, or left untouched for days.
// Every step from one state to the next is a rename or an exchange, so a crash at any moment leaves the bundle
// wholly old or wholly new, and the next start finishes or undoes what was cut short. Every change to them is made
// under the bundle lock (BundleLock.h); the install scripts clear them all when they replace the bundle.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/DurableFile.h"

namespace tovrek::framework {

struct BundleSlots {
    explicit BundleSlots(std::filesystem::path bundle);

    std::filesystem::path bundle;
    std::filesystem::path previous;
    std::filesystem::path started;
    std::filesystem::path swap;
    std::filesystem::path rejected;
    std::string name_prefix; // ".Tovrek": every name beside the bundle starts so
    std::string staging_prefix; // ".Tovrek.update-"
    std::string discard_prefix; // ".Tovrek.discard-"
};

// The bundle the running executable sits in (two folders above it), if it can be found.
std::optional<std::filesystem::path> running_bundle();

// Removes a tree, folders without write permission included. Each removed entry passes a fault point.
std::error_code remove_tree(std::filesystem::path const& root);

// Renames the tree out of the way under a discard name (one step), then removes it.
std::error_code discard_tree(BundleSlots const& slots, std::filesystem::path const& tree);

// The version that was rolled back, if any.
std::optional<std::string> rejected_version(std::filesystem::path const& bundle);

}
