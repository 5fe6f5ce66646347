#pragma once
// The one place that talks to the accessibility interface of other applications. Stateless and
// quiet: a failed or unsupported request becomes an absent value, an empty list or false, and
// the caller decides what that means. Every tree operation carries its own bound.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/ax_reads.hpp"
#include "conversations/model.hpp"
#include "platform/ax.hpp"

namespace morvik_lib::ax {

// A shared handle: copies retain, the last copy releases. A null handle stands for a value that
// is not an element (a focused window or a child of the wrong type); every request on it fails.
using Element = platform::ax::Element;
using Value = platform::ax::Value;
using Point = platform::ax::Point;

// Screen points, origin top-left of the main display, no scaling.
using Frame = platform::ax::Rect;

enum class Edge { first, last };
enum class Direction { up, down };
enum class Frames { without, with };

// The note of a read, a status or an insertion while this process is not trusted for
// accessibility (Slack's readers word their own).
inline constexpr std::string_view k_permission_note =
    "Accessibility permission not granted. Open System Settings → Privacy & Security → "
    "Accessibility, enable Yoss (Morvik), then try again.";

// Bounds the callers pass (kept here so the readers agree on them).
inline constexpr unsigned k_walk_max_depth = 80;
inline constexpr std::size_t k_walk_line_budget = 4000;
inline constexpr unsigned k_snapshot_depth = 80;
inline constexpr std::size_t k_snapshot_budget = 6000;
inline constexpr unsigned k_selected_text_max_depth = 200;
// Elements one walk or search of a window enters at most (see `Visits`), and the same for each
// search inside one message row.
inline constexpr std::size_t k_window_visits = 50000;
inline constexpr std::size_t k_row_visits = 2000;
// The list itself and up to 11 ancestors.
inline constexpr int k_scroll_area_search = 12;

// Attribute access.
std::optional<Value> copy_attr(const Element& element, std::string_view name);
// Text only when the value is a string (a number, boolean or element is absent).
std::optional<std::string> string_attr(const Element& element, std::string_view name);
// "AXValue" as a float when it is a number that converts exactly.
std::optional<double> f64_attr(const Element& element);
// From "AXPosition" (point) and "AXSize" (size); absent unless both read.
std::optional<Frame> element_frame(const Element& element);
// "AXActionNames" as texts; empty when missing or not an array of texts.
std::vector<std::string> name_list(const Element& element);
// "AXFocusedWindow", else the first of "AXWindows". Present but null when the attribute holds a
// value that is not an element: callers that need an element test it (see `is_element`).
std::optional<Element> focused_window(const Element& application);
bool is_element(const std::optional<Element>& element);
// The first or last of "AXChildren"; absent when there are none.
std::optional<Element> edge_row(const Element& element, Edge edge);
Element retain(const Element& element);
// Calls the visitor for each element of "AXChildren" in order; nothing when the attribute is
// missing or not an array.
void for_each_child(const Element& element, const std::function<void(const Element&)>& visitor);

// Writes and actions.
void set_bool_attr(const Element& element, std::string_view name, bool value);
bool set_string_attr(const Element& element, std::string_view name, std::string_view text);
bool perform_action(const Element& element, std::string_view action);
// "AXManualAccessibility" then "AXEnhancedUserInterface" set true; outcomes ignored.
void enable_electron_a11y(const Element& application);
bool voiceover_running();
// The clean-up of an Electron app: unless VoiceOver runs, find the process with `find_pid` and
// set its "AXEnhancedUserInterface" false. "AXManualAccessibility" stays.
void clear_enhanced_ui(const std::function<std::optional<std::int32_t>()>& find_pid);

// Processes by exact name.
struct PgrepRun {
    int exit_code = 0;
    std::string out; // raw bytes
};
// `pgrep -x NAME`; absent when it could not be started.
std::optional<PgrepRun> run_pgrep(std::string_view name);
// The first line of a pgrep output, trimmed, as a signed 32-bit decimal ("+" or "-" allowed).
std::optional<std::int32_t> first_pid(std::string_view output);
// Whether a non-zero exit of pgrep means "no process" (Slack's lookup) or is not looked at
// (Zalo's and WhatsApp's).
enum class ExitStatus { checked, ignored };
// The first process id `pgrep -x NAME` prints, its output decoded as UTF-8 with invalid bytes
// replaced.
std::optional<std::int32_t> pgrep_pid(std::string_view name, ExitStatus exit_status);
// A chat app's process: `pgrep_pid`, none when it names no process of its own (0 or below).
std::optional<std::int32_t> app_pid(std::string_view name, ExitStatus exit_status);

// A chat app opened for a read, a write or a look: its pid (none: not running) and its
// application element (none: it could not be made).
struct OpenedApp {
    std::optional<std::int32_t> pid;
    std::optional<Element> application;
};
using FindPid = std::function<std::optional<std::int32_t>()>;
OpenedApp open_app(const FindPid& find_pid);
// The same, with the Electron app's accessibility tree switched on (`enable_electron_a11y`) once
// its element is made.
OpenedApp open_electron_app(const FindPid& find_pid);
// What a read or a write works on: the focused window, else the application element.
Element window_or_app(const Element& application);
// The focused window's title, trimmed, of the app `find_pid` finds, its enhanced mode left as it
// is; none when this process is not trusted for accessibility, the app does not run, its element
// cannot be made, no focused window is an element or the title is blank.
std::optional<std::string> focused_window_title(const FindPid& find_pid);

// Tree operations. The depth limits are inclusive; a budget is shared and decremented. Each
// enters an element once and at most `k_window_visits` elements (`Visits`).
// Appends the text lines of the subtree in pre-order; the budget counts lines.
// Each takes the operation's `Reads`, or keeps its own for the one call.
void walk(const Element& element, unsigned depth, std::vector<model::Line>& lines,
          unsigned max_depth, std::size_t& budget);
void walk(Reads& reads, const Element& element, unsigned depth, std::vector<model::Line>& lines,
          unsigned max_depth, std::size_t& budget);
// The budget counts the nodes whose children were asked for.
model::Node snapshot_subtree_inner(const Element& element, unsigned remaining_depth,
                                   std::size_t& budget, Frames frames);
model::Node snapshot_subtree_inner(Reads& reads, const Element& element, unsigned remaining_depth,
                                   std::size_t& budget, Frames frames);
std::optional<std::string> first_nonempty_selected_text(const Element& element, unsigned depth);
std::optional<std::string> first_nonempty_selected_text(Reads& reads, const Element& element,
                                                        unsigned depth);
// The innermost selections only, in order.
std::vector<std::string> all_nonempty_selected_texts(const Element& element, unsigned depth);
std::vector<std::string> all_nonempty_selected_texts(Reads& reads, const Element& element,
                                                     unsigned depth);

// Pre-order search from `element` (at `depth`) down to `max_depth` inclusive: the first answer of
// `test`; an element that answers has its children left alone.
template <typename Found>
std::optional<Found> find_first(Reads& reads, Visits& visits, const Element& element,
                                unsigned depth, unsigned max_depth,
                                const std::function<std::optional<Found>(const Element&)>& test) {
    if (depth > max_depth || !visits.enter(element)) return std::nullopt;
    if (auto hit = test(element)) return hit;
    std::optional<Found> found;
    reads.for_each_child(element, [&](const Element& child) {
        if (!found) found = find_first(reads, visits, child, depth + 1, max_depth, test);
    });
    return found;
}
template <typename Found>
std::optional<Found> find_first(Reads& reads, const Element& element, unsigned depth,
                                unsigned max_depth,
                                const std::function<std::optional<Found>(const Element&)>& test) {
    Visits visits(k_window_visits);
    return find_first(reads, visits, element, depth, max_depth, test);
}

// How one scroll step is done on a message list.
struct ScrollStrategy {
    enum class Kind { Page, Value, RowToVisible, Wheel, Unavailable };
    Kind kind = Kind::Unavailable;
    Element area; // Page, Value
    Point at;     // Wheel

    static ScrollStrategy page(Element area) { return {Kind::Page, std::move(area), {}}; }
    static ScrollStrategy value(Element area) { return {Kind::Value, std::move(area), {}}; }
    static ScrollStrategy row_to_visible() { return {Kind::RowToVisible, {}, {}}; }
    static ScrollStrategy wheel(Point at) { return {Kind::Wheel, {}, at}; }
    static ScrollStrategy unavailable() { return {}; }
};

// Never yields Wheel: the caller builds that itself from the list's frame.
ScrollStrategy discover_scroll_strategy(const Element& list);
// One step; true when it was carried out. Wheel leaves the pointer where it moved it.
bool ax_scroll(const Element& list, Direction direction, const ScrollStrategy& strategy);

} // namespace morvik_lib::ax

namespace morvik_lib {

// The centre of the named app's window while that app is the frontmost application.
std::optional<ax::Point> frontmost_center(std::string_view process_name);

} // namespace morvik_lib
