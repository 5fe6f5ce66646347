#pragma once
// The two global hotkeys: settings records turned into shortcuts, and replacing a bound one.
#include <expected>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "framework/app.hpp"

namespace morvik_lib::hotkeys {

// Whether `code` is a keyboard-event `code` value of the W3C list, exactly, case included.
bool is_key_code(std::string_view code);

} // namespace morvik_lib::hotkeys

namespace morvik_lib {

// Modifiers are examined before the key, so a record wrong in both reports the modifier.
Result<framework::Shortcut> shortcut_from(const config::Hotkey& hotkey);

// Replace the popup / reminder shortcut. The new one is registered before the old one is
// released, so the action never lacks a working shortcut; a refused one leaves the old bound
// (`in_use` when another program holds it).
Result<void> rebind_hotkey(const framework::AppHandle& app, const config::Hotkey& hotkey);
Result<void> rebind_reminder_hotkey(const framework::AppHandle& app, const config::Hotkey& hotkey);

// While a hotkey capture listens, the app's own shortcuts are let go, so their keys reach the
// page like any other (and the reminders hotkey opens no window); they stay recorded, a rebind
// still refuses the other one's, and they are taken again when it ends (`on` false) or when the
// stored hotkeys are restored.
Result<void> suspend_hotkeys(const framework::AppHandle& app, bool on);

} // namespace morvik_lib
