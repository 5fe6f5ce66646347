/*
 * Reads and drives another app's user interface through its accessibility attributes. A process
 * name leads through pgrep to a pid, then to an application handle and its focused window, from
 * which the walks collect text lines, node trees or selected text. The recursive walks carry one
 * Reads and one Visits through the whole descent and stop at a depth limit; the line and node
 * walks also draw on a budget passed by reference. Scrolling takes two steps:
 * discover_scroll_strategy picks a method and ax_scroll applies it. Failures come back as nullopt,
 * false or an empty result, without the reason.
 */
#include "conversations/ax.hpp"

#include <algorithm>
#include <charconv>

#include "base/text_utf8.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"

namespace morvik_lib::ax {
namespace {

namespace pax = platform::ax;

// A non-element where an element was expected becomes a null handle, whose requests all fail,
// as a mistyped reference does on the platform.
Element element_or_null(const Value& value) {
    if (const auto* element = value.get_if<Element>()) return *element;
    return {};
}

// The returned pointer looks into `holder`, which owns the array: it must outlive every use of the
// pointer, and reusing it for another call invalidates the earlier result. Null means a failed
// read or a value that is no array.
const Value::Array* array_attr(const Element& element, std::string_view name,
                               std::optional<Value>& holder) {
    holder = copy_attr(element, name);
    return holder ? holder->get_if<Value::Array>() : nullptr;
}

// Text made only of white space counts as absent, so callers never get an empty string.
std::optional<std::string> trimmed_text(Reads& reads, const Element& element,
                                        std::string_view name) {
    auto text = reads.string(element, name);
    if (!text) return std::nullopt;
    auto trimmed = text_utf8::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// A null handle, a failed request and a value of kind none all give nullopt, so callers need no
// null check of their own before reading.
std::optional<Value> copy_attr(const Element& element, std::string_view name) {
    if (!element) return std::nullopt;
    auto value = pax::copy_attribute(element, name);
    if (!value || value->kind() == pax::Kind::none) return std::nullopt;
    return std::move(*value);
}

// Strict about type: a number or boolean is not turned into text but gives nullopt.
std::optional<std::string> string_attr(const Element& element, std::string_view name) {
    auto value = copy_attr(element, name);
    if (!value) return std::nullopt;
    if (const auto* text = value->get_if<std::string>()) return *text;
    return std::nullopt;
}

std::optional<double> f64_attr(const Element& element) {
    auto value = copy_attr(element, "AXValue");
    if (!value) return std::nullopt;
    if (const auto* number = value->get_if<double>()) return *number;
    if (const auto* integer = value->get_if<std::int64_t>()) {
        // Only an integer the float holds exactly: 2^63 itself is out of range.
        const double converted = static_cast<double>(*integer);
        // The largest int64 rounds up to 2^63 as a double, and casting that back would be
        // undefined, so it has to be refused before the comparison below.
        if (converted >= 9223372036854775808.0) return std::nullopt;
        // The round trip detects lost precision: 9007199254740993 becomes 9007199254740992.0,
        // comes back different and is refused.
        if (static_cast<std::int64_t>(converted) == *integer) return converted;
    }
    return std::nullopt;
}

// All or nothing: without both a position and a size of the expected types there is no frame.
std::optional<Frame> element_frame(const Element& element) {
    auto position = copy_attr(element, "AXPosition");
    if (!position || !position->get_if<pax::Point>()) return std::nullopt;
    auto size = copy_attr(element, "AXSize");
    if (!size || !size->get_if<pax::Size>()) return std::nullopt;
    const auto& p = *position->get_if<pax::Point>();
    const auto& s = *size->get_if<pax::Size>();
    return Frame{p.x, p.y, s.width, s.height};
}

// Items that are not strings are skipped, and an unreadable list looks the same as an empty one.
std::vector<std::string> name_list(const Element& element) {
    std::optional<Value> holder;
    const auto* items = array_attr(element, "AXActionNames", holder);
    std::vector<std::string> names;
    if (!items) return names;
    for (const auto& item : *items) {
        if (const auto* text = item.get_if<std::string>()) names.push_back(*text);
    }
    return names;
}

std::optional<Element> focused_window(const Element& application) {
    // An attribute that is present but holds no element yields a null handle, not nullopt, and the
    // window list is then not tried. Callers therefore test the result with is_element or rely on
    // requests to a null handle failing.
    if (auto window = copy_attr(application, "AXFocusedWindow")) return element_or_null(*window);
    std::optional<Value> holder;
    const auto* windows = array_attr(application, "AXWindows", holder);
    if (!windows || windows->empty()) return std::nullopt;
    return element_or_null(windows->front());
}

// Both layers count: the optional must be filled and the handle in it must not be null.
bool is_element(const std::optional<Element>& element) { return element && *element; }

// Takes the first or last child whatever its role is; a childless element has no edge row.
std::optional<Element> edge_row(const Element& element, Edge edge) {
    std::optional<Value> holder;
    const auto* children = array_attr(element, "AXChildren", holder);
    if (!children || children->empty()) return std::nullopt;
    return element_or_null(edge == Edge::last ? children->back() : children->front());
}

Element retain(const Element& element) { return element; }

// The holder keeps the array alive while the visitor runs. Children that are no elements arrive as
// null handles, which the visitor must tolerate.
void for_each_child(const Element& element, const std::function<void(const Element&)>& visitor) {
    std::optional<Value> holder;
    const auto* children = array_attr(element, "AXChildren", holder);
    if (!children) return;
    for (const auto& child : *children)
        visitor(element_or_null(child));
}

// Best effort: the outcome is dropped, so use this only where a refusal may go unnoticed.
void set_bool_attr(const Element& element, std::string_view name, bool value) {
    if (element) (void)pax::set_attribute(element, name, Value(value));
}

bool set_string_attr(const Element& element, std::string_view name, std::string_view text) {
    return element &&
           pax::set_attribute(element, name, Value(std::string(text))) == pax::Error::success;
}

bool perform_action(const Element& element, std::string_view action) {
    return element && pax::perform_action(element, action) == pax::Error::success;
}

// Electron apps build their full accessibility tree only on request, so this has to precede
// reading it. clear_enhanced_ui later takes back the second flag alone.
void enable_electron_a11y(const Element& application) {
    set_bool_attr(application, "AXManualAccessibility", true);
    set_bool_attr(application, "AXEnhancedUserInterface", true);
}

// With -x the whole process name must match. Nullopt means pgrep could not be run; a search
// without a match is still a run, with a non-zero exit code.
std::optional<PgrepRun> run_pgrep(std::string_view name) {
    auto result = platform::process::run({"pgrep", "-x", std::string(name)});
    if (!result) return std::nullopt;
    return PgrepRun{result->exit_code, std::move(result->out)};
}

// Only the first line counts: " +412\r\n77" gives 412. A negative number passes here and is
// filtered by app_pid.
std::optional<std::int32_t> first_pid(std::string_view output) {
    auto line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text_utf8::trim(line);
    // from_chars takes a "-" but not a "+"; "+-1" must still be refused.
    if (line.starts_with('+')) {
        line.remove_prefix(1);
        if (line.starts_with('-')) return std::nullopt;
    }
    std::int32_t pid = 0;
    const auto* end = line.data() + line.size();
    auto [ptr, ec] = std::from_chars(line.data(), end, pid);
    // The number must fill the line: "412 x" stops before the end and is refused, as is a value
    // too large for 32 bits.
    if (ec != std::errc() || ptr != end || line.empty()) return std::nullopt;
    return pid;
}

std::optional<std::int32_t> pgrep_pid(std::string_view name, ExitStatus exit_status) {
    auto run = run_pgrep(name);
    if (!run || (exit_status == ExitStatus::checked && run->exit_code != 0)) return std::nullopt;
    // The view refers to a temporary string, which lives until the end of this statement; the
    // result is a plain number, so nothing dangles.
    return first_pid(text_utf8::decode_lossy(run->out));
}

std::optional<std::int32_t> app_pid(std::string_view name, ExitStatus exit_status) {
    auto pid = pgrep_pid(name, exit_status);
    // A pid of 0 or below names no process of its own.
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

// The pid can be set while the application is empty, so callers must test the application before
// using it.
OpenedApp open_app(const FindPid& find_pid) {
    OpenedApp app;
    app.pid = find_pid();
    if (!app.pid) return app;
    if (auto application = pax::application(*app.pid)) app.application = std::move(*application);
    return app;
}

OpenedApp open_electron_app(const FindPid& find_pid) {
    OpenedApp app = open_app(find_pid);
    if (app.application) enable_electron_a11y(*app.application);
    return app;
}

// Falls back to the application itself, so the caller still has a root to search when no window is
// usable.
Element window_or_app(const Element& application) {
    auto window = focused_window(application);
    return is_element(window) ? *window : application;
}

std::optional<std::string> focused_window_title(const FindPid& find_pid) {
    // Tested first, so that without the accessibility permission no process lookup is started.
    if (!pax::is_process_trusted()) return std::nullopt;
    const auto [pid, application] = open_app(find_pid);
    if (!application) return std::nullopt;
    auto window = focused_window(*application);
    if (!is_element(window)) return std::nullopt;
    auto title = string_attr(*window, "AXTitle");
    if (!title) return std::nullopt;
    const auto trimmed = text_utf8::trim(*title);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool voiceover_running() {
    auto run = run_pgrep("VoiceOver");
    return run && run->exit_code == 0 && !run->out.empty();
}

// VoiceOver uses the same flag, so it stays set while the screen reader runs. If pgrep cannot be
// run, VoiceOver counts as not running and the flag is cleared.
void clear_enhanced_ui(const std::function<std::optional<std::int32_t>()>& find_pid) {
    if (voiceover_running()) return;
    const auto [pid, application] = open_app(find_pid);
    if (!application) return;
    set_bool_attr(*application, "AXEnhancedUserInterface", false);
}

namespace {

// Collects lines in pre-order, parents before children. The depth limit is inclusive: starting at
// 0 with max_depth 2 reaches depths 0, 1 and 2. The budget counts lines, so an element without
// text costs nothing, and one refused by `visits` is skipped with its subtree.
void walk_in(Reads& reads, Visits& visits, const Element& element, unsigned depth,
             std::vector<model::Line>& lines, unsigned max_depth, std::size_t& budget) {
    if (depth > max_depth || budget == 0 || !visits.enter(element)) return;
    auto role = reads.string(element, "AXRole").value_or("");
    // The first attribute with visible text wins, in this order, so an element gives at most one
    // line.
    for (std::string_view attribute : {"AXValue", "AXTitle", "AXDescription"}) {
        auto text = trimmed_text(reads, element, attribute);
        if (!text) continue;
        // Moving `role` inside the loop is sound because no further round follows: either the
        // return or the break ends it.
        lines.push_back(
            model::Line{std::move(role), std::string(attribute), std::move(*text), depth});
        if (--budget == 0) return;
        break;
    }
    reads.for_each_child(element, [&](const Element& child) {
        if (budget > 0) walk_in(reads, visits, child, depth + 1, lines, max_depth, budget);
    });
}

// The caller has entered `element` into `visits`.
model::Node snapshot_in(Reads& reads, Visits& visits, const Element& element,
                        unsigned remaining_depth, std::size_t& budget, Frames frames) {
    model::Node node;
    if (frames == Frames::with) {
        if (auto frame = reads.frame(element)) {
            node.x = frame->x;
            node.width = frame->width;
        }
    }
    node.role = reads.string(element, "AXRole").value_or("");
    node.subrole = reads.string(element, "AXSubrole").value_or("");
    node.description = reads.string(element, "AXDescription").value_or("");
    node.value = reads.string(element, "AXValue").value_or("");
    node.title = reads.string(element, "AXTitle").value_or("");
    // At either limit the node keeps its own attributes but gets no children. With budget 2 and
    // three children, depth 2 spends one unit on the root and one on the first child and skips the
    // rest; depth 1 keeps all three, since nodes at the depth limit cost nothing.
    if (remaining_depth == 0 || budget == 0) return node;
    // The children are asked for even when this spends the last unit; they are then all skipped.
    --budget;
    reads.for_each_child(element, [&](const Element& child) {
        // The child is entered here and not inside the call, so a refused one leaves no empty node
        // behind. The budget is tested first, so a child skipped for lack of budget is not
        // entered.
        if (budget == 0 || !visits.enter(child)) return;
        node.children.push_back(
            snapshot_in(reads, visits, child, remaining_depth - 1, budget, frames));
    });
    return node;
}

// Descends first and uses an element's own selection only if nothing below it had any. A group
// selecting "a b" over children selecting "a" and "b" thus gives "a" and "b", without the repeated
// whole.
std::vector<std::string> all_selected_in(Reads& reads, Visits& visits, const Element& element,
                                         unsigned depth) {
    std::vector<std::string> texts;
    if (depth > k_selected_text_max_depth || !visits.enter(element)) return texts;
    reads.for_each_child(element, [&](const Element& child) {
        auto inner = all_selected_in(reads, visits, child, depth + 1);
        std::move(inner.begin(), inner.end(), std::back_inserter(texts));
    });
    if (!texts.empty()) return texts;
    if (auto own = trimmed_text(reads, element, "AXSelectedText")) texts.push_back(std::move(*own));
    return texts;
}

} // namespace

void walk(const Element& element, unsigned depth, std::vector<model::Line>& lines,
          unsigned max_depth, std::size_t& budget) {
    Reads reads;
    walk(reads, element, depth, lines, max_depth, budget);
}

void walk(Reads& reads, const Element& element, unsigned depth, std::vector<model::Line>& lines,
          unsigned max_depth, std::size_t& budget) {
    // Each walk starts with fresh visits, even when the caller shares `reads` between several
    // walks.
    Visits visits(k_window_visits);
    walk_in(reads, visits, element, depth, lines, max_depth, budget);
}

model::Node snapshot_subtree_inner(const Element& element, unsigned remaining_depth,
                                   std::size_t& budget, Frames frames) {
    // The extra asked of Reads must match `frames`, because snapshot_in requests a frame for each
    // node only in that mode.
    Reads reads(frames == Frames::with ? Reads::Extra::frames : Reads::Extra::none);
    return snapshot_subtree_inner(reads, element, remaining_depth, budget, frames);
}

model::Node snapshot_subtree_inner(Reads& reads, const Element& element, unsigned remaining_depth,
                                   std::size_t& budget, Frames frames) {
    Visits visits(k_window_visits);
    // Meets the precondition of snapshot_in. The answer is ignored, so the root always yields a
    // node.
    visits.enter(element);
    return snapshot_in(reads, visits, element, remaining_depth, budget, frames);
}

std::optional<std::string> first_nonempty_selected_text(const Element& element, unsigned depth) {
    Reads reads(Reads::Extra::selection);
    return first_nonempty_selected_text(reads, element, depth);
}

std::optional<std::string> first_nonempty_selected_text(Reads& reads, const Element& element,
                                                        unsigned depth) {
    return find_first<std::string>(
        reads, element, depth, k_selected_text_max_depth,
        [&](const Element& at) { return trimmed_text(reads, at, "AXSelectedText"); });
}

std::vector<std::string> all_nonempty_selected_texts(const Element& element, unsigned depth) {
    Reads reads(Reads::Extra::selection);
    return all_nonempty_selected_texts(reads, element, depth);
}

std::vector<std::string> all_nonempty_selected_texts(Reads& reads, const Element& element,
                                                     unsigned depth) {
    Visits visits(k_window_visits);
    return all_selected_in(reads, visits, element, depth);
}

// Tries the options in order: page actions of the scroll area, its settable numeric value, then a
// last row that can be scrolled into view. The wheel is never chosen here, so a caller wanting it
// must build that strategy itself.
ScrollStrategy discover_scroll_strategy(const Element& list) {
    std::optional<Element> area;
    Element current = list;
    // The search starts at the list itself and climbs through its parents; the nearest scroll area
    // is taken even if it later proves unusable.
    for (int examined = 1; examined <= k_scroll_area_search; ++examined) {
        if (string_attr(current, "AXRole") == "AXScrollArea") {
            area = current;
            break;
        }
        // Leaves before asking for a parent that would not be examined any more.
        if (examined == k_scroll_area_search) break;
        auto parent = copy_attr(current, "AXParent");
        if (!parent || !parent->get_if<Element>()) break;
        current = *parent->get_if<Element>();
    }
    if (area) {
        const auto actions = name_list(*area);
        // Both directions are required, since ax_scroll may be called with either one for the same
        // strategy.
        if (contains(actions, "AXScrollDownByPage") && contains(actions, "AXScrollUpByPage")) {
            return ScrollStrategy::page(*area);
        }
        auto settable = pax::is_attribute_settable(*area, "AXValue");
        // A readable number is needed as well as a settable one, because ax_scroll steps from the
        // current value.
        if (settable && *settable && f64_attr(*area)) return ScrollStrategy::value(*area);
    }
    if (auto last = edge_row(list, Edge::last);
        last && contains(name_list(*last), "AXScrollToVisible")) {
        return ScrollStrategy::row_to_visible();
    }
    return ScrollStrategy::unavailable();
}

// True means that the request was accepted or the event posted, not that the list moved: a value
// already at 1.0 is set to 1.0 again and still succeeds.
bool ax_scroll(const Element& list, Direction direction, const ScrollStrategy& strategy) {
    const bool down = direction == Direction::down;
    switch (strategy.kind) {
    case ScrollStrategy::Kind::Page:
        return ax::perform_action(strategy.area, down ? "AXScrollDownByPage" : "AXScrollUpByPage");
    case ScrollStrategy::Kind::Value: {
        // The position runs from 0 to 1 in steps of 0.1: 0.95 going down becomes 1.05 and is
        // clamped to 1.0. An unreadable position counts as the far end, so the step gives 0.1
        // going down or 0.9 going up.
        const double current = f64_attr(strategy.area).value_or(down ? 0.0 : 1.0);
        const double next = std::clamp(current + (down ? 0.1 : -0.1), 0.0, 1.0);
        return strategy.area &&
               pax::set_attribute(strategy.area, "AXValue", Value(next)) == pax::Error::success;
    }
    case ScrollStrategy::Kind::RowToVisible: {
        // The edge row is fetched anew on each call, so rows added since the last scroll are taken
        // into account.
        auto row = edge_row(list, down ? Edge::last : Edge::first);
        return row && ax::perform_action(*row, "AXScrollToVisible");
    }
    case ScrollStrategy::Kind::Wheel: {
        // The pointer really moves, and stays moved even if creating the source or the event then
        // fails. Negative line counts scroll down.
        platform::events::warp_pointer(strategy.at);
        auto source = platform::events::create_source();
        if (!source) return false;
        auto event = source->scroll_lines(down ? -8 : 8, strategy.at);
        if (!event) return false;
        platform::events::post(*event);
        return true;
    }
    case ScrollStrategy::Kind::Unavailable: break;
    }
    return false;
}

} // namespace morvik_lib::ax

namespace morvik_lib {

// Gives the middle of the focused window, but only for a running app that reports itself as
// frontmost; any step that fails ends in nullopt.
std::optional<ax::Point> frontmost_center(std::string_view process_name) {
    const auto [pid, application] =
        ax::open_app([process_name] { return ax::app_pid(process_name, ax::ExitStatus::checked); });
    if (!application) return std::nullopt;
    // The app's own answer decides: it must be a boolean true.
    auto frontmost = ax::copy_attr(*application, "AXFrontmost");
    if (!frontmost || frontmost->get_if<bool>() == nullptr || !*frontmost->get_if<bool>())
        return std::nullopt;
    // The window may be a null handle; its frame request then fails, so the frame check below
    // covers that case.
    auto window = ax::focused_window(*application);
    if (!window) return std::nullopt;
    auto frame = ax::element_frame(*window);
    if (!frame) return std::nullopt;
    // A window at (100, 50) sized 800 by 600 gives (500, 350).
    return ax::Point{frame->x + frame->width * 0.5, frame->y + frame->height * 0.5};
}

} // namespace morvik_lib
