#pragma once
// The Zalo desktop app read through its accessibility tree: the conversation on screen (or the
// text the user highlighted, or the messages selected in Zalo's message-select mode) as a read,
// whether Zalo can be read now, its window title, and the clean-up of its enhanced mode.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/system_panes.hpp"
#include "conversations/ax.hpp"
#include "conversations/channel_records.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::zalo_reader {

// Shared with the insertion (the permission note is `ax::k_permission_note`).
inline constexpr std::string_view k_not_running = "Open Zalo and focus a conversation first.";
inline constexpr std::string_view k_create_failed =
    "Failed to create AX element for the Zalo process";

inline constexpr std::string_view k_unsupported_note = "This Zalo screen isn't supported — "
                                                       "open a 1:1 or group conversation.";
inline constexpr std::string_view k_no_highlight_note = "No highlighted text found in Zalo — "
                                                        "read the full conversation instead.";
inline constexpr std::string_view k_detected_note = "Zalo detected.";
inline constexpr std::string_view k_no_landmark = "no conversation landmark";
inline constexpr std::string_view k_settings_url = system_panes::k_accessibility_link;

inline constexpr std::size_t k_message_limit = 300;
inline constexpr unsigned k_copy_button_depth = 80;

// The first line of `pgrep -x Zalo` (exit status not looked at); none when it names no process
// of its own (0 or below).
std::optional<std::int32_t> zalo_pid();

// `scope` is a scope name. Highlighted or selected text gives one message whatever the scope.
std::expected<channel::ConversationRead, std::string> read_zalo(std::string_view scope);

channel::ConversationStatus zalo_status();
channel::ConversationStatus build_status(bool trusted, bool running,
                                         std::optional<std::int32_t> pid, channel::Surface surface);
// A group when the header names members ("thành viên") or a community ("cộng đồng").
channel::Surface classify_surface(bool landmark_found, std::string_view header);

std::optional<std::string> focused_window_title();
// "AXEnhancedUserInterface" back to false unless VoiceOver runs.
void clear_enhanced_ui();

// Snapshot searches.
// The first node, pre-order, whose subrole equals `subrole`.
const model::Node* find_subrole(const model::Node& node, std::string_view subrole);
// The conversation pane: the root itself or the first below it.
const model::Node* find_landmark(const model::Node& root);
// The pane's texts outside the message list, joined with one blank.
std::string header_text(const model::Node& node);
// The first text outside the message list that is not meta: the name when no placeholder has one.
std::optional<std::string> first_text(const model::Node& node);
bool in_message_select_mode(const model::Node& node);
std::optional<std::uint64_t> subtree_first_integer(const model::Node& node);
// The number beside the select-mode word; none outside message-select mode.
std::optional<std::uint64_t> selected_count(const model::Node& root);

// Labelled "copy" or "sao chép" by its value, title or description.
std::optional<ax::Element> find_copy_button(const ax::Element& element, unsigned depth);
std::optional<ax::Element> find_copy_button(ax::Reads& reads, const ax::Element& element,
                                            unsigned depth);

} // namespace morvik_lib::zalo_reader
