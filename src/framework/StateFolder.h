#pragma once

// The user's state folder for this application: what should outlive a run but is not the user's data (the log file,
// the window's place). $XDG_STATE_HOME/<name> when that is absolute, else ~/.local/state/<name>.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::framework {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The folder for the application called `name`, from the environment; nothing without an absolute XDG_STATE_HOME
// and without an absolute HOME.
std::optional<std::filesystem::path> state_folder_from(EnvLookup const& lookup, std::string_view name);

// Tovrek's folder from this process's environment, not created; empty when there is none.
std::filesystem::path state_folder();

// The same, created if missing and made private (mode 0700) in any case. Fails with the reason.
std::expected<std::filesystem::path, std::string> ensure_state_folder(std::string_view name = "tovrek");

}
