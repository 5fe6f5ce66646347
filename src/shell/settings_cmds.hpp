#pragma once
// Applying a whole edited settings record: shortcuts, the file, the reminder runtime and the
// login item, in that order.
#include <expected>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/config.hpp"
#include "framework/app.hpp"

namespace morvik_lib::settings_cmds {

// save_config, rebind_hotkey, rebind_reminder_hotkey, suspend_hotkeys and config_problem.
std::vector<dispatch::Command> commands();

} // namespace morvik_lib::settings_cmds

namespace morvik_lib {

// A failing step ends the save with its error; after the popup's shortcut was bound, it binds
// the stored hotkeys again (`restore_saved_hotkeys`). The reminder runtime and the login item
// change only after the write. The stored "trustedServerUid" is kept, whatever `c` says.
Result<void> save_config(const framework::AppHandle& app, const config::Config& c);

// The settings window closed without a save, or a save failed: the hotkeys captured in it,
// registered at once, give way to the stored ones. A refused one stays as it is and is logged.
void restore_saved_hotkeys(const framework::AppHandle& app);

// Makes the shortcuts and the reminder runtime run with `c`, a record read from the file
// (for `config::follow_from`); a shortcut that cannot be bound is logged and keeps the old one.
void follow_settings(const framework::AppHandle& app, const config::Config& c);

// Stores the chat app last chosen in the popup: the id of a row of the chat-app table.
std::expected<void, std::string> set_last_source(const framework::AppHandle& app,
                                                 const std::string& source);

} // namespace morvik_lib
