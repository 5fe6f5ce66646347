// Synthesized input, the pointer, idle time and the desktop programs (pgrep, open, pbcopy,
// pbpaste) answered by the world.
#include <algorithm>
#include <cmath>

#include "world.hpp"

namespace platform::sim {
namespace {

const char* const k_not_found = "No such file or directory (os error 2)";

// The right and bottom edges are excluded: x 0 with width 10 holds 0 but not 10. Two frames that
// share an edge therefore never both hold a point on it, and an empty frame holds none.
bool contains(const ax::Rect& r, ax::Point p) {
    return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
}

// Lets a program match by name whatever its directory: "/usr/bin/pgrep" and "pgrep" both give
// "pgrep".
std::string basename_of(const std::string& program) {
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

process::RunError start_error(std::string text) {
    return process::RunError{process::Stage::start, std::move(text)};
}

// A scene's write error is the text the clipboard reports verbatim; split it back into the
// stage and system text the clipboard module formats, so both paths give the same words.
process::RunError write_error_of(const std::string& text) {
    // For example, "pbcopy failed: X" becomes the start stage with text "X". Text with no known
    // form is passed whole under the wait stage.
    const auto after = [&](std::string_view prefix) { return text.substr(prefix.size()); };
    if (text.starts_with("pbcopy failed: "))
        return {process::Stage::start, after("pbcopy failed: ")};
    if (text == "pbcopy stdin unavailable") return {process::Stage::stdin_unavailable, ""};
    if (text.starts_with("pbcopy write failed: "))
        return {process::Stage::write, after("pbcopy write failed: ")};
    return {process::Stage::wait, text};
}

} // namespace

std::expected<void, std::string> World::event_source() const {
    if (m_scene.source_fails) return std::unexpected("the event source could not be created");
    return {};
}

// Each fail flag covers one event type; an event that does not fail comes back unchanged, and
// nothing is posted or journaled here.
std::expected<events::Event, std::string> World::make_event(events::Event event) const {
    const bool fails = (event.type == events::Type::key && m_scene.fail_key) ||
                       (event.type == events::Type::mouse && m_scene.fail_mouse) ||
                       (event.type == events::Type::scroll && m_scene.fail_scroll);
    if (fails) return std::unexpected("the event could not be created");
    return event;
}

// Journals the event before acting on it, so input sent while the process is not trusted still
// leaves a record marked dropped but has no other effect than setting m_dirty. The handlers below
// mostly queue effects through fire and react, and the tick at the end follows them.
void World::post(const events::Event& e) {
    const bool dropped = !m_trusted;
    const ax::Point at = e.location;
    const Json to = m_frontmost ? Json(*m_frontmost) : Json();
    m_dirty = true;
    switch (e.type) {
    case events::Type::key: {
        m_journal.add(now(), "key",
                      Json{{"code", e.key_code},
                           {"down", e.key_down},
                           {"flags", e.flags},
                           {"to", to},
                           {"dropped", dropped}});
        if (dropped) return;
        // An unset flags or down matches anything, so a condition with only a code matches both
        // the press and the release. When flags are set, they must be equal in full, with no
        // masking.
        fire(Cond::Kind::key, [&](const Cond& c) {
            return c.code == e.key_code && (!c.flags || *c.flags == e.flags) &&
                   (!c.down || *c.down == e.key_down);
        });
        constexpr std::uint64_t modifiers = events::k_flag_shift | events::k_flag_control |
                                            events::k_flag_option | events::k_flag_command;
        // Masking with the four modifiers ignores other flag bits, yet Command with Shift does not
        // count as a paste. Only the press pastes, and the key triggers have been queued before
        // it.
        if (e.key_down && e.key_code == events::k_key_v &&
            (e.flags & modifiers) == events::k_flag_command)
            paste(m_frontmost);
        break;
    }
    case events::Type::mouse: {
        const bool down = e.mouse == events::Mouse::left_down;
        // Found once, before focus or reactions change anything, so the journal, the reaction and
        // the triggers all speak of the same element.
        const auto hit = hit_test(at);
        m_journal.add(now(), "mouse",
                      Json{{"kind", down ? "down" : "up"},
                           {"button", "left"},
                           {"x", at.x},
                           {"y", at.y},
                           {"clickState", e.click_state},
                           {"hit", hit ? Json(node(*hit)->name) : Json()},
                           {"to", to},
                           {"dropped", dropped}});
        // A release is only journaled; focus, reactions and click triggers all belong to the
        // press.
        if (dropped || !down) return;
        if (hit) {
            const Node& target = *node(*hit);
            // A click focuses the nearest focusable element and runs the nearest reaction.
            for (const Node* cur = &target; cur; cur = cur->parent ? node(cur->parent) : nullptr) {
                // Focus and reaction are searched for separately, so a click on a label may focus
                // an outer element and run the reaction of one in between.
                if (cur->spec->focusable) {
                    set_focus(*app_of(cur->pid), cur->key);
                    break;
                }
            }
            // A click state of 2 gives an empty name and runs no reaction. Presses with states 1,
            // 2 and 3 thus give "click", nothing, then "tripleClick", while click triggers are
            // tested for all three.
            const std::string reaction = e.click_state == 3   ? "tripleClick"
                                         : e.click_state == 1 ? "click"
                                                              : "";
            for (const Node* cur = &target; cur && !reaction.empty();
                 cur = cur->parent ? node(cur->parent) : nullptr) {
                const auto& on = cur->spec->on;
                // The first element that has the reaction ends the walk, so an outer element with
                // the same reaction does not run its own as well.
                if (std::any_of(on.begin(), on.end(),
                                [&](const auto& r) { return r.first == reaction; })) {
                    react(*cur, reaction);
                    break;
                }
            }
        }
        fire(Cond::Kind::click, [&](const Cond& c) {
            if (c.click_state && *c.click_state != e.click_state) return false;
            // A condition naming an element also matches clicks on its descendants, and never
            // matches when nothing was hit.
            if (c.el) return hit && is_within(*node(*hit), *c.el);
            // Without an element the condition must carry at_point. The tolerance is a square with
            // its edges included: with tol 5 around (100, 100), a click at (105, 98) matches and
            // one at (106, 100) does not.
            return std::abs(at.x - c.at_point->x) <= c.tol &&
                   std::abs(at.y - c.at_point->y) <= c.tol;
        });
        break;
    }
    case events::Type::scroll: {
        const auto area = scroll_hit(at);
        m_journal.add(now(), "scroll",
                      Json{{"units", "line"},
                           {"delta", e.scroll_delta},
                           {"x", at.x},
                           {"y", at.y},
                           {"hit", area ? Json(node(*area)->name) : Json()},
                           {"dropped", dropped}});
        // With no area under the point the event stops here, before the tick.
        if (dropped || !area) return;
        const Node& a = *node(*area);
        // A negative delta scrolls towards the end: offset 100, delta -3 and 20 pixels a line give
        // 100 + 60 = 160.
        if (Node* list = scroll_list(*app_of(a.pid), a))
            set_offset(*list, list->offset - e.scroll_delta * a.spec->scroll->wheel_line_px);
        break;
    }
    }
    // Reached only by events that were acted on; dropped input, mouse releases and scrolls that
    // hit no area have returned already.
    tick();
}

// Does nothing unless the target app has a focused element that is a live field, so no trigger
// fires either.
void World::paste(std::optional<std::int32_t> to) {
    App* app = to ? app_of(*to) : nullptr;
    Node* n = app && app->focused ? node(*app->focused) : nullptr;
    if (!n || !n->spec->field || !live(*n)) return;
    const std::string name = n->name;
    switch (n->spec->field->paste) {
    // The text is left alone, but the paste triggers and the reaction below still run.
    case FieldSpec::Paste::ignore: break;
    case FieldSpec::Paste::replace: set_field(*n, ax::Value(m_clipboard), "paste"); break;
    case FieldSpec::Paste::append: {
        const auto it = n->attrs.find("AXValue");
        // A missing or non-string value counts as empty, so appending "cd" to "ab" gives "abcd"
        // and to a number gives just "cd".
        const std::string* old =
            it != n->attrs.end() ? it->second.value.get_if<std::string>() : nullptr;
        set_field(*n, ax::Value((old ? *old : std::string()) + m_clipboard), "paste");
        break;
    }
    }
    fire(Cond::Kind::paste, [&](const Cond& c) { return c.el == name; });
    // Queued after the triggers, yet it runs before those without a delay, because react uses
    // order 0.
    react(*n, "paste");
}

// The deepest shown element of the frontmost app's focused window whose frame holds the point;
// later siblings lie on top.
std::optional<std::uint64_t> World::hit_test(ax::Point at) const {
    const App* app = m_frontmost ? app_of(*m_frontmost) : nullptr;
    const auto window = app ? focused_window(*app) : std::nullopt;
    if (!window) return std::nullopt;
    return hit_in(*node(*window), at);
}

// Children are tried last to first and before the node's own frame, so the topmost sibling wins.
// As the parent's frame is not a condition for trying them, a child that sticks out of its parent
// can still be hit there.
std::optional<std::uint64_t> World::hit_in(const Node& n, ax::Point at) const {
    const std::vector<std::uint64_t> children = live_children(n);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (auto hit = hit_in(*node(*it), at)) return hit;
    }
    const auto frame = frame_of(n);
    if (frame && contains(*frame, at)) return n.key;
    return std::nullopt;
}

// A wheel event goes to the shown scroll area under the point, the frontmost app's first.
std::optional<std::uint64_t> World::scroll_hit(ax::Point at) const {
    // The frontmost app goes first and is skipped in the loop below, so it is not searched twice.
    std::vector<const App*> order;
    if (const App* front = m_frontmost ? app_of(*m_frontmost) : nullptr) order.push_back(front);
    for (const App& a : m_apps) {
        if (order.empty() || &a != order.front()) order.push_back(&a);
    }
    for (const App* app : order) {
        std::vector<std::uint64_t> areas;
        for (const auto& [list, area] : app->scroll_areas)
            areas.push_back(area);
        // Sorting by key makes the choice independent of how scroll_areas is ordered; where areas
        // of one app overlap, the lowest key wins.
        std::sort(areas.begin(), areas.end());
        for (std::uint64_t key : areas) {
            const Node& area = *node(key);
            if (!area.spec->scroll->wheel || !live(area)) continue;
            // An area's own frame takes precedence; without one, the frame of the element named by
            // target is used. An area with neither cannot be hit.
            auto frame = area.spec->frame;
            if (!frame) {
                const auto it = app->names.find(area.spec->scroll->target);
                if (it != app->names.end()) frame = frame_of(*node(it->second));
            }
            if (frame && contains(*frame, at)) return key;
        }
    }
    return std::nullopt;
}

// Only moves the stored pointer. Posted mouse and scroll events carry their own location and
// neither read nor change it.
void World::warp(ax::Point at) {
    m_pointer = at;
    m_journal.add(now(), "warp", Json{{"x", at.x}, {"y", at.y}});
    m_dirty = true;
}

std::expected<ax::Point, std::string> World::read_pointer() {
    const bool ok = !m_scene.pointer_read_fails;
    // Journaled before the failure check, so a failed read is also recorded, with the true
    // position and ok false.
    m_journal.add(now(), "pointerRead", Json{{"x", m_pointer.x}, {"y", m_pointer.y}, {"ok", ok}});
    if (!ok) return std::unexpected("the pointer event could not be created");
    return m_pointer;
}

double World::idle_seconds() {
    if (m_scene.journal_all) {
        // JSON has no numbers for NaN or infinity, so the journal gets words for them; the caller
        // still receives the raw value.
        const Json value = std::isnan(m_idle)   ? Json("NaN")
                           : std::isinf(m_idle) ? Json("inf")
                                                : Json(m_idle);
        m_journal.add(now(), "idleRead", Json{{"value", value}});
    }
    return m_idle;
}

process::Output World::pgrep(const std::string& name) {
    process::Output out;
    // An override replaces the process list entirely: its exit code and text are used even if a
    // matching process exists.
    if (const auto it = m_scene.pgrep_overrides.find(name); it != m_scene.pgrep_overrides.end()) {
        out.exit_code = it->second.exit_code;
        out.out = it->second.stdout_text;
    } else {
        for (const Process& p : m_processes) {
            if (p.name == name) out.out += std::to_string(p.pid) + "\n";
        }
        // Follows pgrep's convention of exit code 1 when nothing matches. Two matches with pids 12
        // and 40 give those numbers on separate lines and exit code 0.
        out.exit_code = out.out.empty() ? 1 : 0;
    }
    m_journal.add(
        now(), "pgrep",
        Json{{"name", name}, {"started", true}, {"exit", out.exit_code}, {"stdout", out.out}});
    return out;
}

// An empty optional means the world does not simulate this program. A simulated program always
// gives a value, holding either its output or a RunError, so callers must tell the two levels
// apart.
std::optional<std::expected<process::Output, process::RunError>>
World::answer(const std::vector<std::string>& argv, const process::Options& options) {
    if (argv.empty()) return std::nullopt;
    const std::string program = basename_of(argv[0]);
    using Result = std::expected<process::Output, process::RunError>;
    if (program == "pgrep") {
        // Any other form is refused as a start error, so that an unsupported option is not
        // silently ignored.
        if (argv.size() != 3 || argv[1] != "-x")
            return Result(std::unexpected(start_error("pgrep: only \"-x NAME\" is simulated")));
        if (!m_scene.pgrep_available) {
            m_journal.add(
                now(), "pgrep",
                Json{
                    {"name", argv[2]}, {"started", false}, {"exit", nullptr}, {"stdout", nullptr}});
            return Result(std::unexpected(start_error(k_not_found)));
        }
        return Result(pgrep(argv[2]));
    }
    if (program == "open") {
        if (argv.size() == 3 && argv[1] == "-a") {
            const auto it = m_scene.installed.find(argv[2]);
            process::Output out;
            // An unknown name is an ordinary run with exit code 1 and error text, not a RunError,
            // because open itself did start.
            if (it == m_scene.installed.end()) {
                out.exit_code = 1;
                out.err = "Unable to find application named '" + argv[2] + "'";
            } else {
                add_process(it->second, argv[2]);
                set_frontmost(it->second);
            }
            m_journal.add(now(), "launch", Json{{"name", argv[2]}, {"exit", out.exit_code}});
            m_dirty = true;
            return Result(out);
        }
        // An argument starting with "-" is taken as an option, not a URL, and falls through to the
        // error below.
        if (argv.size() == 2 && !argv[1].starts_with("-")) {
            const bool ok = m_scene.open_url_available;
            m_journal.add(now(), "openUrl", Json{{"url", argv[1]}, {"ok", ok}});
            m_dirty = true;
            if (!ok) return Result(std::unexpected(start_error(k_not_found)));
            return Result(process::Output{});
        }
        return Result(
            std::unexpected(start_error("open: only \"-a NAME\" and \"URL\" are simulated")));
    }
    if (program == "pbcopy") {
        // No stdin counts as empty text, so a successful pbcopy without input clears the
        // clipboard.
        const std::string text = options.stdin_text.value_or("");
        m_dirty = true;
        // A write error takes precedence over a nonzero exit status. Both return before
        // m_clipboard is assigned, so the old text survives a failed write.
        if (const auto& error = m_scene.clipboard_write_error) {
            m_journal.add(now(), "clipboardWrite",
                          Json{{"text", text}, {"ok", false}, {"err", *error}});
            return Result(std::unexpected(write_error_of(*error)));
        }
        if (const int status = m_scene.clipboard_write_exit; status != 0) {
            m_journal.add(now(), "clipboardWrite",
                          Json{{"text", text}, {"ok", false}, {"err", nullptr}, {"exit", status}});
            return Result(process::Output{status, "", ""});
        }
        m_clipboard = text;
        m_journal.add(now(), "clipboardWrite",
                      Json{{"text", text}, {"ok", true}, {"err", nullptr}});
        return Result(process::Output{});
    }
    if (program == "pbpaste") {
        if (m_scene.clipboard_read_unavailable) {
            m_journal.add(now(), "clipboardRead", Json{{"text", ""}, {"ok", false}});
            return Result(std::unexpected(start_error(k_not_found)));
        }
        m_journal.add(now(), "clipboardRead", Json{{"text", m_clipboard}, {"ok", true}});
        // Built before the triggers fire, so a trigger that changes the clipboard on this read can
        // only affect later reads.
        process::Output out{0, m_clipboard, ""};
        const std::int64_t count = ++m_clipboard_reads;
        // A count of 3 matches reads 3, 6 and 9; it must not be 0. Unavailable reads return
        // earlier and are not counted.
        fire(Cond::Kind::clipboard_read, [&](const Cond& c) { return count % c.count == 0; });
        tick();
        return Result(std::move(out));
    }
    return std::nullopt;
}

} // namespace platform::sim
