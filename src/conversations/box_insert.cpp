/*
 * Carries an insertion from the raw text to its answer. start comes first: it trims the text and
 * opens the app, and its Start supplies both to the later steps. A search then looks for an
 * element whose value can be set, and write_verify_or_copy tries it, turning to the clipboard when
 * there is no box or the text does not show up in it. The write and the read back use no Reads
 * table, so the check does not meet a kept value.
 */
#include "conversations/box_insert.hpp"

#include <fmt/format.h>

#include "base/text_utf8.hpp"
#include "conversations/clipboard.hpp"
#include "platform/ax.hpp"
#include "platform/clock.hpp"

namespace morvik_lib::box_insert {
namespace {

std::optional<ax::Element> settable_below(ax::Reads& reads, ax::Visits& visits,
                                          const ax::Element& element, unsigned level,
                                          unsigned levels) {
    std::optional<ax::Element> found;
    reads.for_each_child(element, [&](const ax::Element& child) {
        // Children of the starting element are level 1, so levels = 2 reaches grandchildren and
        // levels = 0 finds nothing. Once something is found, the remaining siblings are only
        // stepped over, as the visitor cannot stop the loop.
        if (found || level + 1 > levels || !visits.enter(child)) return;
        if (value_settable(child))
            found = child;
        else
            found = settable_below(reads, visits, child, level + 1, levels);
    });
    return found;
}

} // namespace

std::expected<std::optional<Start>, std::string>
start(std::string_view raw_text, const ax::FindPid& find_pid, Tree tree, const Refusals& refusals) {
    // Start keeps only a view, so the characters behind raw_text must outlive it.
    const std::string_view text = text_utf8::trim(raw_text);
    // Writing nothing would wipe the user's draft and still report success.
    if (text.empty()) return std::nullopt;
    if (!platform::ax::is_process_trusted())
        return std::unexpected(std::string(ax::k_permission_note));
    const auto [pid, application] =
        tree == Tree::electron ? ax::open_electron_app(find_pid) : ax::open_app(find_pid);
    if (!pid) return std::unexpected(std::string(refusals.not_running));
    if (!application) return std::unexpected(std::string(refusals.create_failed));
    return Start{text, *pid, *application};
}

bool value_settable(const ax::Element& element) {
    auto settable = platform::ax::is_attribute_settable(element, "AXValue");
    // A failed query counts as not settable.
    return settable && *settable;
}

std::optional<ax::Element> find_box(ax::Reads& reads, const ax::Element& element, unsigned depth,
                                    unsigned max_depth,
                                    const std::function<bool(const ax::Element&)>& is_box) {
    return ax::find_first<ax::Element>(reads, element, depth, max_depth,
                                       [&](const ax::Element& at) -> std::optional<ax::Element> {
                                           // The settable check asks the app directly, not the
                                           // reads table, so it runs last and only for what is_box
                                           // accepts.
                                           if (!at || !is_box(at) || !value_settable(at))
                                               return std::nullopt;
                                           return ax::retain(at);
                                       });
}

std::optional<ax::Element> first_settable_below(ax::Reads& reads, const ax::Element& element,
                                                unsigned levels) {
    ax::Visits visits(ax::k_window_visits);
    // The starting element is entered but not tested, so a child list that leads back to it cannot
    // offer it as the box.
    visits.enter(element);
    return settable_below(reads, visits, element, 0, levels);
}

bool write_and_verify(const ax::Element& box, std::string_view text,
                      std::chrono::milliseconds pause) {
    if (!box || !ax::set_string_attr(box, "AXValue", text)) return false;
    platform::clock::sleep(pause);
    // The text need only occur in the value: a box holding "hello there" passes for "hello". An
    // unreadable value counts as empty and fails, given that text is not empty.
    return ax::string_attr(box, "AXValue").value_or("").find(text) != std::string::npos;
}

std::string copied_note(std::string_view reason) {
#ifdef __APPLE__
    constexpr std::string_view k_paste_key = "⌘V";
#else
    constexpr std::string_view k_paste_key = "Ctrl+V";
#endif
    return fmt::format("{} — copied to clipboard, paste with {}", reason, k_paste_key);
}

std::expected<model::InsertResult, std::string>
write_verify_or_copy(const std::optional<ax::Element>& box, std::string_view text,
                     std::chrono::milliseconds pause, std::string note) {
    if (box && write_and_verify(*box, text, pause)) return model::InsertResult{true, false, ""};
    if (auto copied = clipboard::copy_to_clipboard(text); !copied)
        return std::unexpected(copied.error());
    return model::InsertResult{false, true, std::move(note)};
}

} // namespace morvik_lib::box_insert
