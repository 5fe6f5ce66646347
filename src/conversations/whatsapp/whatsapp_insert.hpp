#pragma once
// A reply put into WhatsApp's message box and confirmed there by reading it back; else it goes
// to the clipboard.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::whatsapp_insert {

inline constexpr unsigned k_composer_depth = 60;

// Errors: no permission, WhatsApp not running, no application element, or the clipboard's own
// error when the fall-back copy fails. A fall-back to the clipboard leaves the note empty.
std::expected<model::InsertResult, std::string> insert_whatsapp(std::string_view text);

// The first text area, pre-order from `depth`, whose "AXValue" is reported settable.
std::optional<ax::Element> find_composer(const ax::Element& element, unsigned depth);
std::optional<ax::Element> find_composer(ax::Reads& reads, const ax::Element& element,
                                         unsigned depth);

} // namespace morvik_lib::whatsapp_insert
