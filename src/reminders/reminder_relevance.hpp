#pragma once
// Whether a captured conversation concerns the user.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/model.hpp"

namespace morvik_lib::reminder_relevance {

// "@here", "@everyone", "@channel" or "@all" in the lower-cased text, not followed by a letter,
// digit or "_".
bool has_mention_word(std::string_view lowered_text);

// Always relevant, or some message is the user's own, holds a mention word, or holds "@" and
// the own name.
bool is_relevant(const std::vector<model::Message>& messages,
                 const std::optional<std::string>& own_name, bool always_relevant);

} // namespace morvik_lib::reminder_relevance
