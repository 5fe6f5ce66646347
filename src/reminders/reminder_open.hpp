#pragma once
// Bringing an action item's chat app to the front (launching it when needed) by its name.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/error.hpp"
#include "reminders/reminder_identity.hpp"

namespace morvik_lib::reminder_open {

// The reminder source the app part of a conversation key names (the text before its first ":",
// exactly); null when it names none, the Simulator's "sim" among them.
reminder_identity::SourceApp parse_app(std::string_view key);
// `open -a NAME`; an error code as its text, with the kind the page reads: "not_installed"
// (`not_found`) or "launch_failed" (`failed`). Blocking.
framework::Result<void> open_app(std::string_view app_name);
// "bad_source" (`bad_argument`) before anything is started; otherwise `open_app` runs on the
// blocking pool and `done` gets its outcome there.
void open_conversation(const framework::AppHandle& app, std::string_view source,
                       std::function<void(framework::Result<void>)> done);

} // namespace morvik_lib::reminder_open
