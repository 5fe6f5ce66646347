#pragma once
// The user's own name as a chat app shows it: a name written before a parenthesised marker
// word, "Ann Lee (you)" in Slack. The search runs over a snapshot and is shared with the Zalo
// lookup (marker "bạn").
#include <optional>
#include <string>
#include <string_view>

#include "conversations/ax_reads.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::slack_identity {

// Slack's own-name lookup over a snapshot of its focused window; none when Slack is not
// running or no marker is found. Makes no trust check: without trust the snapshot is empty.
std::optional<std::string> slack_self_name();
// The same search through an operation's reads of the same window.
std::optional<std::string> slack_self_name(ax::Reads& reads);

// The marker is trimmed and lower-cased once; an empty marker finds nothing.
std::optional<std::string> find_self_name(const model::Node& root, std::string_view marker);
// Depth-first, pre-order: the first name found anywhere wins. `marker` is lower-cased.
std::optional<std::string> search_self_name(const model::Node& node, std::string_view marker);
// The marker occurs with neither a letter, a digit nor "_" directly around it. Both lower-cased.
bool contains_marker_word(std::string_view text, std::string_view marker);
// The text before the first " (" + marker (compared in lower case), trimmed; none when empty.
std::optional<std::string> name_from_marker_desc(std::string_view text, std::string_view marker);

} // namespace morvik_lib::slack_identity
