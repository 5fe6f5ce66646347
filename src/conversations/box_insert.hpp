#pragma once
// The insertion two apps share: the text written as a text box's value, read back, and left on
// the clipboard instead when the box is not there or does not hold it afterwards.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::box_insert {

// The note of a text left on the clipboard, with `reason` first and this desktop's paste key:
// Command+V on a Mac only, Ctrl+V elsewhere.
std::string copied_note(std::string_view reason);

// Inserted when `box` took `text` as its value and holds it `pause` later. Otherwise the text
// is copied, the answer saying so with `note`; a failed copy is the clipboard's error.
// Blocking (accessibility, a child process).
std::expected<model::InsertResult, std::string>
write_verify_or_copy(const std::optional<ax::Element>& box, std::string_view text,
                     std::chrono::milliseconds pause, std::string note);

} // namespace morvik_lib::box_insert
