/*
 * Builds the bundle's JSON description from a release index in one pass over its entries. Each
 * path goes into the plain list of files, and each but the description's own also gets an object
 * with its mode, type and type-specific fields. Entries keep the index's order, so the text
 * depends on it.
 */
#include "framework/updater/release/DescriptionFromIndex.h"

#include <nlohmann/json.hpp>

#include "framework/updater/release/BundleDescription.h"

namespace tovrek::framework {

std::string description_from_index(ReleaseIndex const& index)
{
    auto files = nlohmann::json::array();
    auto entries = nlohmann::json::array();
    for (auto const& entry : index.entries) {
        files.push_back(entry.path);
        // The description cannot hold its own SHA-256, since writing it in would change the text;
        // it appears in "files" alone.
        if (entry.path == bundle_description_path)
            continue;
        nlohmann::json described { { "path", entry.path }, { "mode", entry.mode } };
        switch (entry.kind) {
        case IndexEntry::Kind::File:
            described["type"] = "file";
            described["size"] = entry.size;
            described["sha256"] = entry.sha256;
            break;
        case IndexEntry::Kind::Folder:
            described["type"] = "folder";
            break;
        case IndexEntry::Kind::Link:
            described["type"] = "link";
            described["target"] = entry.target;
            break;
        }
        entries.push_back(std::move(described));
    }
    // The dump below replaces invalid UTF-8 in these strings; the default handler would throw.
    nlohmann::json description { { "identifier", index.identifier }, { "version", index.version },
        { "platform", index.platform }, { "files", std::move(files) }, { "entries", std::move(entries) } };
    // The tooling's separators are compact and its non-ASCII escaped; keys come sorted from the object itself.
    return description.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

}
