#pragma once

// The user's state folder for Tovrek, by the XDG base directory rule: what should outlive a run but is not worth
// keeping like data (the window's size and place).

#include <filesystem>

namespace tovrek::framework {

// $XDG_STATE_HOME/tovrek when XDG_STATE_HOME is absolute (a relative one is invalid and ignored), else
// $HOME/.local/state/tovrek; empty when HOME is not an absolute folder either. Not created here.
std::filesystem::path state_folder();

}
