#include "conversations/own_name.hpp"

#include "base/text_utf8.hpp"

namespace morvik_lib::own_name {
namespace {

bool is_word_char(char32_t cp) { return cp == '_' || text_utf8::is_alnum(cp); }

char32_t last_cp(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    return text_utf8::decode(text.substr(start)).cps.back();
}

char32_t first_cp(std::string_view text) {
    return text_utf8::decode(text_utf8::prefix_chars(text, 1)).cps.front();
}

std::optional<std::string> non_blank_trimmed(std::string_view text) {
    auto trimmed = text_utf8::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

struct Occurrence {
    std::size_t at;    // byte position of the pattern in the original text
    std::string after; // the lower-cased text after the pattern
};

// The first position where the lower-cased rest of the text begins with " (" + marker.
std::optional<Occurrence> marker_occurrence(std::string_view text, std::string_view marker) {
    const std::string pattern = " (" + std::string(marker);
    const std::size_t pattern_chars = text_utf8::decode(pattern).cps.size();
    // Only a blank lower-cases to a blank, so only blanks can start the pattern. Lower-casing
    // one character past the pattern keeps the final-sigma rule right at its end.
    for (std::size_t at = text.find(' '); at != std::string_view::npos;
         at = text.find(' ', at + 1)) {
        const auto rest = text.substr(at);
        if (!text_utf8::to_lower(text_utf8::prefix_chars(rest, pattern_chars + 1))
                 .starts_with(pattern))
            continue;
        return Occurrence{at, text_utf8::to_lower(rest).substr(pattern.size())};
    }
    return std::nullopt;
}

// What follows the marker decides whether the value names the user: "(you)" or
// "(you, admin)" with one word of letters and digits after the comma.
bool closes_marker(std::string_view after) {
    if (after.starts_with(')')) return true;
    if (!after.starts_with(',')) return false;
    const auto close = after.find(')');
    if (close == std::string_view::npos) return false;
    const auto word = text_utf8::trim(after.substr(1, close - 1));
    if (word.empty()) return false;
    for (char32_t cp : text_utf8::decode(word).cps) {
        if (!text_utf8::is_alnum(cp)) return false;
    }
    return true;
}

} // namespace

bool contains_marker_word(std::string_view text, std::string_view marker) {
    if (marker.empty()) return false;
    for (std::size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at)) {
        const std::size_t end = at + marker.size();
        const bool before_ok = at == 0 || !is_word_char(last_cp(text.substr(0, at)));
        const bool after_ok = end == text.size() || !is_word_char(first_cp(text.substr(end)));
        if (before_ok && after_ok) return true;
        at = end;
    }
    return false;
}

std::optional<std::string> name_from_marker_desc(std::string_view text, std::string_view marker) {
    auto occurrence = marker_occurrence(text, marker);
    if (!occurrence) return std::nullopt;
    return non_blank_trimmed(text.substr(0, occurrence->at));
}

std::optional<std::string> search_self_name(const model::Node& node, std::string_view marker) {
    if (contains_marker_word(text_utf8::to_lower(node.description), marker)) {
        if (auto value = non_blank_trimmed(node.value)) return value;
        if (auto title = non_blank_trimmed(node.title)) return title;
        if (auto name = name_from_marker_desc(node.description, marker)) return name;
    }
    if (contains_marker_word(text_utf8::to_lower(node.value), marker)) {
        if (auto occurrence = marker_occurrence(node.value, marker)) {
            auto name = non_blank_trimmed(std::string_view(node.value).substr(0, occurrence->at));
            if (name && closes_marker(occurrence->after)) return name;
        }
    }
    for (const auto& child : node.children) {
        if (auto name = search_self_name(child, marker)) return name;
    }
    return std::nullopt;
}

std::string lowered_marker(std::string_view marker) {
    return text_utf8::to_lower(text_utf8::trim(marker));
}

std::optional<std::string> find_self_name(const model::Node& root, std::string_view marker) {
    const std::string lowered = lowered_marker(marker);
    if (lowered.empty()) return std::nullopt;
    return search_self_name(root, lowered);
}

} // namespace morvik_lib::own_name
