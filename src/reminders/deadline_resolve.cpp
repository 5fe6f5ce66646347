/*
 * Turns the wording of a deadline into the text to store, and reads the clock time that relative
 * wordings count from. `resolve` tests a trimmed, lower-cased copy in a fixed order: vague words
 * give nothing, urgent ones a set phrase, and only then are relative forms tried through
 * `offset_of`. An offset in minutes is added to the anchor that `parse_anchor` took from a display
 * time, and the sum is written in the language of the offset. Text that fits none of these comes
 * back trimmed, in its own letter case.
 */
#include "reminders/deadline_resolve.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/text_utf8.hpp"

namespace morvik_lib::deadline_resolve {
namespace {

constexpr std::uint32_t k_max = std::numeric_limits<std::uint32_t>::max();

// Matched against the entire lower-cased text, so "soon" is dropped but "soon after lunch" is
// kept; an entry with a capital letter would not match.
constexpr std::array<std::string_view, 19> k_vague{
    "-",  "...",  "—",   "now",  "n/a",  "tbd",    "soon",    "none",     "null",        "unknown",
    "tí", "ngay", "lát", "luôn", "liền", "tí nữa", "lát nữa", "chút nữa", "ngay bây giờ"};

// `word` is compared with the entire lower-cased text; `stored` replaces it, in the language of
// the word.
struct Urgency {
    std::string_view word;
    std::string_view stored;
};
constexpr std::array<Urgency, 8> k_urgent{{{"asap", "asap"},
                                           {"urgent", "asap"},
                                           {"as soon as possible", "asap"},
                                           {"khẩn", "sớm nhất có thể"},
                                           {"gấp", "sớm nhất có thể"},
                                           {"cần gấp", "sớm nhất có thể"},
                                           {"gấp lắm", "sớm nhất có thể"},
                                           {"rất gấp", "sớm nhất có thể"}}};

// Digits only, one leading "+" allowed, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so `v` enters the next step at no more than 4294967295 and its
        // product with 10 cannot wrap 64 bits, however many digits follow.
        if (v > k_max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Runs of non-white space, their ASCII letters upper-cased.
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < text.size();) {
        // At least one byte is taken, so a length of 0 cannot stall the loop.
        const std::size_t len = std::max<std::size_t>(1, text_utf8::valid_sequence_length(text, i));
        const std::string_view one = text.substr(i, len);
        i += len;
        if (text_utf8::is_space(text_utf8::code_points(one)[0])) {
            if (!cur.empty()) out.push_back(std::exchange(cur, {}));
            continue;
        }
        for (char c : one)
            cur.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Removes the suffix as often as it repeats. The suffix must not be empty, or the loop would not
// end.
std::string_view strip_suffixes(std::string_view s, std::string_view suffix) {
    while (s.ends_with(suffix))
        s.remove_suffix(suffix.size());
    return s;
}

// Expects an upper-cased token, as `tokens` gives. The minute is what stands between the first two
// colons, so "3:45:10PM" gives 3:45. An attached AM or PM is only cut off here; `parse_anchor`
// looks at the token again to apply it.
std::optional<Anchor> clock_of(std::string_view token) {
    const std::string_view rest = strip_suffixes(strip_suffixes(token, "AM"), "PM");
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view h = rest.substr(0, colon);
    std::string_view m = rest.substr(colon + 1);
    m = m.substr(0, m.find(':'));
    if (h.empty() || m.empty()) return std::nullopt;
    auto hour = parse_u32(h);
    auto minute = parse_u32(m);
    if (!hour || !minute || *hour > 23 || *minute >= 60) return std::nullopt;
    return Anchor{*hour, *minute};
}

// Gives minutes, or nothing for an unknown unit or a product past 32 bits. Units are compared in
// lower case, which `resolve` has seen to.
std::optional<std::uint32_t> hours_or_minutes(std::uint32_t amount, std::string_view unit,
                                              bool english) {
    if (english) {
        unit = strip_suffixes(unit, "s");
        if (unit == "hr" || unit == "hour") {
            // The largest amount that still fits: 71582788 * 60 = 4294967280, while one more would
            // pass 4294967295.
            if (amount > 71'582'788) return std::nullopt;
            return amount * 60;
        }
        if (unit == "min" || unit == "minute") return amount;
        return std::nullopt;
    }
    if (unit == "h" || unit == "giờ" || unit == "tiếng") {
        if (amount > k_max / 60) return std::nullopt;
        return amount * 60;
    }
    if (unit == "p" || unit == "phút") return amount;
    return std::nullopt;
}

std::optional<std::uint32_t> offset_of(std::string_view candidate, bool english) {
    auto split = split_amount_unit(text_utf8::trim(candidate));
    if (!split) return std::nullopt;
    return hours_or_minutes(split->first, split->second, english);
}

} // namespace

std::optional<Anchor> parse_anchor(std::string_view display_time) {
    std::optional<Anchor> found;
    enum class Period { open, am, pm } period = Period::open;
    for (const auto& token : tokens(display_time)) {
        // The first token that reads as a clock is kept. A separate AM or PM counts only after it,
        // and only while no period is set, so "3:45PM AM" stays PM.
        if (!found) {
            found = clock_of(token);
            if (found) {
                if (token.ends_with("PM"))
                    period = Period::pm;
                else if (token.ends_with("AM"))
                    period = Period::am;
            }
        } else if (period == Period::open && (token == "AM" || token == "PM")) {
            period = token == "PM" ? Period::pm : Period::am;
        }
    }
    if (!found) return std::nullopt;
    // "3:45 PM" becomes 15:45, 12 PM stays 12 and 12 AM becomes 0. "15:45 PM" would reach hour 27,
    // which the range test below turns into nothing.
    if (period == Period::pm && found->hour != 12) found->hour += 12;
    if (period == Period::am && found->hour == 12) found->hour = 0;
    if (found->hour > 23) return std::nullopt;
    return found;
}

// The blank between number and unit is optional: "2 hours" and "2hours" both give 2 and "hours".
// The rest may be empty; a text without a leading digit, or a number past 32 bits, gives nothing.
std::optional<std::pair<std::uint32_t, std::string>> split_amount_unit(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9')
        ++n;
    if (n == 0) return std::nullopt;
    auto amount = parse_u32(text.substr(0, n));
    if (!amount) return std::nullopt;
    return std::pair{*amount, std::string(text_utf8::trim(text.substr(n)))};
}

std::optional<Resolution> resolve(std::string_view text, std::optional<Anchor> anchor) {
    const std::string_view t = text_utf8::trim(text);
    if (t.empty()) return std::nullopt;
    const std::string l = text_utf8::to_lower(t);
    for (auto v : k_vague) {
        if (l == v) return std::nullopt;
    }
    for (const auto& u : k_urgent) {
        if (l == u.word) return Resolution{std::string(u.stored), false};
    }
    const std::string_view lv = l;
    std::optional<std::uint32_t> offset;
    bool english = false;
    // "15 phút nữa" loses " nữa", and "15 phút" gives 15 minutes. When the remainder is no amount
    // with a known unit, `offset` stays empty and the text goes on to be kept as written.
    for (std::string_view ending : {std::string_view(" nữa"), std::string_view(" sau")}) {
        if (lv.ends_with(ending)) {
            offset = offset_of(lv.substr(0, lv.size() - ending.size()), false);
            break;
        }
    }
    if (!offset && lv.starts_with("in ")) {
        offset = offset_of(lv.substr(3), true);
        english = offset.has_value();
    }
    if (!offset) return Resolution{std::string(t), false};
    if (anchor) {
        // Summed in 64 bits, since the offset alone may fill 32. Anchor 23:50 with "in 20 minutes"
        // gives 1430 + 20 = 1450, and 1450 % 1440 = 10 is written "12:10 AM"; the change of day is
        // not recorded.
        const std::uint64_t sum = std::uint64_t{anchor->hour} * 60 + anchor->minute + *offset;
        if (sum <= k_max) {
            const auto d = static_cast<std::uint32_t>(sum % 1440);
            return Resolution{english ? format_en(d / 60, d % 60) : format_vi(d / 60, d % 60),
                              true};
        }
    }
    // Without an anchor, or with a sum past 32 bits, the wording stays but is still marked
    // relative.
    return Resolution{std::string(t), true};
}

std::string format_en(std::uint32_t hour, std::uint32_t minute) {
    // Hours 0 and 12 both show as 12: 0:10 is "12:10 AM" and 13:05 is "1:05 PM".
    const std::uint32_t h12 = hour % 12 == 0 ? 12 : hour % 12;
    return fmt::format("{}:{:02} {}", h12, minute, hour < 12 ? "AM" : "PM");
}

std::string format_vi(std::uint32_t hour, std::uint32_t minute) {
    // A full hour drops its minutes: 15:00 is "15h" and 15:05 is "15h05".
    if (minute == 0) return fmt::format("{}h", hour);
    return fmt::format("{}h{:02}", hour, minute);
}

} // namespace morvik_lib::deadline_resolve
