#pragma once
// The commands that reach a chat app: channel_status, read_conversation, read_thread_full,
// insert_text and capture_whatsapp_name. Each reads its arguments, then hands one job to the
// blocking pool, so no accessibility work runs on an async worker or the main thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/error.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"

namespace morvik_lib::chat_cmds {

// The jobs, as the blocking pool runs them; the JSON reply or the error text.
std::expected<framework::Json, std::string> channel_status(const std::string& app);
std::expected<framework::Json, std::string> read_conversation(const std::string& app,
                                                              const std::string& scope);
std::expected<framework::Json, std::string>
insert_text(const std::string& app, const std::string& text, const std::string& scope, bool group);
// The captured name as a JSON string, stored in the settings first; else one of the codes
// "not_running", "denied", "no_profile", "write_failed", with its kind (not running, permission,
// not found, I/O).
Result<framework::Json> capture_whatsapp_name(const framework::AppHandle& app);
// The whole thread of `app`'s channel; `progress` gets each progress report as the channel
// sends it.
std::expected<framework::Json, std::string>
read_thread_full(const std::string& app, std::uint64_t generation,
                 const std::function<std::uint64_t()>& current,
                 const std::function<void(const framework::Json&)>& progress);

// Every object of the value, at every level, with its keys in byte order.
framework::Json with_sorted_keys(framework::Json value);

// The five commands for the dispatcher's table.
std::vector<dispatch::Command> commands();

} // namespace morvik_lib::chat_cmds
