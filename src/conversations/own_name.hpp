#pragma once
// The own-name search shared by the chat apps' own-name lookups: the user's name as a chat app
// shows it, written before a parenthesised marker word ("Ann Lee (you)" in Slack, "(bạn)" in
// Zalo), found in a snapshot.
#include <optional>
#include <string>
#include <string_view>

#include "conversations/model.hpp"

namespace morvik_lib::own_name {

// The marker is trimmed and lower-cased once; an empty marker finds nothing.
std::optional<std::string> find_self_name(const model::Node& root, std::string_view marker);
// Depth-first, pre-order: the first name found anywhere wins. `marker` is lower-cased.
std::optional<std::string> search_self_name(const model::Node& node, std::string_view marker);
// The marker occurs with neither a letter, a digit nor "_" directly around it. Both lower-cased.
bool contains_marker_word(std::string_view text, std::string_view marker);
// The text before the first " (" + marker (compared in lower case), trimmed; none when empty.
std::optional<std::string> name_from_marker_desc(std::string_view text, std::string_view marker);
// The marker as the search compares it: trimmed and lower-cased.
std::string lowered_marker(std::string_view marker);

} // namespace morvik_lib::own_name
