#pragma once
// The user's own name in Slack: the name written before "(you)" in its window, found by the
// own-name search of conversations/own_name.
#include <optional>
#include <string>

#include "conversations/ax_reads.hpp"

namespace morvik_lib::slack_identity {

// Slack's own-name lookup over a snapshot of its focused window; none when Slack is not
// running or no marker is found. Makes no trust check: without trust the snapshot is empty.
std::optional<std::string> slack_self_name();
// The same search through an operation's reads of the same window.
std::optional<std::string> slack_self_name(ax::Reads& reads);

} // namespace morvik_lib::slack_identity
