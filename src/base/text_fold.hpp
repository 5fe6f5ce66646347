#pragma once
// Finding text in any letter case without a lowered copy: lower-casing may change a text's
// length ("İ" becomes two characters), so a position found in a copy would cut the original in
// the wrong place. These compare character by character and answer positions of the original.
#include <cstddef>
#include <string_view>

namespace morvik_lib::text_fold {

// The character as case-insensitive comparison sees it (its simple lower case).
char32_t fold(char32_t cp);

// The character at byte `at` of `text`, folded, and its length in bytes (a bad byte is one).
char32_t fold_at(std::string_view text, std::size_t at, std::size_t& length);

// When `text` at byte `at` begins with `pattern` in any letter case, the number of bytes of
// `text` it covers; else 0. An empty pattern never matches.
std::size_t match_at(std::string_view text, std::size_t at, std::string_view pattern);

struct Hit {
    std::size_t at = std::string_view::npos; // npos: not found
    std::size_t length = 0;                  // bytes of the text matched
    explicit operator bool() const { return at != std::string_view::npos; }
};
// The first place from byte `from` on where `pattern` stands in `text`, in any letter case.
Hit find(std::string_view text, std::string_view pattern, std::size_t from = 0);

} // namespace morvik_lib::text_fold
