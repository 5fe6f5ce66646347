#pragma once
// The clickable system notification of the items due, and what a click on it does.
#include <functional>
#include <string>

#include "framework/app.hpp"

namespace morvik_lib::reminder_notify {

using TapHandler = std::function<void(const framework::AppHandle&)>;

// Returns at once; a thread of its own posts the notice with one action labelled
// `view_label`. A click on it or its action runs `on_tap` on the main thread.
void show_clickable_notification(const framework::AppHandle& app, const std::string& title,
                                 const std::string& body, const std::string& view_label,
                                 TapHandler on_tap);

// Shows the reminders window; a failure is only logged.
void open_reminder_on_tap(const framework::AppHandle& app);

// The desktop renders notification text as markup, so &, < and > are escaped.
std::string escape_markup(const std::string& text);

} // namespace morvik_lib::reminder_notify
