// Accessibility requests against the world: reads, writes, settable queries and actions.
#include <algorithm>
#include <thread>

#include "world.hpp"

namespace platform::sim {
namespace {

// Writes to these two flags drive an app's gate. write_app stores them and decides from their
// combination when the gate leaves closed; an app whose spec has no gate refuses both writes as
// unsupported.
constexpr std::string_view k_manual = "AXManualAccessibility";
constexpr std::string_view k_enhanced = "AXEnhancedUserInterface";

// Accepts integers as well as doubles, so a caller may write a scroll position as 1 or 1.0. Any
// other kind is a failure, not zero.
std::expected<double, ax::Error> number_of(const ax::Value& v) {
    if (const auto* d = v.get_if<double>()) return *d;
    if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
    return std::unexpected(ax::Error::failure);
}

// The linear search keeps the order of first insertion, so a name that the scene already supplied
// holds its place and is not listed twice.
void add_unique(std::vector<std::string>& names, std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
}

} // namespace

// The epoch goes into each handle so that resolve can refuse a node handle made under a different
// epoch, even where its key matches a node of this world. Key 0 stands for the application
// element.
ax::Element World::handle(std::int32_t pid, std::uint64_t key) const {
    return ax::Element::make(ax::Element::Id{m_epoch, pid, key});
}

// Gives the journal a name for a handle without failing on bad ones. The node == 0 test comes
// before the epoch test, so an application handle is called "app" whatever its epoch, while a node
// handle is "stale" for a foreign epoch and "gone" when its key is no longer in the tree.
std::string World::name_of(const ax::Element& element) const {
    const ax::Element::Id* id = element.id();
    if (!id) return "null";
    if (id->node == 0) return "app";
    if (id->epoch != m_epoch) return "stale";
    const Node* n = node(id->node);
    return n ? n->name : "gone";
}

Json World::value_json(const ax::Value& value) const {
    // Geometry, elements, arrays and opaque values are wrapped in a one-key object naming their
    // kind, so a point and a size with the same numbers stay distinct in the journal. The final
    // branch hands plain scalars to Json unchanged.
    return std::visit(
        [&](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else if constexpr (std::is_same_v<T, ax::Element>)
                return Json{{"element", name_of(v)}};
            else if constexpr (std::is_same_v<T, ax::Value::Array>) {
                Json items = Json::array();
                for (const ax::Value& item : v)
                    items.push_back(value_json(item));
                return Json{{"array", std::move(items)}};
            } else if constexpr (std::is_same_v<T, ax::Point>)
                return Json{{"point", {v.x, v.y}}};
            else if constexpr (std::is_same_v<T, ax::Size>)
                return Json{{"size", {v.width, v.height}}};
            else if constexpr (std::is_same_v<T, ax::Rect>)
                return Json{{"rect", {v.x, v.y, v.width, v.height}}};
            else if constexpr (std::is_same_v<T, ax::Range>)
                return Json{{"range", {v.location, v.length}}};
            else if constexpr (std::is_same_v<T, ax::Opaque>)
                return Json{{"opaque", v.type}};
            else
                return v;
        },
        value.data());
}

std::expected<ax::Value, ax::Error> World::to_value(const Typed& typed, const App& app) const {
    switch (typed.kind) {
    case Typed::Kind::value: return typed.value;
    case Typed::Kind::element: {
        const auto it = app.names.find(typed.ref);
        // A reference to a name the app does not hold still yields a handle, with a key that
        // matches no node. The read itself succeeds, and the failure appears when the caller uses
        // the element: resolve then answers invalid_element.
        return ax::Value(handle(app.spec.pid, it == app.names.end() ? k_dangling : it->second));
    }
    case Typed::Kind::array: {
        ax::Value::Array items;
        // An item that cannot be converted becomes an empty value instead of failing the whole
        // array, so the length and the positions of the other items are kept.
        for (const Typed& item : typed.items)
            items.push_back(to_value(item, app).value_or(ax::Value()));
        return ax::Value(std::move(items));
    }
    case Typed::Kind::absent: return std::unexpected(ax::Error::attribute_unsupported);
    case Typed::Kind::error: return std::unexpected(typed.error);
    }
    // Reached only if the kind matches none of the cases above.
    return std::unexpected(ax::Error::failure);
}

// Trust first (every request fails without it), then the app, then the element's liveness.
std::expected<World::Target, ax::Error> World::resolve(const ax::Element& element) {
    const ax::Element::Id* id = element.id();
    // A null element names no process, so it is refused before anything is counted or charged.
    if (!id) return std::unexpected(ax::Error::invalid_element);
    // Counting and charging come before the remaining checks, so a request that fails for lack of
    // trust, a stale epoch or an unresponsive app still costs a round trip.
    ++m_requests[id->pid];
    ++m_round_trips;
    // This must stay ahead of the app and node lookups. On a virtual clock it can advance time and
    // apply effects that change the tree, so pointers fetched earlier could be out of date.
    spend_round_trip();
    if (!m_trusted) return std::unexpected(ax::Error::api_disabled);
    if (id->epoch != m_epoch) return std::unexpected(ax::Error::invalid_element);
    App* app = app_of(id->pid);
    // Process trouble is reported as cannot_complete, distinct from the invalid_element given for
    // a dead node, so a caller can tell an app that does not answer from an element that has
    // vanished.
    if (!app || !process_exists(id->pid) || app->spec.unresponsive)
        return std::unexpected(ax::Error::cannot_complete);
    if (id->node == 0) return Target{app, nullptr};
    Node* n = node(id->node);
    // The pid is compared as well, so a handle pairing one app's pid with another app's node key
    // is refused.
    if (!n || n->pid != id->pid || !live(*n)) return std::unexpected(ax::Error::invalid_element);
    return Target{app, n};
}

void World::spend_round_trip() {
    const std::int64_t micros = m_scene.round_trip_micros;
    if (micros <= 0) return;
    if (!m_scene.virtual_clock) {
        // The app serves one request at a time: the caller waits the (scaled) cost.
        std::this_thread::sleep_for(
            std::chrono::duration<double, std::micro>(static_cast<double>(micros) * m_scene.scale));
        return;
    }
    // The clock counts whole milliseconds, so the remainder is carried to the next request. At 400
    // microseconds each, the first two requests advance by 0 and leave 400 and then 800; the third
    // reaches 1200, advances by 1 ms and carries 200.
    m_cost_carry_micros += micros;
    const std::int64_t whole_ms = m_cost_carry_micros / 1000;
    m_cost_carry_micros %= 1000;
    advance(whole_ms);
}

void World::journal_request(std::string_view ev, const ax::Element& element, std::string_view attr,
                            ax::Error error, Json extra) {
    Json line = {{"pid", element.id() ? Json(element.id()->pid) : Json()},
                 {"el", name_of(element)},
                 {"attr", attr}};
    // The default extra is null, not an object, so calls without extra fields skip the merge.
    if (extra.is_object()) {
        for (auto& item : extra.items())
            line[item.key()] = std::move(item.value());
    }
    // Written after the merge, so the outcome fields always reflect the error argument even if
    // extra holds the same keys.
    line["ok"] = error == ax::Error::success;
    line["err"] = error == ax::Error::success ? Json() : Json(ax::error_name(error));
    m_journal.add(now(), ev, std::move(line));
}

// Does not go through resolve, so asking about trust neither counts as a round trip nor spends
// time.
bool World::trusted_query() {
    if (m_scene.journal_all) m_journal.add(now(), "trustQuery", Json{{"value", m_trusted}});
    return m_trusted;
}

std::expected<ax::Element, ax::Error> World::create_app(std::int32_t pid) {
    // A pid with no app still gets a handle, because only create_fails makes creation fail. The
    // missing app shows up at the first request on the handle, as cannot_complete.
    const App* app = app_of(pid);
    const bool ok = !(app && app->spec.create_fails);
    m_journal.add(now(), "createApp", Json{{"pid", pid}, {"ok", ok}});
    if (!ok) return std::unexpected(ax::Error::failure);
    return handle(pid, 0);
}

std::expected<ax::Value, ax::Error> World::copy(const ax::Element& element, std::string_view attr) {
    auto target = resolve(element);
    // The success placeholder exists only to give out an initial value; whenever the target
    // resolved, the read below replaces it.
    std::expected<ax::Value, ax::Error> out =
        std::unexpected(target ? ax::Error::success : target.error());
    if (target)
        out = target->node ? read_node(*target->app, *target->node, attr)
                           : read_app(*target->app, attr);
    if (m_scene.journal_all)
        journal_request("read", element, attr, out ? ax::Error::success : out.error());
    return out;
}

std::expected<std::vector<std::expected<ax::Value, ax::Error>>, ax::Error>
World::copy_many(const ax::Element& element, std::span<const std::string_view> attrs) {
    // Refused before resolve, so an unsupported batch costs no round trip and leaves no journal
    // line.
    if (!m_scene.batched_reads) return std::unexpected(ax::Error::not_implemented);
    // One resolve serves the whole batch: ten attributes cost one round trip, where ten calls to
    // copy cost ten. A failure here fails the batch as a whole, while a failure of a single
    // attribute is kept in its own slot below.
    auto target = resolve(element);
    if (!target) {
        if (m_scene.journal_all) {
            // Journals one line per requested attribute, as the successful path does, so the
            // journal shows what was asked for even when the element could not be resolved.
            for (std::string_view attr : attrs)
                journal_request("read", element, attr, target.error());
        }
        return std::unexpected(target.error());
    }
    std::vector<std::expected<ax::Value, ax::Error>> out;
    out.reserve(attrs.size());
    for (std::string_view attr : attrs) {
        out.push_back(target->node ? read_node(*target->app, *target->node, attr)
                                   : read_app(*target->app, attr));
        if (m_scene.journal_all)
            journal_request("read", element, attr,
                            out.back() ? ax::Error::success : out.back().error());
    }
    return out;
}

std::expected<ax::Value, ax::Error> World::read_app(App& app, std::string_view attr) {
    // Attributes held in the app's map win over the computed ones below, so an entry of kind
    // absent or error can make a built-in attribute such as AXTitle fail.
    if (const auto it = app.attrs.find(std::string(attr)); it != app.attrs.end())
        return to_value(it->second, app);
    const auto windows = [&] {
        ax::Value::Array out;
        for (std::uint64_t w : app.windows) {
            if (!node(w)->hidden) out.push_back(handle(app.spec.pid, w));
        }
        return ax::Value(std::move(out));
    };
    if (attr == "AXRole") return ax::Value("AXApplication");
    if (attr == "AXTitle") {
        for (const Process& p : m_processes) {
            if (p.pid == app.spec.pid) return ax::Value(p.name);
        }
        return std::unexpected(ax::Error::attribute_unsupported);
    }
    if (attr == "AXWindows" || attr == "AXChildren") return windows();
    // The spec picks one of three behaviours: the attribute is unsupported, it answers a fixed
    // value from the scene, or it follows the window that focused_window finds. In the last case,
    // having no such window is no_value, not unsupported.
    if (attr == "AXFocusedWindow") {
        if (app.spec.focused_window == AppSpec::FocusedWindow::missing)
            return std::unexpected(ax::Error::attribute_unsupported);
        if (app.spec.focused_window == AppSpec::FocusedWindow::value)
            return to_value(app.spec.focused_window_value, app);
        const auto w = focused_window(app);
        if (!w) return std::unexpected(ax::Error::no_value);
        return ax::Value(handle(app.spec.pid, *w));
    }
    // With no frontmost process the optional is empty and compares unequal to the pid, so the
    // answer is false.
    if (attr == "AXFrontmost") return ax::Value(m_frontmost == app.spec.pid);
    if (attr == "AXFocusedUIElement") {
        if (!app.focused || !live(*node(*app.focused))) return std::unexpected(ax::Error::no_value);
        return ax::Value(handle(app.spec.pid, *app.focused));
    }
    if (app.spec.gate && attr == k_manual) return ax::Value(app.manual);
    if (app.spec.gate && attr == k_enhanced) return ax::Value(app.enhanced);
    return std::unexpected(ax::Error::attribute_unsupported);
}

std::expected<ax::Value, ax::Error> World::read_node(App& app, Node& n, std::string_view attr) {
    // Checked before the node's own attributes so that the live scroll position wins over an
    // AXValue written in the scene. Without a list to scroll, the read falls through to that
    // stored value.
    if (n.spec->scroll && n.spec->scroll->value && attr == "AXValue") {
        if (const Node* list = scroll_list(app, n)) {
            const double max = max_offset(*list);
            // The position is a fraction of the scrollable distance: offset 150 with a maximum of
            // 600 reads 0.25. Content that cannot scroll has a maximum of 0 and reads 0.0, which
            // avoids dividing by zero.
            return ax::Value(max == 0 ? 0.0 : list->offset / max);
        }
    }
    if (const auto it = n.attrs.find(std::string(attr)); it != n.attrs.end())
        return to_value(it->second, app);
    if (attr == "AXChildren") {
        ax::Value::Array out;
        for (std::uint64_t child : live_children(n))
            out.push_back(handle(n.pid, child));
        return ax::Value(std::move(out));
    }
    // A window has parent 0, which is also the key of the application element, so this needs no
    // special case.
    if (attr == "AXParent") return ax::Value(handle(n.pid, n.parent));
    if (attr == "AXPosition" || attr == "AXSize") {
        const auto frame = frame_of(n);
        if (!frame) return std::unexpected(ax::Error::attribute_unsupported);
        if (attr == "AXPosition") return ax::Value(ax::Point{frame->x, frame->y});
        return ax::Value(ax::Size{frame->width, frame->height});
    }
    if (attr == "AXActionNames") {
        ax::Value::Array out;
        for (std::string& name : actions_of(app, n))
            out.push_back(ax::Value(std::move(name)));
        return ax::Value(std::move(out));
    }
    if (attr == "AXFocused" && n.spec->focusable) return ax::Value(app.focused == n.key);
    if (attr == "AXFocusedUIElement" && n.parent == 0 && app.spec.windows_answer_focus) {
        const Node* focused = app.focused ? node(*app.focused) : nullptr;
        if (!focused || !live(*focused)) return std::unexpected(ax::Error::no_value);
        // Climbs from the focused node towards its window. Only the window on that path answers; a
        // sibling window of the same app gets no_value even though the app has a focused element.
        for (const Node* cur = focused; cur; cur = cur->parent ? node(cur->parent) : nullptr) {
            if (cur->key == n.key) return ax::Value(handle(n.pid, focused->key));
        }
        return std::unexpected(ax::Error::no_value);
    }
    return std::unexpected(ax::Error::attribute_unsupported);
}

// Both the AXActionNames read and the check in perform use this list, so an action shown to the
// caller is also one that perform recognises.
std::vector<std::string> World::actions_of(const App& app, const Node& n) const {
    std::vector<std::string> out = n.spec->actions;
    if (n.spec->scroll && n.spec->scroll->page) {
        add_unique(out, "AXScrollUpByPage");
        add_unique(out, "AXScrollDownByPage");
    }
    if (n.parent != 0) {
        const Node& parent = *node(n.parent);
        // Scroll-to-visible belongs to the rows of a virtual list, not to the list: the parent
        // must be virtual and its scroll area must have the option switched on.
        const Node* area = parent.spec->virt ? area_of_list(app, parent) : nullptr;
        if (area && area->spec->scroll->row_scroll_to_visible) add_unique(out, "AXScrollToVisible");
    }
    return out;
}

std::expected<std::vector<std::string>, ax::Error>
World::attribute_names(const ax::Element& element) {
    auto target = resolve(element);
    if (!target) return std::unexpected(target.error());
    std::vector<std::string> out;
    const auto add_raw = [&](const std::map<std::string, Typed>& attrs) {
        for (const auto& [name, value] : attrs) {
            // An entry of kind absent is not added, while one of kind error is: that attribute
            // exists but fails when read.
            if (value.kind != Typed::Kind::absent) add_unique(out, name);
        }
    };
    if (!target->node) {
        const App& app = *target->app;
        for (const char* name : {"AXRole", "AXTitle", "AXWindows", "AXChildren", "AXFocusedWindow",
                                 "AXFrontmost", "AXFocusedUIElement"})
            add_unique(out, name);
        if (app.spec.gate) {
            add_unique(out, std::string(k_manual));
            add_unique(out, std::string(k_enhanced));
        }
        add_raw(app.attrs);
        return out;
    }
    const Node& n = *target->node;
    add_raw(n.attrs);
    for (const char* name : {"AXChildren", "AXParent", "AXActionNames"})
        add_unique(out, name);
    // Position and size are listed only when a frame can be worked out, the same condition
    // read_node applies before answering them.
    if (frame_of(n)) {
        add_unique(out, "AXPosition");
        add_unique(out, "AXSize");
    }
    if (n.spec->focusable) add_unique(out, "AXFocused");
    if (n.parent == 0) add_unique(out, "AXFocusedUIElement");
    if (n.spec->scroll && n.spec->scroll->value) add_unique(out, "AXValue");
    return out;
}

ax::Error World::set(const ax::Element& element, std::string_view attr, const ax::Value& value) {
    auto target = resolve(element);
    ax::Error error = target ? ax::Error::success : target.error();
    if (target)
        error = target->node ? write_node(*target->app, *target->node, attr, value)
                             : write_app(*target->app, attr, value);
    // Writes are journalled whatever journal_all says, and failed ones too. The line is added
    // before triggers fire, so it precedes anything they journal.
    journal_request("set", element, attr, error, Json{{"value", value_json(value)}});
    m_dirty = true;
    // A failed write stops here, so it sets off no triggers or reactions.
    if (error != ax::Error::success) return error;
    const std::int32_t pid = target->app->spec.pid;
    const std::string name = target->node ? target->node->name : "app";
    fire(Cond::Kind::set, [&](const Cond& c) {
        // A condition without an element matches a write to any element of that app, and one
        // without a value matches any value. An expected element is compared by its name, since
        // scene conditions know names and not handles.
        if (c.pid != pid || (c.el && *c.el != name) || c.name != attr) return false;
        if (!c.value) return true;
        if (c.value->kind == Typed::Kind::element)
            return value.kind() == ax::Kind::element &&
                   name_of(*value.get_if<ax::Element>()) == c.value->ref;
        return c.value->kind == Typed::Kind::value && c.value->value == value;
    });
    if (target->node) react(*target->node, "set:" + std::string(attr));
    // Applies what is due by now before returning, so the caller's next request already sees it.
    tick();
    return error;
}

ax::Error World::write_app(App& app, std::string_view attr, const ax::Value& value) {
    const bool* flag = value.get_if<bool>();
    if (attr == "AXFrontmost") {
        if (!flag) return ax::Error::failure;
        // Writing false succeeds but changes nothing; an app gives up the front only when
        // something else takes it.
        if (*flag) set_frontmost(app.spec.pid);
        return ax::Error::success;
    }
    if (attr == k_manual || attr == k_enhanced) {
        if (!app.spec.gate) return ax::Error::attribute_unsupported;
        if (!flag) return ax::Error::failure;
        (attr == k_manual ? app.manual : app.enhanced) = *flag;
        const GateSpec& gate = *app.spec.gate;
        // Clearing the enhanced flag closes the gate at once, even while a reveal is pending or
        // the manual flag is still set. The early return keeps the test below from reopening it in
        // the same write. Without hide_when_cleared, clearing a flag leaves the gate as it was.
        if (attr == k_enhanced && !*flag && gate.hide_when_cleared) {
            app.gate = App::Gate::closed;
            return ax::Error::success;
        }
        const bool qualifies = gate.on == GateSpec::On::any      ? app.manual || app.enhanced
                               : gate.on == GateSpec::On::both   ? app.manual && app.enhanced
                               : gate.on == GateSpec::On::manual ? app.manual
                                                                 : app.enhanced;
        // Only the first qualifying write starts the reveal; later ones do not restart it.
        if (qualifies && app.gate == App::Gate::closed) {
            app.gate = gate.reveal_after_ms == 0 ? App::Gate::open : App::Gate::pending;
            // With reveal_after_ms of 300, a write at 1000 leaves the gate pending with open_at
            // 1300; with 0 it opens immediately.
            app.open_at = now() + gate.reveal_after_ms;
        }
        return ax::Error::success;
    }
    if (attr == "AXFocusedUIElement") {
        const ax::Element* target = value.get_if<ax::Element>();
        const ax::Element::Id* id = target ? target->id() : nullptr;
        // Focus can only move to a live node of this same app and epoch; the application element
        // itself is refused.
        if (!id || id->epoch != m_epoch || id->pid != app.spec.pid || id->node == 0)
            return ax::Error::failure;
        const Node* n = node(id->node);
        if (!n || !live(*n)) return ax::Error::failure;
        set_focus(app, n->key);
        return ax::Error::success;
    }
    return ax::Error::attribute_unsupported;
}

ax::Error World::write_node(App& app, Node& n, std::string_view attr, const ax::Value& value) {
    if (attr == "AXFocused") {
        if (!n.spec->focusable) return ax::Error::attribute_unsupported;
        const bool* flag = value.get_if<bool>();
        if (!flag) return ax::Error::failure;
        if (*flag)
            set_focus(app, n.key);
        else if (app.focused == n.key)
            set_focus(app, std::nullopt);
        return ax::Error::success;
    }
    if (attr != "AXValue") return ax::Error::attribute_unsupported;
    // A field's policy decides what the caller is told and what is stored, and the two may differ:
    // ignore reports success and keeps the old text, while store reports success but saves the
    // spec's text instead of the caller's.
    if (const auto& field = n.spec->field) {
        if (!value.get_if<std::string>()) return ax::Error::failure;
        switch (field->on_set) {
        case FieldSpec::OnSet::accept: set_field(n, value, "set"); return ax::Error::success;
        case FieldSpec::OnSet::reject: return ax::Error::failure;
        case FieldSpec::OnSet::ignore: return ax::Error::success;
        case FieldSpec::OnSet::store:
            set_field(n, ax::Value(field->store), "set");
            return ax::Error::success;
        }
    }
    if (n.spec->scroll && n.spec->scroll->value) {
        const auto v = number_of(value);
        Node* list = scroll_list(app, n);
        if (!v || !list) return ax::Error::failure;
        // The inverse of the AXValue read: 0.25 with a maximum of 600 sets offset 150, and 1.7 is
        // clamped to 1.0 and scrolls to the end.
        set_offset(*list, std::clamp(*v, 0.0, 1.0) * max_offset(*list));
        return ax::Error::success;
    }
    return ax::Error::attribute_unsupported;
}

std::expected<bool, ax::Error> World::settable(const ax::Element& element, std::string_view attr) {
    auto target = resolve(element);
    std::expected<bool, ax::Error> out =
        std::unexpected(target ? ax::Error::success : target.error());
    if (target && !target->node) {
        const App& app = *target->app;
        out = attr == "AXFrontmost" || attr == "AXFocusedUIElement" ||
              (app.spec.gate && (attr == k_manual || attr == k_enhanced));
    } else if (target) {
        const ElementSpec& spec = *target->node->spec;
        if (attr == "AXValue")
            out = spec.field ? spec.field->settable : spec.scroll && spec.scroll->value;
        else
            out = attr == "AXFocused" && spec.focusable;
    }
    if (m_scene.journal_all)
        journal_request("settableQuery", element, attr, out ? ax::Error::success : out.error(),
                        Json{{"value", out ? Json(*out) : Json()}});
    return out;
}

ax::Error World::perform(const ax::Element& element, std::string_view action) {
    auto target = resolve(element);
    ax::Error error = target ? ax::Error::success : target.error();
    Node* n = target ? target->node : nullptr;
    // The application element has no actions here, so any action on it fails.
    if (target && !n) error = ax::Error::failure;
    if (n) {
        // An action that is not offered gives failure; one that is offered but listed in
        // fail_actions gives cannot_complete. Neither scrolls or fires triggers, though both are
        // journalled.
        const std::vector<std::string> names = actions_of(*target->app, *n);
        const auto& fails = n->spec->fail_actions;
        if (std::find(names.begin(), names.end(), action) == names.end())
            error = ax::Error::failure;
        else if (std::find(fails.begin(), fails.end(), action) != fails.end())
            error = ax::Error::cannot_complete;
    }
    m_journal.add(now(), "action",
                  Json{{"pid", element.id() ? Json(element.id()->pid) : Json()},
                       {"el", name_of(element)},
                       {"name", action},
                       {"ok", error == ax::Error::success}});
    m_dirty = true;
    if (error != ax::Error::success) return error;
    const App& app = *target->app;
    if (n->spec->scroll && n->spec->scroll->page &&
        (action == "AXScrollUpByPage" || action == "AXScrollDownByPage")) {
        if (Node* list = scroll_list(app, *n)) {
            // A page is a fraction of the list's visible height: a height of 400 and a fraction of
            // 0.9 move the offset by 360.
            const double step = list->spec->frame->height * n->spec->scroll->page_fraction;
            set_offset(*list, list->offset + (action == "AXScrollUpByPage" ? -step : step));
        }
    }
    if (action == "AXScrollToVisible" && n->parent != 0) {
        Node& list = *node(n->parent);
        const Node* area = list.spec->virt ? area_of_list(app, list) : nullptr;
        if (area && area->spec->scroll->row_scroll_to_visible) {
            const double top = list.tops[n->index];
            // Reading index + 1 is valid for the last row too, because tops holds one more entry
            // than there are rows.
            const double bottom = list.tops[n->index + 1];
            const double viewport = list.spec->frame->height;
            // Scrolls the least distance that brings the row in. With a viewport of 30, a row from
            // 40 to 60 moves offset 0 to 30 and offset 50 to 40; a row already fully in view moves
            // nothing.
            if (top < list.offset)
                set_offset(list, top);
            else if (bottom > list.offset + viewport)
                set_offset(list, bottom - viewport);
        }
    }
    const std::string name = n->name;
    // Fired after the scrolling above, so conditions are matched with the new offset in place.
    // Here a condition must name its element: an empty one equals no name, whereas set treats it
    // as a wildcard.
    fire(Cond::Kind::action, [&](const Cond& c) { return c.el == name && c.name == action; });
    react(*n, action);
    tick();
    return ax::Error::success;
}

} // namespace platform::sim
