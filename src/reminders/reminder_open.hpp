#pragma once
// Bringing an action item's chat app to the front (launching it when needed) by its name.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "reminders/reminder_identity.hpp"

namespace morvik_lib::reminder_open {

// The reminder source the app part of a conversation key names (the text before its first ":",
// exactly); null when it names none, the Simulator's "sim" among them.
reminder_identity::SourceApp parse_app(std::string_view key);
// `open -a NAME`; an error code: "launch_failed" or "not_installed". Blocking.
std::expected<void, std::string> open_app(std::string_view app_name);
// "bad_source" before anything is started; otherwise `open_app` runs on the blocking pool and
// `done` gets its outcome there.
void open_conversation(const framework::AppHandle& app, std::string_view source,
                       std::function<void(std::expected<void, std::string>)> done);

} // namespace morvik_lib::reminder_open
