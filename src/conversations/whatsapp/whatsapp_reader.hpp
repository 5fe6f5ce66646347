#pragma once
// The conversation open in WhatsApp's desktop app, read from one snapshot of its focused
// window; and what the reader shares with the WhatsApp status, insertion and name capture: the
// process lookup, the texts, and the walks that find the title, the message box and the call
// buttons.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/channel_records.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::whatsapp_reader {

// The permission note is `ax::k_permission_note`.
inline constexpr std::string_view k_not_running = "Open WhatsApp and focus a conversation first.";
inline constexpr std::string_view k_create_failed =
    "Failed to create AX element for the WhatsApp process";
inline constexpr std::string_view k_no_messages = "No messages to read in this conversation yet.";
inline constexpr std::string_view k_unsupported_screen =
    "This WhatsApp screen isn't supported — open a 1:1 or group conversation.";
inline constexpr std::string_view k_no_selection =
    "No selected messages found in WhatsApp — read the full conversation instead.";

inline constexpr std::size_t k_message_limit = 300;

// The first process `pgrep -x WhatsApp` lists, whatever its exit status; none when it printed
// no number or a pid of 0 or below, which names no process of its own.
std::optional<std::int32_t> whatsapp_pid();

// Pre-order over the snapshot: the node, then each child in order.
void walk(const model::Node& node, const std::function<void(const model::Node&)>& visit);

// The longest label of a node of that role (any role when empty) that lies inside the
// container's label without being all of it.
std::optional<std::string> find_title(const model::Node& root, std::string_view role,
                                      std::string_view container_label);
// A node of role "AXTextArea" anywhere.
bool has_message_box(const model::Node& root);

// What the header's call buttons tell of the conversation.
struct CallButtons {
    std::size_t direct = 0; // "Start video call with …" and "Start voice call with …"
    bool group = false;     // "Open call dropdown menu with …"
};
CallButtons call_buttons(const model::Node& root);
// Group when a group button is there, else a direct message when a direct call button is.
std::optional<channel::ConversationKind> kind_of(const CallButtons& buttons);

// N of WhatsApp's "N selected" counter; the first met depth-first with the children visited
// from last to first.
std::optional<std::uint64_t> selection_count(const model::Node& root);
// "Read 3 of 5 selected messages — …".
std::string partial_selection_note(std::uint64_t read, std::uint64_t selected);

// "selected" reads the selected rows; every other scope reads the whole conversation. The only
// error is an application element that cannot be made.
std::expected<channel::ConversationRead, std::string> read_whatsapp(channel::Scope scope);

} // namespace morvik_lib::whatsapp_reader
