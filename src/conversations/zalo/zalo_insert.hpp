#pragma once
// A reply put into Zalo's message box, in three ways tried in order: replying to the message
// the user highlighted (triple click beside its bubble, then paste), writing the box's value and
// reading it back, clicking into the box and pasting. Only the value write is read back; the two
// pastes count as inserted once their keys are posted. When none of the three gets that far the
// text is left on the clipboard. Zalo is brought to the front and stays there.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/model.hpp"
#include "conversations/zalo/zalo_parse.hpp"

namespace morvik_lib::zalo_insert {

inline constexpr unsigned k_search_depth = 80;
// Levels below the box group searched for an element whose value can be written.
inline constexpr unsigned k_settable_depth = 20;
// Points beside the bubble where the reply click goes.
inline constexpr double k_click_offset = 6.0;

// The text is trimmed first; a text that is empty then is not written at all.
std::expected<model::InsertResult, std::string> insert_zalo(std::string_view text,
                                                            zalo_parse::Conversation conversation);

// The group whose description begins with the placeholder prefix, or the first element below
// it whose value is settable.
std::optional<ax::Element> find_zalo_composer(const ax::Element& element, unsigned depth);
std::optional<ax::Element> find_zalo_composer(ax::Reads& reads, const ax::Element& element,
                                              unsigned depth);
// A text of more than two characters, not meta, that holds the highlighted text or is held by it.
std::optional<ax::Element> find_message_element(const ax::Element& element,
                                                std::string_view highlighted, unsigned depth);
std::optional<ax::Element> find_message_element(ax::Reads& reads, const ax::Element& element,
                                                std::string_view highlighted, unsigned depth);
// Command+V to the frontmost app; false when an event could not be made.
bool paste_into_frontmost();

} // namespace morvik_lib::zalo_insert
