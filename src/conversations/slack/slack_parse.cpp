/*
 * Turns text read from Slack's accessibility tree into messages and works out which of them belong
 * together. `selected_messages` picks the text to parse and hands it to
 * `parse_selected_from_ax_text`, which splits it at runs of U+FFFC. `narrow_to_focus` finds the
 * focused message by its text, then takes the group around it from `focused_range_keep_tail`,
 * which splits on time gaps and day changes. Parsing works on code-point positions and uses the
 * decoded offsets to cut the original bytes.
 */
#include "conversations/slack/slack_parse.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::slack_parse {
namespace {

using text_utf8::decode;
using text_utf8::Decoded;
using text_utf8::is_alnum;
using text_utf8::is_upper;

constexpr char32_t k_object_replacement = 0xFFFC;
constexpr char32_t k_no_break_space = 0x00A0;
// The fewest U+FFFC in a row that count as a message header; a shorter run is treated as part of
// the body.
constexpr std::size_t k_header_run = 4;
constexpr std::size_t k_focus_key_chars = 40;
// Half an hour; a gap must be longer than this to start a new group.
constexpr std::uint64_t k_group_gap_secs = 1800;

const std::string k_target = "morvik_lib::slack_reader";

bool is_ascii_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }

std::string trimmed(std::string_view text) { return std::string(text_utf8::trim(text)); }

// The text between two code-point positions of a decoded text.
std::string_view slice(std::string_view text, const Decoded& d, std::size_t from, std::size_t to) {
    // The offsets have one more entry than the code points, so `to` may be the code-point count,
    // meaning the end of the text.
    return text.substr(d.offsets[from], d.offsets[to] - d.offsets[from]);
}

// Digits of `text` as an unsigned number; none when empty or too big.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    std::uint64_t value = 0;
    const auto* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // The whole text must be consumed, so "12a" is refused instead of being read as 12.
    if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::size_t trailing_digits(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_ascii_digit(static_cast<unsigned char>(text[text.size() - 1 - n])))
        ++n;
    return n;
}

// The digits of a count that ends `before`, with its thousands separators removed when it is
// grouped as 1,234,567; otherwise only the run of digits at the end.
std::string count_digits(std::string_view before) {
    // For "1,234" the run is "234"; the loop then takes the comma and "1" and gives "1234". Text
    // before the number, as in "Thread, 12", is left out.
    std::size_t run = trailing_digits(before);
    std::string digits(before.substr(before.size() - run));
    std::string_view rest = before.substr(0, before.size() - run);
    std::string grouped = digits;
    bool is_grouped = false;
    std::size_t group = run;
    // Only a full group of three digits may have another group before it, so a shorter group ends
    // the loop.
    while (group == 3 && rest.ends_with(',')) {
        rest.remove_suffix(1);
        group = trailing_digits(rest);
        // "1234,567" has four digits before the comma, so this is no grouping and just "567"
        // counts.
        if (group == 0 || group > 3) return digits;
        grouped.insert(0, rest.substr(rest.size() - group));
        rest.remove_suffix(group);
        is_grouped = true;
    }
    // "1,23,456" is no grouping of thousands: keep the run at the end, as without separators.
    if (!is_grouped ||
        (rest.ends_with(',') && trailing_digits(rest.substr(0, rest.size() - 1)) > 0))
        return digits;
    return grouped;
}

// A 12-hour clock at `k`: h:mm or hh:mm with no digit after; the position after the minutes.
std::optional<std::size_t> clock_at(const std::u32string& cps, std::size_t k) {
    // Reads at most two hour digits, so "123:45" fails at the colon test. "9:41" gives the
    // position four past `k`, while "13:05" is refused because the hour must be 1 to 12.
    std::size_t p = k;
    unsigned hour = 0;
    while (p < cps.size() && p - k < 2 && is_ascii_digit(cps[p]))
        hour = hour * 10 + (cps[p++] - '0');
    if (p == k || p >= cps.size() || cps[p] != ':') return std::nullopt;
    ++p;
    if (p + 2 > cps.size() || !is_ascii_digit(cps[p]) || !is_ascii_digit(cps[p + 1]))
        return std::nullopt;
    const unsigned minutes = (cps[p] - '0') * 10 + (cps[p + 1] - '0');
    p += 2;
    // A third digit after the colon, as in "9:415", means that this is some other number and not a
    // clock.
    if (p < cps.size() && is_ascii_digit(cps[p])) return std::nullopt;
    if (hour < 1 || hour > 12 || minutes > 59) return std::nullopt;
    return p;
}

// Where the next segment starts after a clock ending at `m`: past an AM/PM suffix when there is
// one (one blank before it allowed), else right after the minutes.
std::size_t after_clock(const std::u32string& cps, std::size_t m) {
    const std::size_t q = (m < cps.size() && cps[m] == ' ') ? m + 1 : m;
    if (q + 2 > cps.size()) return m;
    const std::u32string_view suffix(cps.data() + q, 2);
    if (suffix != U"AM" && suffix != U"PM" && suffix != U"am" && suffix != U"pm") return m;
    // Letters directly after the suffix make it part of a word: in "9:41 amber" the body keeps
    // "amber" whole.
    if (q + 2 < cps.size() && is_alnum(cps[q + 2])) return m;
    return q + 2;
}

// The sender named by an author line: before the first no-break space, without U+FFFC,
// trimmed, and without the "New" that Slack puts before a name with unread messages.
std::string author_line_name(std::string_view line) {
    std::string name;
    const Decoded d = decode(line);
    for (std::size_t i = 0; i < d.cps.size(); ++i) {
        // What follows the no-break space on an author line is not part of the name.
        if (d.cps[i] == k_no_break_space) break;
        if (d.cps[i] != k_object_replacement) name.append(slice(line, d, i, i + 1));
    }
    name = trimmed(name);
    if (name.size() > 3 && name.starts_with("New")) {
        const Decoded after = decode(std::string_view(name).substr(3));
        // Needs a capital right after "New": "NewAnn Lee" becomes "Ann Lee", but "Newton" stays.
        if (!after.cps.empty() && is_upper(after.cps.front())) name.erase(0, 3);
    }
    return name;
}

// The values also index the three counters in `focused_range_keep_tail`, so a further kind needs a
// larger array there.
enum class TimeKind { untimed, today, other_day };

struct TimeClass {
    TimeKind kind;
    std::uint64_t secs = 0;
};

// Non-blank times that `parse_today_secs` can't read all become `other_day`, so two different
// earlier days look alike and no group boundary falls between them.
TimeClass classify(const model::Message& m) {
    if (is_blank(m.time)) return {TimeKind::untimed};
    if (auto secs = parse_today_secs(m.time)) return {TimeKind::today, *secs};
    return {TimeKind::other_day};
}

} // namespace

bool is_blank(std::string_view text) { return text_utf8::trim(text).empty(); }

// Gives a message without author the last author seen before it. Messages ahead of the first known
// author have nobody to inherit from, so `unattributed` decides whether they are dropped or kept
// with an empty author.
std::vector<model::Message> fill_authors_with(std::vector<model::Message> messages,
                                              Unattributed unattributed) {
    std::vector<model::Message> kept;
    kept.reserve(messages.size());
    std::string remembered;
    for (auto& m : messages) {
        if (!m.author.empty()) {
            // Copied before the message is moved into `kept` below.
            remembered = m.author;
        } else if (!remembered.empty()) {
            m.author = remembered;
        } else if (unattributed == Unattributed::drop) {
            continue;
        }
        kept.push_back(std::move(m));
    }
    return kept;
}

std::optional<std::uint64_t> declared_thread_total(std::string_view description) {
    const auto at = description.find(" replies");
    if (at == std::string_view::npos) return std::nullopt;
    auto count = parse_u64(count_digits(description.substr(0, at)));
    // The largest value is refused because adding one would wrap to zero.
    if (!count || *count == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    // The parent message is counted with its replies: "12 replies" means 13 messages.
    return *count + 1;
}

std::optional<std::string> thread_truncation_note(std::uint64_t read, std::uint64_t total) {
    if (read >= total) return std::nullopt;
    return fmt::format("Read {} of {} messages — scroll the Slack thread (up for older, down "
                       "for newer) to load the rest, then Read again.",
                       read, total);
}

// `s` marks where the current body starts and `i` scans ahead. A long run of U+FFFC followed by a
// clock starts another message by the same author; followed by other text up to a line break, it
// names a new author. So run, "Ann Lee", line break, "Hi", run, "9:41 AM", "Again" gives two
// messages by Ann Lee, "Hi" and "Again".
std::vector<model::Message> parse_selected_from_ax_text(std::string_view text) {
    const Decoded d = decode(text);
    const auto& cps = d.cps;
    std::vector<model::Message> out;
    std::string author;
    std::size_t s = 0;
    std::size_t i = 0;
    // Closes the body from `s` to `p` under the current author. A blank body adds nothing, so a
    // header at the very start of the text leaves no empty message.
    auto emit = [&](std::size_t p) {
        auto body = trimmed(slice(text, d, s, p));
        if (!body.empty())
            out.push_back(model::Message{trimmed(author), "", std::move(body), false, {}});
    };
    while (i < cps.size()) {
        if (cps[i] != k_object_replacement) {
            ++i;
            continue;
        }
        std::size_t k = i;
        while (k < cps.size() && cps[k] == k_object_replacement)
            ++k;
        if (k - i < k_header_run) {
            // Skips the short run without moving `s`, so it stays in the body.
            i = k;
        } else if (auto m = clock_at(cps, k)) {
            emit(i);
            s = i = after_clock(cps, *m);
        } else {
            std::size_t j = k;
            while (j < cps.size() && cps[j] != '\n')
                ++j;
            // Without a line break there is no complete author line, so the run is passed over and
            // the text after it stays in the current body.
            if (j == cps.size()) {
                i = k;
                continue;
            }
            // Must run before `author` and `s` change, or the finished body would get the next
            // sender's name.
            emit(i);
            // An author line that yields no name leaves the previous author in force.
            if (auto name = author_line_name(slice(text, d, k, j)); !name.empty())
                author = std::move(name);
            s = i = j + 1;
        }
    }
    // The last body has no header after it to close it. Text with no header at all comes out here
    // as one message without author.
    emit(cps.size());
    return out;
}

std::vector<model::Message> selected_messages(const std::vector<std::string>& texts) {
    // k_header_run times U+FFFC.
    constexpr std::string_view k_run = "\xEF\xBF\xBC\xEF\xBF\xBC\xEF\xBF\xBC\xEF\xBF\xBC";
    // The first text with a header run decides the result, and the others are ignored. If parsing
    // it yields nothing, its raw text is kept as a single message.
    for (const auto& text : texts) {
        if (text.find(k_run) == std::string::npos) continue;
        auto parsed = parse_selected_from_ax_text(text);
        if (parsed.empty()) parsed.push_back(model::Message{"", "", text, false, {}});
        return parsed;
    }
    // No text has a header run, so each one becomes its own message without author or time.
    std::vector<model::Message> out;
    for (const auto& text : texts)
        out.push_back(model::Message{"", "", text, false, {}});
    return out;
}

// "Today at 2:05 PM" gives hour 14 and minute 5, so 14 * 3600 + 5 * 60 = 50700. "Today at 12:30
// AM" sets the hour to 0 and gives 1800.
std::optional<std::uint64_t> parse_today_secs(std::string_view time) {
    const std::string lower = text_utf8::to_lower(time);
    if (!lower.starts_with("today")) return std::nullopt;
    const auto at = lower.find(" at ");
    if (at == std::string::npos) return std::nullopt;
    const std::string_view rest = text_utf8::trim(std::string_view(lower).substr(at + 4));
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto hour = parse_u64(text_utf8::trim(rest.substr(0, colon)));
    if (!hour) return std::nullopt;
    std::string_view minutes_piece = rest.substr(colon + 1);
    // Drops seconds, if present: of "05:09 pm" just "05" is left.
    minutes_piece = minutes_piece.substr(0, minutes_piece.find(':'));
    // Leading white space only; the two characters must both be digits.
    while (!minutes_piece.empty()) {
        const Decoded first = decode(text_utf8::prefix_chars(minutes_piece, 1));
        if (!text_utf8::is_space(first.cps.front())) break;
        // Removes one whole character, whose byte length is the last offset, since a blank may
        // take several bytes.
        minutes_piece.remove_prefix(first.offsets.back());
    }
    const std::string_view two = text_utf8::prefix_chars(minutes_piece, 2);
    // Measured in bytes: two characters that aren't both ASCII take more than two, and a lone
    // digit takes fewer.
    if (two.size() != 2) return std::nullopt;
    auto minutes = parse_u64(two);
    if (!minutes) return std::nullopt;
    if (rest.find("pm") != std::string_view::npos) {
        if (*hour != 12) *hour += 12;
    } else if (*hour == 12) {
        *hour = 0;
    }
    // An hour that overflows the seconds is no time at all.
    constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
    // Compares by division before multiplying, because the product itself could wrap and look
    // valid.
    if (*hour > (k_max - *minutes * 60) / 3600) return std::nullopt;
    return *hour * 3600 + *minutes * 60;
}

std::optional<std::size_t> focused_message_index(std::string_view focused_text,
                                                 const std::vector<model::Message>& messages) {
    // Just the first 40 characters are compared, so the texts may differ after that. An empty
    // focused text matches the first message, and `focused_range_keep_tail` then keeps the whole
    // list.
    const std::string_view key = text_utf8::prefix_chars(focused_text, k_focus_key_chars);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (std::string_view(messages[i].text).starts_with(key)) return i;
    }
    return std::nullopt;
}

// Gives a half-open range that reaches the newest message. With times 9:00, 9:10, 10:00 and 10:05
// today, the 50-minute gap splits at index 2: focus 3 gives [2, 4), while focus 0 lies in a group
// that ends early and gives [0, 4).
std::pair<std::size_t, std::size_t>
focused_range_keep_tail(const std::vector<model::Message>& messages, std::size_t focus) {
    const std::size_t n = messages.size();
    if (n == 0) return {0, 0};
    std::vector<std::size_t> boundaries{0};
    std::size_t counts[3] = {0, 0, 0};
    const TimeClass first = classify(messages[0]);
    ++counts[static_cast<int>(first.kind)];
    std::optional<TimeKind> previous;
    if (first.kind != TimeKind::untimed) previous = first.kind;
    bool seen_today = first.kind == TimeKind::today;
    std::uint64_t last_today = first.secs;
    for (std::size_t i = 1; i < n; ++i) {
        const TimeClass c = classify(messages[i]);
        ++counts[static_cast<int>(c.kind)];
        // A message without time can't open a group; it stays with those before it and leaves the
        // comparison values alone.
        if (c.kind == TimeKind::untimed) continue;
        // The test for a later time guards the unsigned subtraction, which would wrap to a huge
        // gap if the times ran backwards.
        const bool gap = c.kind == TimeKind::today && seen_today && c.secs > last_today &&
                         c.secs - last_today > k_group_gap_secs;
        const bool day_change = previous && *previous != c.kind;
        if (gap || day_change) boundaries.push_back(i);
        previous = c.kind;
        if (c.kind == TimeKind::today) {
            seen_today = true;
            last_today = c.secs;
        }
    }
    // Counted before the end marker is added, so that `boundaries[g + 1]` exists for the last
    // group too.
    const std::size_t groups = boundaries.size();
    boundaries.push_back(n);
    std::size_t g = 0;
    // Steps to the last group that starts at or before the focus.
    while (g + 1 < groups && boundaries[g + 1] <= focus)
        ++g;
    const std::size_t start = boundaries[g];
    const std::size_t end = boundaries[g + 1];
    logbuf::logger(k_target)->debug(
        "[slack_reader] time-gap grouping: {} msgs (today={} other-day={} "
        "untimed={}) → {} group(s), focused_idx={} → group [{}..{})",
        n, counts[static_cast<int>(TimeKind::today)], counts[static_cast<int>(TimeKind::other_day)],
        counts[static_cast<int>(TimeKind::untimed)], groups, focus, start, end);
    // Narrowing to a group that ends earlier would lose the newest messages, so the full range is
    // returned instead.
    if (end < n) {
        logbuf::logger(k_target)->debug(
            "[slack_reader] focused group [{}..{}) does not reach the newest "
            "message — keeping full channel",
            start, end);
        return {0, n};
    }
    return {start, n};
}

// An empty result tells the caller to keep the full list. That happens when there is no focused
// text, when no message matches it, or when the range covers everything.
std::optional<std::vector<model::Message>>
narrow_to_focus(const std::optional<std::string>& focused_text,
                const std::vector<model::Message>& messages) {
    if (!focused_text) {
        logbuf::logger(k_target)->debug(
            "[slack_reader] no focused message element — keeping full channel");
        return std::nullopt;
    }
    auto index = focused_message_index(*focused_text, messages);
    if (!index) {
        logbuf::logger(k_target)->debug(
            "[slack_reader] focused text ({} chars) matched none of {} parsed "
            "messages — keeping full channel",
            decode(*focused_text).cps.size(), messages.size());
        return std::nullopt;
    }
    auto [start, end] = focused_range_keep_tail(messages, *index);
    // A range over all messages narrows nothing, so no copy is made.
    if (start == 0 && end >= messages.size()) return std::nullopt;
    logbuf::logger(k_target)->debug(
        "[slack_reader] focused_conversation: messages[{}..{}] of channel", start, end);
    return std::vector<model::Message>(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                       messages.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace morvik_lib::slack_parse
