/*
 * Decides whether a conversation concerns the user, stopping at the first message that settles it.
 * All matching is done on lower-cased text: `is_relevant` prepares the own name once, then lowers
 * each message that is not the user's own and tries the mention words before the name.
 */
#include "reminders/reminder_relevance.hpp"

#include <algorithm>
#include <array>

#include "base/text_utf8.hpp"

namespace morvik_lib::reminder_relevance {
namespace {

constexpr std::array<std::string_view, 4> k_mention_words{"@here", "@everyone", "@channel", "@all"};

bool word_char_at(std::string_view text, std::size_t i) {
    // A length of 0 is raised to 1, so the slice is never empty and there is a first code point to
    // read.
    const std::size_t len = std::max<std::size_t>(1, text_utf8::valid_sequence_length(text, i));
    const char32_t cp = text_utf8::code_points(text.substr(i, len))[0];
    return cp == '_' || text_utf8::is_alnum(cp);
}

} // namespace

bool has_mention_word(std::string_view lowered_text) {
    for (auto word : k_mention_words) {
        // A rejected hit does not end the search: in "@allen @all" the hit at 0 is followed by
        // "e", the search resumes at 4, and the hit at 7 ends the text and counts.
        for (std::size_t at = lowered_text.find(word); at != std::string_view::npos;
             at = lowered_text.find(word, at + word.size())) {
            const std::size_t after = at + word.size();
            if (after == lowered_text.size() || !word_char_at(lowered_text, after)) return true;
        }
    }
    return false;
}

bool is_relevant(const std::vector<model::Message>& messages,
                 const std::optional<std::string>& own_name, bool always_relevant) {
    if (always_relevant) return true;
    std::string own_mention;
    if (own_name) {
        const std::string_view own = text_utf8::trim(*own_name);
        if (!own.empty()) own_mention = "@" + text_utf8::to_lower(own);
    }
    return std::ranges::any_of(messages, [&](const model::Message& m) {
        if (m.is_self) return true;
        const std::string lowered = text_utf8::to_lower(m.text);
        // An empty `own_mention` has to be ruled out first, because finding an empty string
        // succeeds in every text.
        return has_mention_word(lowered) ||
               (!own_mention.empty() && lowered.find(own_mention) != std::string::npos);
    });
}

} // namespace morvik_lib::reminder_relevance
