#include "llm/markers.hpp"

#include <algorithm>
#include <array>

#include "base/text_fold.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::markers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code point at `i` (U+FFFD for a bad byte) and its length.
char32_t cp_at(std::string_view s, std::size_t i, std::size_t& n) {
    n = text_utf8::valid_sequence_length(s, i);
    if (n == 0) {
        n = 1;
        return 0xFFFD;
    }
    return text_utf8::code_points(s.substr(i, n)).front();
}

// Blanks (white space but line ends) from `i`, as bytes.
std::size_t blanks(std::string_view s, std::size_t i) {
    const std::size_t from = i;
    while (i < s.size() && s[i] != '\n' && s[i] != '\r') {
        std::size_t n = 0;
        if (!text_utf8::is_space(cp_at(s, i, n))) break;
        i += n;
    }
    return i - from;
}

std::size_t repeat(std::string_view s, std::size_t i, char c, std::size_t most) {
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] == c && n < most)
        ++n;
    return n;
}

// Emphasis ("*" to "***", "__") or a closing bracket: the dress that closes.
std::size_t closing_mark(std::string_view s, std::size_t i) {
    if (const std::size_t stars = repeat(s, i, '*', 3)) return stars;
    if (s.substr(i).starts_with("__")) return 2;
    if (i < s.size() && s[i] == ']') return 1;
    return 0;
}

std::size_t closing_run(std::string_view s, std::size_t i) {
    const std::size_t from = i;
    while (const std::size_t n = closing_mark(s, i))
        i += n;
    return i - from;
}

// What may open a line before the word, one row per kind of dress; each answers the bytes it
// covers at `i`, or 0.
using Lead = std::size_t (*)(std::string_view, std::size_t);
struct LeadRow {
    Lead match;
    bool quote = false;
};
constexpr std::array<LeadRow, 7> k_leads{{
    {[](std::string_view s, std::size_t i) { return blanks(s, i); }},
    {[](std::string_view s, std::size_t i) { return repeat(s, i, '>', s.size()); }, true},
    // A heading: one to six "#", not seven.
    {[](std::string_view s, std::size_t i) -> std::size_t {
        const std::size_t n = repeat(s, i, '#', 7);
        return n >= 1 && n <= 6 ? n : 0;
    }},
    // A list bullet before a blank.
    {[](std::string_view s, std::size_t i) -> std::size_t {
        for (std::string_view bullet : {"-", "*", "+", "\xE2\x80\xA2"}) {
            if (s.substr(i).starts_with(bullet) && blanks(s, i + bullet.size()) > 0)
                return bullet.size();
        }
        return 0;
    }},
    // A list number: "1." or "1)", one or two digits.
    {[](std::string_view s, std::size_t i) -> std::size_t {
        std::size_t n = 0;
        while (i + n < s.size() && is_digit(s[i + n]) && n < 3)
            ++n;
        if (n == 0 || n > 2 || i + n >= s.size() || (s[i + n] != '.' && s[i + n] != ')')) return 0;
        if (i + n + 1 < s.size() && is_digit(s[i + n + 1])) return 0;
        return n + 1;
    }},
    // Emphasis.
    {[](std::string_view s, std::size_t i) -> std::size_t {
        if (const std::size_t stars = repeat(s, i, '*', 3)) return stars;
        return s.substr(i).starts_with("__") ? 2 : 0;
    }},
    {[](std::string_view s, std::size_t i) -> std::size_t {
        return i < s.size() && s[i] == '[' ? 1 : 0;
    }},
}};

bool word_char(std::string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    if (s[i] == '_') return true;
    std::size_t n = 0;
    return text_utf8::is_alnum(cp_at(s, i, n));
}

// The separator after the word: a colon (or, numbered, also a bar or a dash) with blanks.
std::size_t separator(std::string_view s, std::size_t i, bool numbered) {
    const std::size_t before = blanks(s, i);
    std::size_t at = i + before;
    std::size_t mark = 0;
    static constexpr std::array<std::string_view, 2> k_colons{":", "\xEF\xBC\x9A"};
    static constexpr std::array<std::string_view, 6> k_others{
        "|", "\xE2\x80\x94", "\xE2\x80\x93", "\xC2\xB7", "-", "\xEF\xBD\x9C"};
    for (auto c : k_colons)
        if (s.substr(at).starts_with(c)) mark = c.size();
    if (mark == 0 && numbered) {
        for (auto c : k_others)
            if (s.substr(at).starts_with(c)) mark = c.size();
    }
    if (mark == 0) return 0;
    at += mark;
    return at - i + blanks(s, at);
}

} // namespace

std::size_t lead_of(std::string_view line, bool quoted) {
    std::size_t at = 0;
    for (bool moved = true; moved;) {
        moved = false;
        for (const auto& row : k_leads) {
            if (row.quote && !quoted) continue;
            if (const std::size_t n = row.match(line, at)) {
                at += n;
                moved = true;
            }
        }
    }
    return at;
}

std::optional<Hit> marker_of(std::string_view line, const std::vector<Words>& markers, Rule rule) {
    const std::size_t lead = lead_of(line, rule.quoted);
    const std::string_view dress = line.substr(0, lead);
    const std::string_view start = line.substr(lead);
    // The longest word that fits and ends there.
    const std::string* asked = nullptr;
    std::size_t matched = 0;
    std::size_t longest = 0;
    for (const auto& words : markers) {
        for (const auto& w : words) {
            if (w.size() <= longest) continue;
            const std::size_t n = text_fold::match_at(start, 0, w);
            if (n == 0 || word_char(start, n)) continue;
            longest = w.size();
            matched = n;
            asked = &words.front();
        }
    }
    if (asked == nullptr) return std::nullopt;
    std::size_t at = matched;
    at += blanks(start, at);
    at += closing_run(start, at);
    if (rule.numbered) {
        std::size_t n = blanks(start, at);
        if (at + n < start.size() && start[at + n] == '#') ++n;
        std::size_t digits = 0;
        while (at + n + digits < start.size() && is_digit(start[at + n + digits]) && digits < 3)
            ++digits;
        if (digits >= 1 && digits <= 2) {
            at += n + digits;
            at += blanks(start, at);
            at += closing_run(start, at);
        }
    }
    const std::size_t sep = separator(start, at, rule.numbered);
    at += sep;
    // Emphasis opened before the word may close after its colon ("**DONE:** 1"); otherwise a
    // closing mark before a blank closes the dress of what came before.
    const bool opened = dress.find_first_of("*_[") != std::string_view::npos;
    const std::size_t close = closing_run(start, at);
    if (opened || at + close == start.size() || blanks(start, at + close) > 0 ||
        (at + close < start.size() && (start[at + close] == '\n' || start[at + close] == '\r')))
        at += close;
    at += blanks(start, at);
    return Hit{*asked, start.substr(at), sep > 0,
               dress.find_first_of("#*_[") != std::string_view::npos};
}

} // namespace morvik_lib::markers
