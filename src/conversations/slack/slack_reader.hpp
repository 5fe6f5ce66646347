#pragma once
// The Slack desktop app read through its accessibility tree: the conversation on screen as a
// read, the process lookup and the tree classifiers the full-thread reader, the insertion and
// the own-name lookup share, and the clean-up of the enhanced accessibility mode.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/ax.hpp"
#include "conversations/channel_records.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::slack_reader {

// Shared by the reader, the insertion and the full-thread reader; Slack's own wording, which
// names the development binary, not `ax::k_permission_note`.
inline constexpr std::string_view k_permission_note =
    "Accessibility permission not granted. Open System Settings → Privacy "
    "& Security → Accessibility and enable the Yoss dev binary "
    "(target/debug/yoss), then try again.";
inline constexpr std::string_view k_not_running =
    "Slack is not running (pgrep -x Slack found nothing). Open Slack "
    "Desktop and focus a thread.";
inline constexpr std::string_view k_create_failed =
    "Failed to create AX element for the Slack process";

// Bounds of the reader's walks.
inline constexpr unsigned k_row_depth = 60;
inline constexpr std::size_t k_count_budget = 4000;
inline constexpr unsigned k_author_depth = 20;
inline constexpr unsigned k_body_depth = 25;
inline constexpr unsigned k_list_depth = 80;
inline constexpr std::size_t k_message_limit = 300;

enum class ListKind { ThreadList, ChannelList, NotAList };

// A read of what Slack shows. `scope` is a scope name; names other than "auto", "thread" and
// "selected" read the channel.
std::expected<channel::ConversationRead, std::string> read_slack(std::string_view scope);

// The first process `pgrep -x Slack` lists; none when it is not running (or the pid is not
// positive).
std::optional<std::int32_t> target_pid();

// The tree classifiers read through the operation's `Reads`.
// A group with a direct child of subrole "AXDocument".
bool is_message_row(ax::Reads& reads, const ax::Element& element);
// Appends one message per row, in tree order, until `limit`. A row without an author of its own
// takes the carried one; a non-blank author becomes the carried one.
// These searches run inside an element another walk (`outer`, when given) is in: what that walk
// met is not gone into again (see ax::Visits).
void find_messages(ax::Reads& reads, const ax::Element& element, unsigned depth,
                   std::vector<model::Message>& messages, std::size_t limit,
                   std::string& carried_author, const ax::Visits* outer = nullptr);
std::optional<std::string> first_author(ax::Reads& reads, const ax::Element& element,
                                        unsigned depth, const ax::Visits* outer = nullptr);
std::optional<std::string> first_time(ax::Reads& reads, const ax::Element& element, unsigned depth,
                                      const ax::Visits* outer = nullptr);
void collect_body(ax::Reads& reads, const ax::Element& element, unsigned depth,
                  std::vector<std::string>& pieces, const ax::Visits* outer = nullptr);

ListKind content_list_kind(ax::Reads& reads, const ax::Element& element);
// The description of the first content list of that kind.
std::optional<std::string> scoped_list_desc(ax::Reads& reads, const ax::Element& element,
                                            ListKind kind, unsigned depth);
// The messages of the first list of that kind that yields any.
void find_scoped_messages(ax::Reads& reads, const ax::Element& element, ListKind kind,
                          std::vector<model::Message>& messages, unsigned depth);
// "conv - workspace - Slack" gives "conv".
std::string conversation_name(std::string_view title);

// The focused window's title, trimmed; none when unknown or empty.
std::optional<std::string> focused_window_title();
// "AXEnhancedUserInterface" back to false unless VoiceOver runs.
void clear_enhanced_ui();

// The window the read works on, and its title; the application when no window is an element.
struct Root {
    ax::Element element;
    std::optional<std::string> title;
};
Root root_of(const ax::Element& application);
// The Slack application element with its enhanced accessibility mode switched on.
std::expected<ax::Element, std::string> open_slack(std::int32_t& pid_out);

} // namespace morvik_lib::slack_reader
