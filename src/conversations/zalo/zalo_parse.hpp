#pragma once
// Zalo's open conversation as messages, from a snapshot taken with frames. Zalo marks no node as
// a message, an author or a time: rows are recognised by what they hold, a group row without a
// name takes the sender of the row before, and the user's own messages by their bubble lying
// right of the list's middle. Also the text classifiers the reader and the insertion reuse, and
// the conversation name from the message box's placeholder. Pure functions, no state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/model.hpp"

namespace morvik_lib::zalo_parse {

// The description of Zalo's message box begins with this, followed by the conversation name.
inline constexpr std::string_view k_placeholder_prefix = "Nhập @, tin nhắn tới";

// One text or image of a row, in tree order.
struct Leaf {
    std::string_view text; // trimmed; empty for an image
    double x = 0.0;
    bool image = false;
};

// "07:30": exactly five bytes, two-digit hour below 24 and minute below 60 (trimmed first).
bool is_zalo_time(std::string_view text);
// "hôm nay", "hôm qua", "08:15 hôm nay", or any word of three "/"-separated digit runs.
bool is_date_separator(std::string_view text);
// Private Use Area characters only (icon glyphs); trimmed first, never empty.
bool is_glyph_text(std::string_view text);
// A time, a date separator or a glyph text.
bool is_meta(std::string_view text);
// Emoji shortcodes such as "/-strong", ":>" or ":-((" (trimmed first).
bool is_reaction_shortcode(std::string_view text);
// Neither image nor empty, meta, shortcode or "HD".
bool is_real_text(const Leaf& leaf);

// Subtree searches: a text node ("AXStaticText") is decided by its own value, other nodes by
// their children.
std::optional<std::string> first_time(const model::Node& node);
std::optional<std::string> first_text_leaf(const model::Node& node);
bool has_body_text(const model::Node& node);
bool has_shortcode(const model::Node& node);
bool has_glyph_leaf(const model::Node& node);
bool subtree_has_time_or_date(const model::Node& node);
// Any node of the subtree, the node itself included.
bool holds_image(const model::Node& node);
bool holds_placeholder(const model::Node& node);
// An image, a shortcode and no body text: a reaction under a bubble, never part of it.
bool is_reaction_badge(const model::Node& node);

// These skip reaction badges whole.
void collect_leaves(const model::Node& node, std::vector<Leaf>& leaves);
void collect_body_text(const model::Node& node, std::vector<std::string>& texts);
void collect_leaf_extent(const model::Node& node, double& left, double& right);

bool is_message_ish(const model::Node& node);

namespace message_rows {
// Appends the message rows under the node, in order.
void walk(const model::Node& node, std::vector<const model::Node*>& rows);
} // namespace message_rows

enum class Conversation { direct, group };
enum class Frames { without, with };

// One row; the author is the row's own (empty in a direct conversation), not yet carried over.
model::Message parse_row(const model::Node& row, Conversation conversation, Frames frames,
                         double centre_x);

// The messages of the list in reading order, own rows named after the user and, in a direct
// conversation, other rows after the peer; empty texts are dropped.
std::vector<model::Message> extract_messages(const model::Node& container,
                                             Conversation conversation,
                                             const std::optional<std::string>& own_name,
                                             const std::optional<std::string>& peer_name);

// The first placeholder text in the subtree, leading white space removed.
std::optional<std::string> placeholder_text(const model::Node& node);
// The conversation name after the placeholder prefix, trimmed; none when empty.
std::optional<std::string> name_from_composer_placeholder(const model::Node& node);

} // namespace morvik_lib::zalo_parse
