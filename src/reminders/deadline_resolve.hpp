#pragma once
// Deadline texts copied out of a conversation: vague words dropped, urgency normalised,
// relative times ("in 2 hours", "15 phút nữa") turned into a clock time from an anchor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvik_lib::deadline_resolve {

struct Anchor {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const Anchor&) const = default;
};

struct Resolution {
    std::string deadline;
    bool relative = false;
    bool operator==(const Resolution&) const = default;
};

// The clock time in a message's display time ("Today at 3:45 PM", "15:45").
std::optional<Anchor> parse_anchor(std::string_view display_time);
// Nothing when the text names no usable deadline.
std::optional<Resolution> resolve(std::string_view text, std::optional<Anchor> anchor);
// The leading ASCII digits and the trimmed rest.
std::optional<std::pair<std::uint32_t, std::string>> split_amount_unit(std::string_view text);
std::string format_en(std::uint32_t hour, std::uint32_t minute);
std::string format_vi(std::uint32_t hour, std::uint32_t minute);

} // namespace morvik_lib::deadline_resolve
