#pragma once
// Pure text work of the Slack readers: authors carried over rows, the thread size a list
// declares, the truncation note, the highlighted-text parser, and the narrowing of a channel
// read to the conversation around the focused message. No accessibility calls here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversations/model.hpp"

namespace morvik_lib::slack_parse {

bool is_blank(std::string_view text);

enum class Unattributed { keep, drop };
// A message without author takes the last author seen; before any author it is kept with an
// empty author or dropped.
std::vector<model::Message> fill_authors_with(std::vector<model::Message> messages,
                                              Unattributed unattributed);

// The count before the first " replies", plus one for the message that started the thread.
// "1,234 replies" counts 1,234; a count that does not fit (or whose +1 does not) is none.
std::optional<std::uint64_t> declared_thread_total(std::string_view description);
// The note of a thread read that returned fewer messages than the thread declares.
std::optional<std::string> thread_truncation_note(std::uint64_t read, std::uint64_t total);

// Highlighted text. Runs of four or more U+FFFC head either an author line or a clock.
std::vector<model::Message> parse_selected_from_ax_text(std::string_view text);
// The messages of a selection read from the highlighted texts, in the order collected.
std::vector<model::Message> selected_messages(const std::vector<std::string>& texts);

// Focus narrowing of a channel read.
// Seconds since midnight of a "Today at 9:41 AM" time; none for any other day or a time that
// does not parse or overflows.
std::optional<std::uint64_t> parse_today_secs(std::string_view time);
// The first message whose text begins with the first 40 characters of the focused text.
std::optional<std::size_t> focused_message_index(std::string_view focused_text,
                                                 const std::vector<model::Message>& messages);
// [start, end) of the focused message's time group, or the whole list when that group does not
// reach the newest message.
std::pair<std::size_t, std::size_t>
focused_range_keep_tail(const std::vector<model::Message>& messages, std::size_t focus);

// The channel read narrowed to the focused conversation; none when it stays whole. The focused
// text is absent when no usable focused element was found.
std::optional<std::vector<model::Message>>
narrow_to_focus(const std::optional<std::string>& focused_text,
                const std::vector<model::Message>& messages);

} // namespace morvik_lib::slack_parse
