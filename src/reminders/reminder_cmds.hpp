#pragma once
// The reminders window: showing it, and the item commands with their save-and-broadcast step.
// Also the reminder engine's entries of the command table.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "framework/app.hpp"
#include "reminders/action_items.hpp"

namespace morvik_lib::reminder_cmds {

// Shows and focuses the window "reminder", then broadcasts "reminder-shown".
std::expected<void, std::string> open_reminder(const framework::AppHandle& app);
std::expected<void, std::string> close_reminder(const framework::AppHandle& app);

// The one save-and-broadcast step of every user of the store (these commands, the reminder
// loop, the scheduler's purge): `change` and the save run as one step, and
// "action-items-changed" goes out only after a save that worked. A failed save leaves the list
// as the file holds it (with the additions not saved yet) and answers the save's text. False
// from `change` saves nothing. While the tasks file cannot be read the change is refused
// (not_loaded) with the reason.
Result<bool> change_and_notify(const framework::AppHandle& app,
                               action_items::ActionItemStore& store,
                               const std::function<bool(action_items::ActionItemStore&)>& change);
// Saves the list as it stands, as `change_and_notify` does.
Result<void> persist_and_notify(const framework::AppHandle& app,
                                action_items::ActionItemStore& store);

// The items due today, the file read again first when it changed on disk, or when the last
// read failed; while it still cannot be read the list is not loaded (not_loaded).
Result<std::vector<action_items::ActionItem>> list_reminders(const framework::AppHandle& app);
// A task that is gone, or is no longer the one the window showed, is `not_found`.
Result<void> complete_reminder(const framework::AppHandle& app, std::uint64_t id);
Result<void> dismiss_reminder(const framework::AppHandle& app, std::uint64_t id);
// The deferral count after the call.
Result<std::uint32_t> defer_reminder(const framework::AppHandle& app, std::uint64_t id);

// list_reminders, action_items_problem, reminder_check_problem, complete_reminder, defer_reminder,
// dismiss_reminder, open_reminder, notify_reminder and open_conversation for the dispatcher's
// table.
std::vector<dispatch::Command> commands();

} // namespace morvik_lib::reminder_cmds
