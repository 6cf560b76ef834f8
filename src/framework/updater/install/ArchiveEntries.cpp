/*
 * Works on names and link targets as text alone, without looking at the disk, so what a name
 * resolves to there plays no part in the answer.
 */
#include "framework/updater/install/ArchiveEntries.h"

namespace tovrek::framework {

// "./app//lib/" gives "app" and "lib"; "." or an empty name gives no components and is no error,
// so callers must expect an empty list.
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view name)
{
    // Not named: the text reaches the page, and the name would be a path of some disk.
    if (name.starts_with('/'))
        return std::unexpected(std::string("the archive holds an absolute path"));
    std::vector<std::string> components;
    while (!name.empty()) {
        auto slash = name.find('/');
        auto component = name.substr(0, slash);
        name = slash == name.npos ? std::string_view() : name.substr(slash + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return std::unexpected(std::string("the archive holds a path with \"..\" in it"));
        components.push_back(std::string(component));
    }
    return components;
}

// The count must not exceed the number of components, as the indexing is unchecked; 0 gives an
// empty path.
std::string join_components(std::vector<std::string> const& components, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path += components[i];
    }
    return path;
}

// At depth 2, "../../lib/x" climbs twice and passes, "../../../x" fails on its third climb, and
// "lib/../x" fails at any depth.
bool link_stays_inside(std::string_view target, std::size_t depth)
{
    if (target.empty() || target.starts_with('/'))
        return false;
    std::size_t climbs = 0;
    bool descended = false;
    while (!target.empty()) {
        auto slash = target.find('/');
        auto component = target.substr(0, slash);
        target = slash == target.npos ? std::string_view() : target.substr(slash + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (descended || ++climbs > depth)
                return false;
        } else {
            descended = true;
        }
    }
    return true;
}

}
