#pragma once
// A reply put into Slack's message box, the one that matches the read's scope, and confirmed
// there by reading it back; else it goes to the clipboard.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::slack_insert {

inline constexpr unsigned k_composer_depth = 80;

// Insertion into the message box that matches the scope, with the clipboard as fall-back.
std::expected<model::InsertResult, std::string> insert_text(std::string_view text,
                                                            std::string_view scope);

// Fallbacks met while searching for the message box; the first fill of each wins.
struct ComposerCandidates {
    std::optional<ax::Element> known; // description begins with "Message to" or "Reply"
    std::optional<ax::Element> first; // the first text area of all
};
std::optional<ax::Element> walk_composers(ax::Reads& reads, const ax::Element& element,
                                          unsigned depth, std::optional<std::string_view> prefix,
                                          ComposerCandidates& candidates);

} // namespace morvik_lib::slack_insert
