#include "conversations/whatsapp/whatsapp_parse.hpp"

#include <algorithm>

#include "base/text_utf8.hpp"

namespace morvik_lib::whatsapp_parse {
namespace {

constexpr std::string_view k_separator = ", ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Digits and ':' form one class in a time token.
bool is_time_byte(char c) { return c >= '0' && c <= ':'; }

std::string_view trimmed(std::string_view text) { return text_utf8::trim(text); }

std::size_t count_separators(std::string_view label) {
    std::size_t count = 0;
    for (auto at = label.find(k_separator); at != std::string_view::npos;
         at = label.find(k_separator, at + 2))
        ++count;
    return count;
}

bool has_row_shape(std::string_view label) {
    return !standalone_time_candidates(label).empty() && count_separators(label) >= 2;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return out;
}

// An hour of one or two digits at `p`, a colon, two digits, then the end or a byte that is
// neither a digit nor ':'.
bool clock_time_at(std::string_view label, std::size_t p) {
    std::size_t i = p + 1;
    if (i < label.size() && is_digit(label[i])) ++i;
    if (i >= label.size() || label[i] != ':') return false;
    if (i + 2 >= label.size() || !is_digit(label[i + 1]) || !is_digit(label[i + 2])) return false;
    const std::size_t after = i + 3;
    return after == label.size() || !is_time_byte(label[after]);
}

bool is_token_start(std::string_view label, std::size_t p) {
    if (!is_digit(label[p])) return false;
    if (p == 0) return true;
    const char before = label[p - 1];
    if (!is_digit(before) && before != ':') return true;
    return is_digit(before) && (p + 1 == label.size() || label[p + 1] != ':');
}

// The sender of a label without "Message from ": after the first " from ", up to the next ", ".
std::string sender_after_from(std::string_view prefix) {
    constexpr std::string_view k_from = " from ";
    const auto at = prefix.find(k_from);
    if (at == std::string_view::npos) return {};
    auto rest = prefix.substr(at + k_from.size());
    return std::string(trimmed(rest.substr(0, rest.find(k_separator))));
}

// A phone number keeps its plus sign and digits; pieces between commas stay apart.
std::string clean_sender(std::string_view raw) {
    auto sender = trimmed(raw);
    if (sender.starts_with("Maybe ")) {
        sender = trimmed(sender.substr(6));
    } else if (sender.starts_with('~')) {
        sender = trimmed(sender.substr(1));
    }
    if (!is_phone_shaped(sender)) return std::string(sender);
    std::string out;
    std::size_t start = 0;
    while (start <= sender.size()) {
        auto end = sender.find(',', start);
        if (end == std::string_view::npos) end = sender.size();
        std::string piece;
        for (char c : sender.substr(start, end - start)) {
            if (is_digit(c) || c == '+') piece.push_back(c);
        }
        if (!piece.empty()) {
            if (!out.empty()) out.push_back(' ');
            out += piece;
        }
        start = end + 1;
    }
    return out;
}

enum class Trailer { Own, Received, Group };

struct Chosen {
    const TimeCandidate* candidate = nullptr;
    Trailer trailer = Trailer::Own;
    std::string sender;
};

std::optional<Chosen> scan_trailers(std::string_view label,
                                    const std::vector<TimeCandidate>& candidates) {
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const auto rest = label.substr(it->token_end);
        if (rest.starts_with(", Sent to ")) return Chosen{&*it, Trailer::Own, {}};
        if (rest.starts_with(", Received from ")) {
            return Chosen{&*it, Trailer::Received, std::string(trimmed(rest.substr(16)))};
        }
        if (rest.starts_with(", Received in ")) return Chosen{&*it, Trailer::Group, {}};
        if (rest.starts_with(k_separator)) {
            const auto word = trimmed(rest.substr(2));
            if (word == "Sent" || word == "Delivered" || word == "Read")
                return Chosen{&*it, Trailer::Own, {}};
        }
    }
    return std::nullopt;
}

// The message before a time's segment, without the separator that ends it.
std::size_t body_end_of(std::string_view label, const TimeCandidate& candidate) {
    const std::size_t start = candidate.segment_start;
    if (start >= 2 && label.substr(start - 2, 2) == k_separator) return start - 2;
    return start;
}

std::string time_of(std::string_view label, const TimeCandidate& candidate) {
    return std::string(
        label.substr(candidate.segment_start, candidate.token_end - candidate.segment_start));
}

const TimeCandidate* fallback_pick(std::string_view label,
                                   const std::vector<TimeCandidate>& candidates,
                                   const std::optional<std::string>& title) {
    if (title) {
        const auto name = normalize_label(*title);
        if (const auto at = name.empty() ? std::string_view::npos : label.rfind(name);
            at != std::string_view::npos) {
            const TimeCandidate* pick = nullptr;
            for (const auto& candidate : candidates) {
                if (candidate.token_end <= at) pick = &candidate;
            }
            if (pick) return pick;
        }
    }
    if (candidates.size() == 1) return &candidates.front();
    return nullptr;
}

} // namespace

std::string normalize_label(std::string_view text) {
    // U+200E, U+200F: E2 80 8E/8F; U+2068, U+2069: E2 81 A8/A9.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xE2' && i + 2 < text.size()) {
            const char b1 = text[i + 1];
            const char b2 = text[i + 2];
            if ((b1 == '\x80' && (b2 == '\x8E' || b2 == '\x8F')) ||
                (b1 == '\x81' && (b2 == '\xA8' || b2 == '\xA9'))) {
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return std::string(trimmed(out));
}

std::size_t time_token_end(std::string_view label, std::size_t start) {
    std::size_t end = start;
    while (end < label.size() && is_time_byte(label[end]))
        ++end;
    for (std::string_view suffix : {" AM", " PM", " am", " pm"}) {
        if (label.substr(end).starts_with(suffix)) return end + suffix.size();
    }
    return end;
}

std::vector<TimeCandidate> standalone_time_candidates(std::string_view label) {
    std::vector<TimeCandidate> out;
    for (std::size_t p = 0; p < label.size(); ++p) {
        if (!is_token_start(label, p) || !clock_time_at(label, p)) continue;
        const std::size_t end = time_token_end(label, p);
        if (end != label.size() && label.substr(end, 2) != k_separator) continue;
        const auto separator = p >= 2 ? label.rfind(k_separator, p - 2) : std::string_view::npos;
        out.push_back({separator == std::string_view::npos ? 0 : separator + 2, p, end});
    }
    return out;
}

bool is_message_row(const model::Node& node) {
    return node.role == "AXStaticText" && !node.description.empty() && node.value.empty() &&
           has_row_shape(normalize_label(node.description));
}

bool is_selected_message_row(const model::Node& node) {
    return node.role == "AXStaticText" && !node.description.empty() &&
           text_utf8::to_lower(normalize_label(node.value)) == "selected" &&
           has_row_shape(normalize_label(node.description));
}

const model::Node* find_message_container(const model::Node& root) {
    const model::Node* kept = nullptr;
    std::size_t kept_rows = 0;
    std::vector<const model::Node*> stack{&root};
    while (!stack.empty()) {
        const model::Node* node = stack.back();
        stack.pop_back();
        if (node->role == "AXGroup") {
            const auto rows = static_cast<std::size_t>(
                std::ranges::count_if(node->children, [](const model::Node& c) {
                    return is_message_row(c) || is_selected_message_row(c);
                }));
            if (rows > kept_rows) {
                kept = node;
                kept_rows = rows;
            }
        }
        for (const auto& child : node->children)
            stack.push_back(&child);
    }
    return kept;
}

std::optional<ParsedLabel> parse_row(const model::Node& row,
                                     const std::optional<std::string>& title,
                                     double container_center_x) {
    const std::string label = normalize_label(row.description);
    const auto candidates = standalone_time_candidates(label);
    ParsedLabel parsed;
    if (auto chosen = scan_trailers(label, candidates)) {
        const std::size_t body_end = body_end_of(label, *chosen->candidate);
        const std::string_view prefix = std::string_view(label).substr(0, body_end);
        parsed.time = time_of(label, *chosen->candidate);
        const std::string lowered = ascii_lower(label);
        const bool disappearing = lowered.find("view once") != std::string::npos ||
                                  lowered.find("disappearing message") != std::string::npos;
        const auto text_or_placeholder = [&](std::optional<std::string_view> body) {
            if (disappearing) return std::string("[ephemeral message]");
            return body ? std::string(trimmed(*body)) : std::string("[media]");
        };
        std::string sender;
        if (chosen->trailer == Trailer::Group) {
            if (body_end >= 13 && label.starts_with("Message from ")) {
                auto rest = prefix.substr(13);
                std::string_view body = rest;
                if (const auto comma = rest.find(k_separator); comma != std::string_view::npos) {
                    sender = std::string(trimmed(rest.substr(0, comma)));
                    body = rest.substr(comma + 2);
                }
                parsed.text = text_or_placeholder(body);
            } else {
                sender = sender_after_from(prefix);
                parsed.text = text_or_placeholder(std::nullopt);
            }
        } else {
            std::optional<std::string_view> body;
            if (body_end >= 14 && label.starts_with("Your message, "))
                body = prefix.substr(14);
            else if (body_end >= 9 && label.starts_with("message, "))
                body = prefix.substr(9);
            parsed.text = text_or_placeholder(body);
            if (chosen->trailer == Trailer::Received) sender = std::move(chosen->sender);
        }
        parsed.author = clean_sender(sender);
        parsed.is_self = chosen->trailer == Trailer::Own;
    } else {
        const TimeCandidate* pick = fallback_pick(label, candidates, title);
        if (!pick) return std::nullopt;
        const std::string_view prefix =
            std::string_view(label).substr(0, body_end_of(label, *pick));
        parsed.time = time_of(label, *pick);
        const auto comma = prefix.find(k_separator);
        parsed.text = std::string(
            trimmed(comma == std::string_view::npos ? prefix : prefix.substr(comma + 2)));
        // Own messages sit on the right half of the conversation.
        parsed.is_self = row.x > container_center_x;
    }
    if (trimmed(parsed.text).empty()) return std::nullopt;
    return parsed;
}

model::Message to_message(ParsedLabel parsed, const std::optional<std::string>& own_name) {
    model::Message message;
    if (parsed.is_self) {
        const auto name = own_name ? trimmed(*own_name) : std::string_view{};
        message.author = name.empty() ? std::string("You") : std::string(name);
    } else {
        message.author = std::move(parsed.author);
    }
    message.time = std::move(parsed.time);
    message.text = std::move(parsed.text);
    message.is_self = parsed.is_self;
    return message;
}

bool is_phone_shaped(std::string_view text) {
    // Only the leading white space goes.
    const auto kept = trimmed(text);
    const auto rest = text.substr(
        kept.empty() ? text.size() : static_cast<std::size_t>(kept.data() - text.data()));
    if (rest.size() < 2 || rest.front() != '+') return false;
    std::size_t digits = 0;
    for (char c : rest.substr(1)) {
        if (is_digit(c))
            ++digits;
        else if (c != ' ' && c != '(' && c != ')' && c != ',' && c != '-' && c != '.')
            return false;
    }
    return digits >= 6;
}

} // namespace morvik_lib::whatsapp_parse
