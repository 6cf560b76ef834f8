#pragma once

// The bundle's description (bundle.json) says what the signed index says, written as the release tooling writes
// it: a release can do without fetching it when the text made here has the SHA-256 the index gives it.

#include <string>

#include "framework/updater/release/ReleaseIndex.h"

namespace tovrek::framework {

// The description of the index's tree, byte for byte as the release tooling writes it (compact JSON, keys sorted,
// non-ASCII escaped, a newline after). Whether it is the release's own is for its SHA-256 to tell.
std::string description_from_index(ReleaseIndex const& index);

}
