#pragma once
// How the framework's shortcuts are written for keybinder; no GTK header needed.
#include <string>

#include "framework/plugins.hpp"

namespace framework::gtk {

// keybinder's key name for a key code ("KeyA" -> "a", "ArrowUp" -> "Up"); empty when none.
std::string keysym_name(const std::string& code);
// The accelerator text keybinder binds, e.g. "<Alt><Control>j"; empty when the key has no name.
std::string accelerator_text(const Shortcut& s);

} // namespace framework::gtk
