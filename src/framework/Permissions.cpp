/*
 * Flattens the configured grants into one entry each when the table is built, then answers queries
 * from those entries alone. A query first collects the entries that match both window and origin,
 * then looks for the command or right in them. All three must meet in the same entry, so two
 * grants never combine into something neither gives, and no match means refusal.
 */
#include "framework/Permissions.h"

#include <algorithm>

#include "framework/AssetScheme.h"

namespace tovrek::framework {

namespace {

// Accepts 1 to 65535 without leading zeros. The limit of five digits keeps std::stoul within
// range; "70000" passes the digit test and fails the last comparison.
bool is_port(std::string_view text)
{
    if (text.empty() || text.size() > 5 || text.front() == '0')
        return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(std::string(text)) <= 65535;
}

bool contains(std::vector<std::string> const& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}

bool origin_matches(std::string_view pattern, std::string_view origin)
{
    if (pattern == "local")
        return origin == asset_origin;
    if (pattern.ends_with(":*")) {
        auto base = pattern.substr(0, pattern.size() - 2);
        if (!origin.starts_with(base))
            return false;
        auto rest = origin.substr(base.size());
        return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
    }
    return pattern == origin;
}

Permissions::Permissions(Config const& config)
{
    for (auto const& grant : config.grants) {
        Entry entry;
        entry.windows = grant.windows;
        entry.origins = grant.origins;
        for (auto const& name : grant.permissions) {
            auto permission = std::find_if(config.permissions.begin(), config.permissions.end(),
                [&](Permission const& candidate) { return candidate.name == name; });
            if (permission == config.permissions.end())
                continue; // the configuration reader refuses such a table; nothing to admit here
            entry.commands.insert(permission->commands.begin(), permission->commands.end());
            entry.rights.insert(permission->rights.begin(), permission->rights.end());
        }
        m_entries.push_back(std::move(entry));
    }
}

// The pointers lead into m_entries, which only the constructor fills; they must not outlive this
// object.
std::vector<Permissions::Entry const*> Permissions::entries_for(std::string_view window, std::string_view origin) const
{
    std::vector<Entry const*> found;
    for (auto const& entry : m_entries) {
        if (!contains(entry.windows, window))
            continue;
        if (std::any_of(entry.origins.begin(), entry.origins.end(),
                [&](std::string const& pattern) { return origin_matches(pattern, origin); }))
            found.push_back(&entry);
    }
    return found;
}

bool Permissions::allows_command(std::string_view window, std::string_view origin, std::string_view command) const
{
    auto entries = entries_for(window, origin);
    return std::any_of(entries.begin(), entries.end(), [&](Entry const* entry) { return entry->commands.contains(command); });
}

bool Permissions::allows_right(std::string_view window, std::string_view origin, std::string_view right) const
{
    auto entries = entries_for(window, origin);
    return std::any_of(entries.begin(), entries.end(), [&](Entry const* entry) { return entry->rights.contains(right); });
}

}
