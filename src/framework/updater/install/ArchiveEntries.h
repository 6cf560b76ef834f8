#pragma once

// Entry names of a release archive, and link targets, as the install reads them.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::framework {

// Splits an entry name into its components, leaving out empty and "." ones. Fails with a short reason on absolute
// names and "..".
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view name);

// The first `count` components joined with "/".
std::string join_components(std::vector<std::string> const& components, std::size_t count);

// Whether a link placed in a folder `depth` levels below the bundle root stays inside the bundle. Its target may
// climb with leading ".." components, at most up to the root, and then only descend: a ".." after a name could
// climb out of a link that name turns out to be, which the text alone cannot tell.
bool link_stays_inside(std::string_view target, std::size_t depth);

}
