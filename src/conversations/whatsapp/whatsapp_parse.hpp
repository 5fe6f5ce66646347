#pragma once
// WhatsApp's message rows: each message is one static text whose description reads like
// "message, See you, 10:32 AM, Received from Alice". Finds the group that holds the rows in a
// snapshot and takes each label apart. Pure functions over a snapshot and plain text; offsets
// are byte offsets into the label's UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/model.hpp"

namespace morvik_lib::whatsapp_parse {

// One standalone display time in a label.
struct TimeCandidate {
    std::size_t segment_start = 0; // just after the last ", " before the time; 0 when none
    std::size_t token_start = 0;
    std::size_t token_end = 0;
    bool operator==(const TimeCandidate&) const = default;
};

struct ParsedLabel {
    std::string text;   // the message text or a placeholder
    std::string time;   // as shown
    std::string author; // empty when unknown and for the user's own messages
    bool is_self = false;
    bool operator==(const ParsedLabel&) const = default;
};

// Every U+200E, U+200F, U+2068 and U+2069 removed, then trimmed.
std::string normalize_label(std::string_view text);
// End of the time token starting at `start`: digits and colons, then " AM"/" PM"/" am"/" pm".
std::size_t time_token_end(std::string_view label, std::size_t start);
// The times that stand alone (end of label or followed by ", "), in order.
std::vector<TimeCandidate> standalone_time_candidates(std::string_view label);

bool is_message_row(const model::Node& node);
// As a message row, but with the value "selected" instead of an empty one.
bool is_selected_message_row(const model::Node& node);
// The group with the most direct message rows (first met wins a tie); depth-first with the
// children visited from last to first.
const model::Node* find_message_container(const model::Node& root);

// None: the row is skipped.
std::optional<ParsedLabel> parse_row(const model::Node& row,
                                     const std::optional<std::string>& title,
                                     double container_center_x);
// Own messages are written by `own_name` when one is set, else by "You".
model::Message to_message(ParsedLabel parsed, const std::optional<std::string>& own_name);

// "+44 20 7946 0958": a plus, then only digits, blanks, brackets, commas, hyphens and dots,
// with at least six digits. Leading white space is allowed, trailing is not.
bool is_phone_shaped(std::string_view text);

} // namespace morvik_lib::whatsapp_parse
