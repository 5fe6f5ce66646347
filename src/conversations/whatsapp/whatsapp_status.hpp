#pragma once
// Whether WhatsApp can be read now and what its window shows, and its focused window's title.
#include <optional>
#include <string>
#include <string_view>

#include "conversations/channel_records.hpp"

namespace morvik_lib::whatsapp_status {

inline constexpr std::string_view k_detected = "WhatsApp detected.";
inline constexpr std::string_view k_no_conversation = "no conversation";

// Never fails: missing permission or process are told in the record.
channel::ConversationStatus whatsapp_status();
std::optional<std::string> focused_title();

} // namespace morvik_lib::whatsapp_status
