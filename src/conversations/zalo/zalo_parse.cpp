/*
 * Turns a snapshot tree into a list of messages. message_rows::walk picks the rows by asking
 * is_message_ish of each candidate, parse_row reads the time, side, author and text of one row,
 * and extract_messages then settles the authors across rows. All of this rests on small text
 * classifiers, so a change to is_meta or is_reaction_shortcode affects both which nodes become
 * rows and what their text is. Rows and leaves are pointers and views into the snapshot, which has
 * to outlive them unchanged.
 */
#include "conversations/zalo/zalo_parse.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text_utf8.hpp"

namespace morvik_lib::zalo_parse {
namespace {

using model::Node;
using text_utf8::trim;

constexpr std::string_view k_message_word = "Tin nhắn";
constexpr std::string_view k_hd = "HD";
constexpr std::string_view k_today = "hôm nay";
constexpr std::string_view k_yesterday = "hôm qua";
constexpr std::string_view k_sticker = "[sticker]";
constexpr std::string_view k_image = "[image]";
constexpr std::string_view k_attachment = "[attachment]";
// An avatar sits at the row's left edge.
constexpr double k_avatar_slack = 10.0;

bool is_text_node(const Node& node) { return node.role == "AXStaticText"; }
bool is_any_text_role(std::string_view role) { return role == "AXStaticText" || role == "Text"; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_start(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool is_day_word(std::string_view lowered) { return lowered == k_today || lowered == k_yesterday; }

// Three non-empty runs of ASCII digits separated by "/".
bool is_numeric_date(std::string_view word) {
    // "12/05/2024" has three parts and passes; "12/05" has two, and "12//2024" fails at its empty
    // part. The length and range of the numbers are not checked.
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto slash = word.find('/', start);
        const auto part = word.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty()) return false;
        for (char c : part) {
            if (!is_ascii_digit(c)) return false;
        }
        ++parts;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts == 3;
}

// Words of the text split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
    // Decoding yields the byte offset of each character, so the words are cut from the caller's
    // text and stay valid as long as it does. Runs of white space give no empty words.
    const auto decoded = text_utf8::decode(text);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < decoded.cps.size(); ++i) {
        const bool space = text_utf8::is_space(decoded.cps[i]);
        if (!space && !in_word) {
            start = decoded.offsets[i];
            in_word = true;
        } else if (space && in_word) {
            out.push_back(text.substr(start, decoded.offsets[i] - start));
            in_word = false;
        }
    }
    if (in_word) out.push_back(text.substr(start));
    return out;
}

template <typename Predicate>
bool any_text_node(const Node& node, const Predicate& predicate) {
    // A text node answers for itself and its children are not visited.
    if (is_text_node(node)) return predicate(trim(node.value));
    for (const auto& child : node.children) {
        if (any_text_node(child, predicate)) return true;
    }
    return false;
}

template <typename Predicate>
bool any_node(const Node& node, const Predicate& predicate) {
    if (predicate(node)) return true;
    for (const auto& child : node.children) {
        if (any_node(child, predicate)) return true;
    }
    return false;
}

bool is_body(std::string_view trimmed) {
    // "HD" still counts as body here; is_real_text and direct_sender exclude it themselves.
    return !trimmed.empty() && !is_meta(trimmed) && !is_reaction_shortcode(trimmed);
}

bool begins_with_placeholder(std::string_view text) {
    return trim_start(text).starts_with(k_placeholder_prefix);
}

std::optional<std::string> trimmed_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const auto trimmed = trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::size_t char_count(std::string_view text) { return text_utf8::decode(text).cps.size(); }

// The texts of the bubble: what the row holds outside its own direct texts.
std::string bubble_text(const Node& row) {
    // The row's direct texts are left out because they can be the sender's name or the time, not
    // the message.
    std::vector<std::string> texts;
    for (const auto& child : row.children) {
        if (child.role != "AXStaticText") collect_body_text(child, texts);
    }
    bool glyph = false;
    std::vector<std::string_view> kept;
    for (const auto& text : texts) {
        // The glyph is noted before the filter, since a glyph text is itself meta and is dropped
        // on the next line. It survives only as the choice of placeholder.
        glyph = glyph || is_glyph_text(text);
        if (!is_meta(text)) kept.push_back(text);
    }
    std::string joined = fmt::format("{}", fmt::join(kept, " "));
    // "Chào" beside "08:15" gives "Chào"; a glyph alone gives "[sticker]"; a time alone, or
    // nothing, gives "[attachment]".
    if (trim(joined).empty()) return std::string(glyph ? k_sticker : k_attachment);
    return joined;
}

// A group row's sender written as one of its own direct texts.
std::optional<std::string> direct_sender(const Node& row) {
    // The first direct text that qualifies wins, so a time or glyph standing before the name is
    // passed over.
    for (const auto& child : row.children) {
        if (!is_any_text_role(child.role)) continue;
        const auto text = trim(child.value);
        if (is_body(text) && text != k_hd) return std::string(text);
    }
    return std::nullopt;
}

// A group row without a direct sender: an avatar at the left edge names the sender as the first
// real text after it.
void parse_leaf_path(const Node& row, model::Message& message) {
    std::vector<Leaf> leaves;
    collect_leaves(row, leaves);
    std::optional<std::size_t> avatar;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const auto& leaf = leaves[i];
        // An avatar is an image or a text of one or two characters, such as initials. In a row
        // starting at x = 100 a leaf at 110 still counts and one at 111 does not.
        if (leaf.x <= row.x + k_avatar_slack && (leaf.image || char_count(leaf.text) < 3)) {
            avatar = i;
            break;
        }
    }
    // Without an avatar no sender is sought: the author stays empty and extract_messages fills in
    // the previous one.
    std::optional<std::size_t> sender;
    if (avatar) {
        for (std::size_t i = *avatar + 1; i < leaves.size(); ++i) {
            if (is_real_text(leaves[i])) {
                sender = i;
                break;
            }
        }
    }
    if (sender) message.author = std::string(leaves[*sender].text);
    std::vector<std::string_view> texts;
    bool image = false;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        image = image || leaves[i].image;
        // A sender exists only when an avatar does, so the avatar index can be read here. Leaves
        // of an image, "Lan", "Chào" and "08:15" give the author "Lan" and the text "Chào".
        if (sender && (i == *avatar || i == *sender)) continue;
        if (is_real_text(leaves[i])) texts.push_back(leaves[i].text);
    }
    if (texts.empty())
        message.text = std::string(image ? k_image : k_attachment);
    else
        message.text = fmt::format("{}", fmt::join(texts, " "));
}

} // namespace

bool is_zalo_time(std::string_view text) {
    const auto t = trim(text);
    if (t.size() != 5 || t.find(':') != 2) return false;
    // The first colon is known to be at index 2; the other four bytes must be digits before the
    // arithmetic below means anything.
    for (std::size_t i : {0u, 1u, 3u, 4u}) {
        if (!is_ascii_digit(t[i])) return false;
    }
    const int hours = (t[0] - '0') * 10 + (t[1] - '0');
    const int minutes = (t[3] - '0') * 10 + (t[4] - '0');
    return hours < 24 && minutes < 60;
}

bool is_date_separator(std::string_view text) {
    const auto trimmed = trim(text);
    // Lowering lets "Hôm nay" match as well.
    const std::string lowered = text_utf8::to_lower(trimmed);
    if (is_day_word(lowered)) return true;
    // The split is at the first blank only, because the day words contain one themselves: "08:15
    // hôm nay" becomes "08:15" and "hôm nay".
    if (const auto blank = lowered.find(' '); blank != std::string::npos) {
        const std::string_view view = lowered;
        if (is_zalo_time(view.substr(0, blank)) && is_day_word(view.substr(blank + 1))) return true;
    }
    // One such word anywhere in the text is enough, as in "08:15 12/05/2024".
    for (auto word : words(trimmed)) {
        if (is_numeric_date(word)) return true;
    }
    return false;
}

bool is_glyph_text(std::string_view text) {
    const auto t = trim(text);
    // Without this check the loop would accept an empty text.
    if (t.empty()) return false;
    for (char32_t cp : text_utf8::decode(t).cps) {
        // One character outside the range is enough to refuse the text, even a blank between two
        // glyphs.
        if (cp < 0xE000 || cp > 0xF8FF) return false;
    }
    return true;
}

bool is_meta(std::string_view text) {
    return is_zalo_time(text) || is_date_separator(text) || is_glyph_text(text);
}

bool is_reaction_shortcode(std::string_view text) {
    const auto t = trim(text);
    if (t.size() < 2) return false;
    // Anything that starts with "/-" counts whatever its length; the other codes must be the whole
    // text, so ":>" is a shortcode and ":> hi" is not. Sizes are in bytes, which equal characters
    // for these ASCII codes.
    if (t.starts_with("/-")) return true;
    switch (t.size()) {
    case 2: return t == ":>" || t == ":o" || t == ":O";
    case 3: return t == ":-h";
    case 4: return t == ":-((" || t == ":-))";
    default: return false;
    }
}

bool is_real_text(const Leaf& leaf) {
    return !leaf.image && is_body(leaf.text) && leaf.text != k_hd;
}

std::optional<std::string> first_time(const Node& node) {
    if (is_text_node(node) && is_zalo_time(node.value)) return std::string(trim(node.value));
    // A text that is no time is searched below as well.
    for (const auto& child : node.children) {
        if (auto time = first_time(child)) return time;
    }
    return std::nullopt;
}

std::optional<std::string> first_text_leaf(const Node& node) {
    if (is_text_node(node)) {
        const auto text = trim(node.value);
        // Returning none here lets the search go on with the next sibling, so an icon in front of
        // a label does not hide it.
        if (text.empty() || is_glyph_text(text)) return std::nullopt;
        return std::string(text);
    }
    for (const auto& child : node.children) {
        if (auto text = first_text_leaf(child)) return text;
    }
    return std::nullopt;
}

bool has_body_text(const Node& node) { return any_text_node(node, is_body); }

bool has_shortcode(const Node& node) {
    return any_text_node(node, [](std::string_view text) { return is_reaction_shortcode(text); });
}

bool has_glyph_leaf(const Node& node) {
    return any_text_node(node, [](std::string_view text) { return is_glyph_text(text); });
}

bool subtree_has_time_or_date(const Node& node) {
    return any_text_node(
        node, [](std::string_view text) { return is_zalo_time(text) || is_date_separator(text); });
}

bool holds_image(const Node& node) {
    return any_node(node, [](const Node& n) { return n.role == "AXImage"; });
}

bool holds_placeholder(const Node& node) {
    return any_node(node, [](const Node& n) { return begins_with_placeholder(n.description); });
}

bool is_reaction_badge(const Node& node) {
    // An image with "/-strong" is a badge. A "Chào" or even an "HD" in the same subtree is body
    // text and makes it an ordinary part of the bubble.
    return holds_image(node) && has_shortcode(node) && !has_body_text(node);
}

void collect_leaves(const Node& node, std::vector<Leaf>& leaves) {
    // Tested before the children are visited, so that neither the badge's image nor its shortcode
    // becomes a leaf. A plain image is no badge, as it holds no shortcode.
    if (is_reaction_badge(node)) return;
    if (node.role == "AXImage") {
        // An image ends the descent: texts below it yield no leaves.
        leaves.push_back(Leaf{{}, node.x, true});
        return;
    }
    if (is_text_node(node)) {
        if (const auto text = trim(node.value); !text.empty())
            leaves.push_back(Leaf{text, node.x, false});
        return;
    }
    for (const auto& child : node.children)
        collect_leaves(child, leaves);
}

void collect_body_text(const Node& node, std::vector<std::string>& texts) {
    if (is_reaction_badge(node)) return;
    if (is_text_node(node)) {
        // Texts are copied, unlike the views in collect_leaves. Images leave no trace here, and
        // times and glyphs are kept for bubble_text to sort out.
        if (const auto text = trim(node.value); !text.empty()) texts.emplace_back(text);
        return;
    }
    for (const auto& child : node.children)
        collect_body_text(child, texts);
}

void collect_leaf_extent(const Node& node, double& left, double& right) {
    if (is_reaction_badge(node)) return;
    // Blank texts and those without width say nothing about where the bubble lies. Unlike in the
    // two collectors above, the children of a text node are visited too.
    if (is_text_node(node) && node.width > 0 && !trim(node.value).empty()) {
        // fmin and fmax take the other value when one is not a number.
        left = std::fmin(left, node.x);
        right = std::fmax(right, node.x + node.width);
    }
    for (const auto& child : node.children)
        collect_leaf_extent(child, left, right);
}

bool is_message_ish(const Node& node) {
    // A text alone is never a row; it can only belong to one.
    if (is_text_node(node)) return false;
    if (begins_with_placeholder(node.description)) return false;
    // A node with the message box anywhere below it is no message either, which keeps the composer
    // area out of the rows.
    for (const auto& child : node.children) {
        if (holds_placeholder(child)) return false;
    }
    // A subtree whose first text is the bare label "Tin nhắn" is refused unless a time or date in
    // it suggests a real message.
    if (first_text_leaf(node) == k_message_word && !subtree_has_time_or_date(node)) return false;
    if (has_body_text(node) || has_glyph_leaf(node)) return true;
    // What is left has no body text and no glyph. An image with "08:15" is a message; an image
    // without a time, or with a reaction shortcode, is not.
    bool image = node.role == "AXImage";
    for (const auto& child : node.children)
        image = image || holds_image(child);
    if (!image) return false;
    if (has_shortcode(node)) return false;
    return first_time(node).has_value();
}

namespace message_rows {

void walk(const Node& node, std::vector<const Node*>& rows) {
    std::vector<const Node*> members;
    for (const auto& child : node.children) {
        if (is_message_ish(child)) members.push_back(&child);
    }
    // Nothing below looks like a message, so this is the innermost candidate and is judged itself.
    if (members.empty()) {
        if (is_message_ish(node)) rows.push_back(&node);
        return;
    }
    // Several candidates side by side are taken as separate rows and not searched further.
    if (members.size() >= 2) {
        rows.insert(rows.end(), members.begin(), members.end());
        return;
    }
    // One message-like child beside a text of the node's own: the node is the row.
    for (const auto& child : node.children) {
        // Descending past such a text would lose it: with "Lan" beside a single bubble,
        // direct_sender could no longer see the name.
        if (is_text_node(child) && !trim(child.value).empty()) {
            rows.push_back(&node);
            return;
        }
    }
    // The node merely wraps its one candidate. That child is message-like, so the descent ends in
    // at least one row.
    walk(*members.front(), rows);
}

} // namespace message_rows

model::Message parse_row(const Node& row, Conversation conversation, Frames frames,
                         double centre_x) {
    model::Message message;
    message.time = first_time(row).value_or("");
    if (frames == Frames::with) {
        // The limits start reversed so that the first measured text replaces both. If none is
        // measured, left stays above right and the row is not taken as the user's own.
        double left = std::numeric_limits<double>::max();
        double right = -std::numeric_limits<double>::max();
        // Direct texts are skipped, since a name or time beside the bubble would shift its middle.
        for (const auto& child : row.children) {
            if (!is_any_text_role(child.role)) collect_leaf_extent(child, left, right);
        }
        // With the list's centre at 300, a bubble from 350 to 550 has its middle at 450 and is the
        // user's own; one from 40 to 240 has it at 140 and is not.
        message.is_self = left < right && centre_x < (left + right) / 2;
    }
    if (conversation == Conversation::direct) {
        // The author stays empty here; extract_messages sets it from the side the bubble lies on.
        message.text = bubble_text(row);
    } else if (auto sender = direct_sender(row)) {
        message.author = std::move(*sender);
        message.text = bubble_text(row);
    } else {
        parse_leaf_path(row, message);
    }
    return message;
}

std::vector<model::Message> extract_messages(const Node& container, Conversation conversation,
                                             const std::optional<std::string>& own_name,
                                             const std::optional<std::string>& peer_name) {
    std::vector<const Node*> rows;
    message_rows::walk(container, rows);
    const double centre = container.x + container.width * 0.5;
    // A list without width has no usable middle, so no row is then marked as the user's own.
    const Frames frames = container.width > 0 ? Frames::with : Frames::without;
    const auto own = trimmed_name(own_name).value_or("");
    const auto peer = trimmed_name(peer_name).value_or("");
    std::string last_sender;
    std::vector<model::Message> messages;
    for (const auto* row : rows) {
        auto message = parse_row(*row, conversation, frames, centre);
        // The side is decided first, so a name found in the user's own row is replaced. Such a row
        // leaves last_sender alone: group rows "Lan", none, own, none become Lan, Lan, the user,
        // Lan.
        if (message.is_self) {
            message.author = own;
        } else if (conversation == Conversation::direct) {
            message.author = peer;
        } else if (const auto author = trim(message.author); author.empty()) {
            // Before any sender has been seen this leaves the author empty.
            message.author = last_sender;
        } else {
            // author is a view into message.author, so it is copied out before that string is
            // assigned.
            last_sender = std::string(author);
            message.author = last_sender;
        }
        if (!trim(message.text).empty()) messages.push_back(std::move(message));
    }
    return messages;
}

std::optional<std::string> placeholder_text(const Node& node) {
    std::string_view looked;
    if (is_any_text_role(node.role))
        looked = node.value;
    else if (node.role == "AXGroup" || node.role == "Group")
        looked = node.description;
    // For other roles looked is still empty, fails the test and leaves the decision to the
    // children. Trailing white space is kept in the result.
    if (const auto text = trim_start(looked);
        text.size() >= k_placeholder_prefix.size() && text.starts_with(k_placeholder_prefix)) {
        return std::string(text);
    }
    for (const auto& child : node.children) {
        if (auto text = placeholder_text(child)) return text;
    }
    return std::nullopt;
}

std::optional<std::string> name_from_composer_placeholder(const Node& node) {
    auto text = placeholder_text(node);
    if (!text) return std::nullopt;
    // "Nhập @, tin nhắn tới Lan" gives "Lan": the prefix ends without a blank, and the trim
    // removes the one before the name. If the first placeholder carries no name, no later one is
    // tried.
    const auto name = trim(std::string_view(*text).substr(k_placeholder_prefix.size()));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

} // namespace morvik_lib::zalo_parse
