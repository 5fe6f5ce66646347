/*
 * Compares UTF-8 text in any letter case by decoding and folding one character at a time on both
 * sides, without building a lowered copy. `find` looks for the folded first character of the
 * pattern and lets `match_at` confirm the rest. Positions and lengths are bytes of the searched
 * text, so a match may be longer or shorter than the pattern.
 */
#include "base/text_fold.hpp"

#include <cwctype>

#include <locale.h>

#include "base/text_utf8.hpp"

namespace morvik_lib::text_fold {
namespace {

// Created once and kept for the life of the process; null when the locale is unavailable, which
// `fold` checks.
locale_t utf8_locale() {
    static const locale_t k_locale =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return k_locale;
}

// The code point at `i` and its length; an invalid byte stands for itself as U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    const std::size_t n = text_utf8::valid_sequence_length(s, i);
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    // The mask drops the length bits of the lead byte: n = 2 leaves 0x1F, 3 leaves 0x0F, 4 leaves
    // 0x07.
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

} // namespace

char32_t fold(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    if (cp == 0x130) return 'i';   // capital I with dot above
    if (cp == 0x3C2) return 0x3C3; // final sigma
    const locale_t loc = utf8_locale();
    // Without the locale, characters beyond ASCII and the two cases above compare as they are.
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

char32_t fold_at(std::string_view text, std::size_t at, std::size_t& length) {
    std::size_t i = at;
    const char32_t cp = fold(next(text, i));
    length = i - at;
    return cp;
}

std::size_t match_at(std::string_view text, std::size_t at, std::string_view pattern) {
    if (pattern.empty() || at > text.size()) return 0;
    std::size_t i = at;
    std::size_t p = 0;
    while (p < pattern.size()) {
        if (i >= text.size()) return 0;
        // Each side advances by its own character length: "İ" takes two bytes of text against one
        // for "i", and the result is then 2.
        if (fold(next(text, i)) != fold(next(pattern, p))) return 0;
    }
    return i - at;
}

Hit find(std::string_view text, std::string_view pattern, std::size_t from) {
    if (pattern.empty()) return {};
    std::size_t first_length = 0;
    const char32_t first = fold_at(pattern, 0, first_length);
    // Stepping by the decoded length `n` keeps candidates on character boundaries.
    for (std::size_t at = from, n = 0; at < text.size(); at += n) {
        if (fold_at(text, at, n) != first) continue;
        if (const std::size_t length = match_at(text, at, pattern)) return {at, length};
    }
    return {};
}

} // namespace morvik_lib::text_fold
