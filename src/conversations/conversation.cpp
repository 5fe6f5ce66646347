/*
 * Cuts a list of messages down to what a reply action needs and renders messages as text. `select`
 * chains the two cuts: for channel scope the day cut of `messages_today`, then a cap on the number
 * of messages. `transcript` writes one entry per message and calls `one_line` and
 * `render_reactions` as its options ask. Results are new values, so the caller's messages stay as
 * they were.
 */
#include "conversations/conversation.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text_utf8.hpp"

namespace morvik_lib::conversation {
namespace {

constexpr std::size_t k_window = 60;

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Compares five bytes in ASCII lower case, then asks for a word boundary: "TODAY" and "Today at
// 9:41" pass, "Todays" does not.
bool dated_today(std::string_view time) {
    if (time.size() < 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        char c = time[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "today"[i]) return false;
    }
    return time.size() == 5 || !is_word_byte(time[5]);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace

std::vector<model::Message> messages_today(const std::vector<model::Message>& messages) {
    const auto first =
        std::ranges::find_if(messages, [](const model::Message& m) { return dated_today(m.time); });
    // With no match the list comes back whole, so a channel whose times don't say today still
    // yields messages. After a match all later messages stay, whatever their own time says.
    if (first == messages.end()) return messages;
    return {first, messages.end()};
}

channel::ConversationRead narrow_read_to_today(channel::ConversationRead read) {
    if (read.scope != channel::Scope::Channel) return read;
    std::vector<model::Message> today = messages_today(read.messages);
    // The result is either the whole list or a tail of it, so equal sizes mean that nothing was
    // cut and the coverage can stay.
    if (today.size() != read.messages.size()) {
        // Must come before the move, which empties `today`.
        read.coverage.read = today.size();
        read.messages = std::move(today);
    }
    return read;
}

std::vector<model::Message> AnalyzableConversation::select(std::string_view action) const {
    const std::vector<model::Message> base =
        scope == channel::Scope::Channel ? messages_today(messages) : messages;
    const bool whole_thread =
        scope == channel::Scope::Thread || scope == channel::Scope::FocusedConversation;
    // A thread summary keeps the opening message too: of 100 messages it takes index 0 and 40 to
    // 99, 61 in all. The size test keeps the first message out of the tail, so it isn't sent
    // twice.
    if (action == "summarize" && whole_thread && base.size() > k_window) {
        std::vector<model::Message> out{base.front()};
        out.insert(out.end(), base.end() - k_window, base.end());
        return out;
    }
    if (base.size() <= k_window) return base;
    return {base.end() - k_window, base.end()};
}

std::string render_reactions(const std::vector<model::Reaction>& reactions) {
    if (reactions.empty()) return {};
    std::vector<std::string> parts;
    // Names are shown when known, else the bare count, as in "👍 Ann, Bo · 🎉 3".
    for (const model::Reaction& r : reactions) {
        parts.push_back(
            fmt::format("{} {}", r.emoji,
                        r.reactors.empty() ? std::to_string(r.count) : join(r.reactors, ", ")));
    }
    return fmt::format("  [reactions: {}]", join(parts, " \u00b7 "));
}

std::string transcript(const std::vector<model::Message>& messages, TranscriptOptions options) {
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const model::Message& m : messages) {
        const std::string time = options.one_line ? one_line(m.time) : m.time;
        const std::string author = options.one_line ? one_line(m.author) : m.author;
        const std::string text = options.one_line ? one_line(m.text) : m.text;
        // Without time, reactions are ignored and an empty author stays empty instead of becoming
        // "?".
        if (!options.time) {
            lines.push_back(fmt::format("{}: {}", author, text));
            continue;
        }
        lines.push_back(
            fmt::format("[{}] {}: {}{}", time.empty() ? "?" : time, author.empty() ? "?" : author,
                        text, options.reactions ? render_reactions(m.reactions) : std::string()));
    }
    return join(lines, "\n");
}

std::string roster(const std::vector<model::Message>& messages) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    for (const model::Message& m : messages) {
        const std::string_view author = text_utf8::trim(m.author);
        if (author.empty()) continue;
        // The lower-cased name is just the key; the first spelling met is the one listed.
        if (seen.insert(text_utf8::to_lower(author)).second) kept.emplace_back(author);
    }
    std::ranges::sort(kept);
    return join(kept, ", ");
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CRLF pair is one line break, so it gives one escape, not two.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\\n";
            ++i;
        } else if (text[i] == '\n' || text[i] == '\r') {
            out += "\\n";
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace morvik_lib::conversation
