#include "llm/reasoning.hpp"

#include <algorithm>
#include <cctype>

namespace morvik_lib::ai {
namespace {

constexpr std::string_view k_open = "<think>";
constexpr std::string_view k_close = "</think>";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Where `tag` (ASCII, lower case) first occurs in `text` from `from` on, in any case.
std::size_t find_tag(std::string_view text, std::string_view tag, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    const std::string_view rest = text.substr(from);
    const auto hit = std::ranges::search(rest, tag, {}, lower);
    if (hit.empty()) return std::string_view::npos;
    return from + static_cast<std::size_t>(hit.begin() - rest.begin());
}

} // namespace

std::string without_reasoning(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = find_tag(text, k_open, at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, open - at));
        const std::size_t close = find_tag(text, k_close, open + k_open.size());
        if (close == std::string_view::npos) break;
        at = close + k_close.size();
    }
    return out;
}

} // namespace morvik_lib::ai
