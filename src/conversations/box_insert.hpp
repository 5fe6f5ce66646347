#pragma once
// What the apps' insertions share: the start (the text trimmed, the permission, the app opened),
// the search for the message box (an element whose value can be written), and the text written
// as the box's value, read back, and left on the clipboard instead when the box is not there or
// does not hold it afterwards.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::box_insert {

// The app an insertion writes into, and what it writes.
struct Start {
    std::string_view text; // trimmed, never empty
    std::int32_t pid = 0;
    ax::Element application;
};

// How the app's tree is opened: as it is, or an Electron app's with its accessibility switched
// on (`ax::open_electron_app`).
enum class Tree { plain, electron };

// What an app's insertion says when it cannot begin.
struct Refusals {
    std::string_view not_running;
    std::string_view create_failed;
};

// The start of an insertion: none when the trimmed text is empty (nothing is written, so the
// user's draft stays); else the app opened for it. Errors: no accessibility permission, then
// the app's own texts for not running and no application element.
std::expected<std::optional<Start>, std::string>
start(std::string_view raw_text, const ax::FindPid& find_pid, Tree tree, const Refusals& refusals);

// Whether the element reports its "AXValue" settable.
bool value_settable(const ax::Element& element);

// The first element, pre-order from `element` (at `depth`) down to `max_depth`, that `is_box`
// takes and whose value is settable.
std::optional<ax::Element> find_box(ax::Reads& reads, const ax::Element& element, unsigned depth,
                                    unsigned max_depth,
                                    const std::function<bool(const ax::Element&)>& is_box);

// The first element below `element` (each before its children, at most `levels` down) whose
// value is settable.
std::optional<ax::Element> first_settable_below(ax::Reads& reads, const ax::Element& element,
                                                unsigned levels);

// True when `box` took `text` as its value and holds it `pause` later. Blocking.
bool write_and_verify(const ax::Element& box, std::string_view text,
                      std::chrono::milliseconds pause);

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
