#pragma once

// The folders and files an install keeps beside the bundle ("Tovrek" here), all hidden and named after it:
//   .Tovrek.update-XXXXXX   a release being unpacked (removed at the next start if an install was cut short)
//   .Tovrek.swap            the exchange about to happen: the unpacking folder's name and its identity
//   .Tovrek.previous        the tree an install replaced, kept until the new version has shown its engine page
//   .Tovrek.started         the new version's probation: how often it started, or how far its confirmation or
//                           rollback got (see Probation.h)
//   .Tovrek.rejected        the version that was rolled back, never installed again on its own
//   .Tovrek.discard-XXXXXX  a tree on its way out
//   .Tovrek.download        a release archive being downloaded, kept across checks and restarts to be continued
//   .Tovrek.download.record the address, version and validator it was fetched with (see ReleaseDownload.h)
//   .Tovrek.ready           a downloaded release whose signature verified, waiting for a restart to install it
//   .Tovrek.ready.record    its address and version
//   .Tovrek.objects         the changed files' objects of a release with an index, kept to be continued
//   .Tovrek.assembled       the release's tree made from the bundle's files and those objects, checked against
//                           its signed index: what a restart installs instead of an archive
// The downloads are not part of an install's steps: start-up recovery leaves them, and a check removes them once
// their release is installed or no longer offered.
// Every step from one state to the next is a rename or an exchange, so a crash at any moment leaves the bundle
// wholly old or wholly new, and the next start finishes or undoes what was cut short. Every change to them is made
// under the bundle lock (BundleLock.h); the install scripts clear them all when they replace the bundle.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tovrek::framework {

struct BundleSlots {
    explicit BundleSlots(std::filesystem::path bundle);

    std::filesystem::path bundle;
    std::filesystem::path previous;
    std::filesystem::path started;
    std::filesystem::path swap;
    std::filesystem::path rejected;
    std::filesystem::path download;
    std::filesystem::path download_record;
    std::filesystem::path ready;
    std::filesystem::path ready_record;
    std::filesystem::path objects;
    std::filesystem::path assembled;
    std::string staging_prefix; // ".Tovrek.update-"
    std::string discard_prefix; // ".Tovrek.discard-"
};

// The bundle the running executable sits in (two folders above it), if it can be found.
std::optional<std::filesystem::path> running_bundle();

// Removes a tree, folders without write permission included. Each removed entry passes a fault point.
std::error_code remove_tree(std::filesystem::path const& root);

// Renames the tree out of the way under a discard name (one step), then removes it.
std::error_code discard_tree(BundleSlots const& slots, std::filesystem::path const& tree);

// Writes a small file whole or not at all (a temporary name, flushed, renamed, the folder flushed).
bool write_file_durably(std::filesystem::path const& path, std::string const& text);

// Replaces the text of an existing small file where it lies (written, cut to length, flushed): for a full disk,
// where a new file cannot be had. Not atomic; only for a record whose torn text reads as the worse case.
bool rewrite_in_place(std::filesystem::path const& path, std::string const& text);

// Makes the entries of a folder (renames, new names) durable.
std::expected<void, std::string> sync_folder(std::filesystem::path const& folder);

// A small file's text (its first 4 KiB); empty when it cannot be read.
std::string read_slot_file(std::filesystem::path const& path);

// The version that was rolled back, if any.
std::optional<std::string> rejected_version(std::filesystem::path const& bundle);

}
