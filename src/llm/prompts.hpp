#pragma once
// The fixed prompt texts of the popup's reply actions and the message list built from them.
// The texts define the line markers the interface parses, so they are kept byte for byte.
#include <string_view>
#include <vector>

#include "llm/ai.hpp"

namespace morvik_lib::prompts {

// The reply actions that have a task of their own, one row each; any other name gets the
// general fallback task. Which messages an action reads is `AnalyzableConversation::select`'s,
// by its name.
struct Action {
    std::string_view name;
    // Asked at temperature 0, so that one conversation gives one answer; else the server's own.
    bool deterministic = false;
};
inline constexpr Action k_actions[] = {
    {"summarize", true}, {"draft", false},   {"rewrite", false},
    {"verdict", false},  {"evaluate", true},
};
// The row named `action`, or null.
const Action* find_action(std::string_view action);

// The persona as "system", the user message as "user", then, unless the language is blank or
// "auto", the language line as "system". Pass "" for what is absent and "auto" for no language.
std::vector<ai::ChatMessage> build(std::string_view action, std::string_view transcript,
                                   std::string_view input, std::string_view draft,
                                   std::string_view analysis, std::string_view language,
                                   std::string_view current_user, std::string_view roster);

} // namespace morvik_lib::prompts
