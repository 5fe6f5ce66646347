// The world's tree, clock, lists and recorded state.
#include "world.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unistd.h>

namespace platform::sim {
namespace {

// Gathers the ids of an element, its descendants and the children carried by the effects of its
// reactions, however deeply these nest. World::check() uses it to accept references to elements
// that have no node yet.
void collect_ids(const ElementSpec& spec, std::set<std::string>& out) {
    if (spec.id) out.insert(*spec.id);
    for (const auto& child : spec.children)
        collect_ids(*child, out);
    for (const auto& [name, effects] : spec.on) {
        for (const Effect& e : effects) {
            for (const auto& child : e.children)
                collect_ids(*child, out);
        }
    }
}

} // namespace

World::World(SceneSpec spec, Journal& journal, std::uint64_t epoch)
    : m_scene(std::move(spec)), m_journal(journal), m_epoch(epoch),
      m_start(std::chrono::steady_clock::now()) {
    // Running state starts as a copy of the scene's values, read from m_scene because spec has
    // been moved from. The self pid is settled before frontmost, which may refer to it.
    m_trusted = m_scene.trusted;
    m_self_pid = m_scene.self_pid.value_or(static_cast<std::int32_t>(::getpid()));
    m_processes = m_scene.processes;
    if (m_scene.frontmost.kind == Who::Kind::pid) m_frontmost = m_scene.frontmost.pid;
    if (m_scene.frontmost.kind == Who::Kind::self) m_frontmost = m_self_pid;
    m_clipboard = m_scene.clipboard;
    m_pointer = m_scene.pointer;
    m_idle = m_scene.idle_seconds;
    for (AppSpec& spec_app : m_scene.apps) {
        App& app = m_apps.emplace_back();
        app.spec = spec_app;
        app.attrs = spec_app.attrs;
        for (std::size_t i = 0; i < spec_app.windows.size(); ++i)
            app.windows.push_back(instantiate(spec_app.windows[i], app, 0, i, "", false));
        // Can be resolved only now that the windows have filled app.names. An unknown id leaves
        // app.focused empty, which check() turns into an error.
        if (spec_app.focused) {
            if (const auto it = app.names.find(*spec_app.focused); it != app.names.end())
                app.focused = it->second;
        }
    }
    // Makes sure app_of(m_self_pid) finds an app even if the scene describes none. It is appended
    // last, so m_apps[i] still matches m_scene.apps[i], which check() relies on.
    if (!app_of(m_self_pid)) {
        App& self = m_apps.emplace_back();
        self.spec.pid = m_self_pid;
        self.synthetic = true;
    }
    m_fired.assign(m_scene.triggers.size(), false);
    for (std::size_t i = 0; i < m_scene.triggers.size(); ++i) {
        const Trigger& t = m_scene.triggers[i];
        // Timed triggers depend on nothing but the clock, so they are queued here and marked as
        // fired at once. With at_ms 500 and after_ms 100 the effects are due at 600.
        if (t.when.kind == Cond::Kind::at) {
            m_fired[i] = true;
            schedule(t.when.at_ms + t.after_ms, i + 1, t.effects, std::nullopt);
        }
    }
}

std::expected<std::unique_ptr<World>, std::string> World::build(SceneSpec spec, Journal& journal,
                                                                std::uint64_t epoch) {
    // app_of() returns the first app with a given pid, so a second one with the same pid could
    // never be reached through it.
    std::set<std::int32_t> pids;
    for (std::size_t i = 0; i < spec.apps.size(); ++i) {
        if (!pids.insert(spec.apps[i].pid).second)
            return std::unexpected("scene.apps[" + std::to_string(i) +
                                   "].pid: another app has pid " +
                                   std::to_string(spec.apps[i].pid));
    }
    std::unique_ptr<World> world(new World(std::move(spec), journal, epoch));
    if (auto ok = world->check(); !ok) return std::unexpected(ok.error());
    return world;
}

// References are checked once the tree exists, so typos in ids are refused like unknown keys.
std::expected<void, std::string> World::check() const {
    // Ids found inside effects, both in triggers and in element reactions. No node carries them at
    // this point, yet a reference to one is accepted.
    std::set<std::string> templates;
    for (const Trigger& t : m_scene.triggers) {
        for (const Effect& e : t.effects) {
            for (const auto& child : e.children)
                collect_ids(*child, templates);
        }
    }
    for (const auto& [key, n] : m_nodes) {
        for (const auto& [name, effects] : n.spec->on) {
            for (const Effect& e : effects) {
                for (const auto& child : e.children)
                    collect_ids(*child, templates);
            }
        }
    }
    // With an app given, only that app's names count besides the templates; without one, any app
    // will do. This is stricter than find(), which goes on to the other apps.
    const auto known = [&](const std::string& name, const App* app) {
        if (templates.contains(name)) return true;
        if (app) return app->names.contains(name);
        return std::any_of(m_apps.begin(), m_apps.end(),
                           [&](const App& a) { return a.names.contains(name); });
    };
    // A std::function so that it can call itself for nested items. A value that is no element
    // reference and has no items passes, as all_of is true for an empty range.
    const std::function<bool(const Typed&, const App&)> refs_ok = [&](const Typed& t,
                                                                      const App& app) {
        if (t.kind == Typed::Kind::element) return known(t.ref, &app);
        return std::all_of(t.items.begin(), t.items.end(),
                           [&](const Typed& item) { return refs_ok(item, app); });
    };
    for (const auto& [key, n] : m_nodes) {
        for (const auto& [attr, value] : n.attrs) {
            if (!refs_ok(value, *app_of(n.pid)))
                return std::unexpected("scene: element \"" + n.name + "\" attribute " + attr +
                                       " names an element that does not exist");
        }
    }
    // Bounded by the scene's apps and not by m_apps, which leaves out the synthetic app for the
    // own pid.
    for (std::size_t i = 0; i < m_scene.apps.size(); ++i) {
        const App& app = m_apps[i];
        const std::string path = "scene.apps[" + std::to_string(i) + "]";
        for (const auto& [attr, value] : app.attrs) {
            if (!refs_ok(value, app))
                return std::unexpected(path + ".attrs." + attr +
                                       ": names an element that does not exist");
        }
        if (app.spec.focused && !app.focused)
            return std::unexpected(path + ".focused: no element \"" + *app.spec.focused + "\"");
        if (app.spec.focused_window == AppSpec::FocusedWindow::window) {
            const auto it = app.names.find(app.spec.focused_window_id);
            // Parent 0 marks a window, so the id of an element further down is refused here.
            if (it == app.names.end() || node(it->second)->parent != 0)
                return std::unexpected(path + ".focusedWindow: no window \"" +
                                       app.spec.focused_window_id + "\"");
        }
        for (const auto& [list, area] : app.scroll_areas) {
            const auto it = app.names.find(list);
            if (it == app.names.end() || !node(it->second)->spec->virt)
                return std::unexpected(path + ": scroll area \"" + node(area)->name +
                                       "\" targets \"" + list + "\", which is not a virtual list");
        }
    }
    for (std::size_t i = 0; i < m_scene.triggers.size(); ++i) {
        const Trigger& t = m_scene.triggers[i];
        const std::string path = "scene.triggers[" + std::to_string(i) + "]";
        const App* app = t.when.pid ? app_of(*t.when.pid) : nullptr;
        // Only a set condition that names an element is refused for an unknown pid. In other cases
        // app stays null and the element is looked for in every app.
        if (t.when.pid && !app && t.when.kind == Cond::Kind::set && t.when.el)
            return std::unexpected(path + ".when.set.pid: no app with pid " +
                                   std::to_string(*t.when.pid));
        // "app" is a reserved word here and in effects: it is not looked up as an element id.
        if (t.when.el && *t.when.el != "app" && !known(*t.when.el, app))
            return std::unexpected(path + ".when: no element \"" + *t.when.el + "\"");
        for (std::size_t k = 0; k < t.effects.size(); ++k) {
            const Effect& e = t.effects[k];
            const bool names_element = !e.el.empty() && e.el != "app";
            if (names_element && !known(e.el, e.pid ? app_of(*e.pid) : nullptr))
                return std::unexpected(path + ".do[" + std::to_string(k) + "]: no element \"" +
                                       e.el + "\"");
        }
    }
    return {};
}

// Builds the node for spec and, depth first, its whole subtree, and returns the new key. Parent 0
// makes a window; row is true for direct children of a virtual list.
std::uint64_t World::instantiate(const SpecPtr& spec, App& app, std::uint64_t parent,
                                 std::size_t index, const std::string& parent_name, bool row) {
    Node n;
    n.key = m_next_key++;
    n.pid = app.spec.pid;
    n.parent = parent;
    n.index = index;
    n.spec = spec;
    n.attrs = spec->attrs;
    n.hidden = spec->hidden;
    // An id wins over a generated name. Without ids, the first window is "w0", its second child
    // "w0/1", and the fourth row of a list named "list" is "list#3".
    if (spec->id) {
        n.name = *spec->id;
    } else if (row) {
        n.name = parent_name + "#" + std::to_string(index);
    } else if (parent == 0) {
        n.name = "w"; // appended, not "w" + …: GCC 12 at -O3 sees a false overlap (-Wrestrict)
        n.name += std::to_string(index);
    } else {
        n.name = parent_name + "/" + std::to_string(index);
    }
    for (std::size_t i = 0; i < spec->children.size(); ++i)
        n.children.push_back(
            instantiate(spec->children[i], app, n.key, i, n.name, spec->virt.has_value()));
    // A name used twice in an app ends up with the node registered last, and children register
    // before their parent. remove_subtree() therefore compares keys before it erases a name.
    app.names[n.name] = n.key;
    if (spec->scroll) app.scroll_areas[spec->scroll->target] = n.key;
    const std::uint64_t key = n.key;
    Node& placed = m_nodes.emplace(key, std::move(n)).first->second;
    // Must follow the children's instantiation, because layout_rows() looks each row up by key,
    // and max_offset() needs the resulting tops. A virtual list must have a frame, which is
    // dereferenced without a test.
    if (spec->virt) {
        layout_rows(placed);
        const VirtualSpec& v = *spec->virt;
        const double start = v.start == VirtualSpec::Start::top      ? 0
                             : v.start == VirtualSpec::Start::bottom ? max_offset(placed)
                                                                     : v.start_px;
        // With ten rows of 20 in a frame 50 high the largest offset is 150, so a start of 400 px
        // becomes 150. Equal offsets mean that the list starts out settled.
        placed.offset = std::clamp(start, 0.0, max_offset(placed));
        placed.shown_offset = placed.offset;
    }
    return key;
}

// Erases a node and its descendants along with their names, scroll areas and focus. It leaves the
// key in the parent's children or in app.windows, so the caller has to take it out there. An
// unknown key is ignored.
void World::remove_subtree(App& app, std::uint64_t key) {
    Node* n = node(key);
    if (!n) return;
    for (std::uint64_t child : n->children)
        remove_subtree(app, child);
    // Another node may have taken the name since; its entry has to stay.
    if (const auto it = app.names.find(n->name); it != app.names.end() && it->second == key)
        app.names.erase(it);
    if (n->spec->scroll) {
        const auto it = app.scroll_areas.find(n->spec->scroll->target);
        if (it != app.scroll_areas.end() && it->second == key) app.scroll_areas.erase(it);
    }
    if (app.focused == key) app.focused.reset();
    m_nodes.erase(key);
}

void World::layout_rows(Node& list) {
    // tops has one entry more than there are rows: heights 20, 30 and -5 give 0, 20, 50, 50.
    // Raising negative heights to 0 keeps the values ascending, which the binary searches in
    // materialised() need. Run it again whenever the list's children change.
    list.tops.assign(1, 0.0);
    for (std::uint64_t child : list.children) {
        const Node& row = *node(child);
        const double h = row.spec->frame ? row.spec->frame->height : list.spec->virt->row_height;
        list.tops.push_back(list.tops.back() + std::max(0.0, h));
    }
}

App* World::app_of(std::int32_t pid) {
    for (App& a : m_apps) {
        if (a.spec.pid == pid) return &a;
    }
    return nullptr;
}
const App* World::app_of(std::int32_t pid) const { return const_cast<World*>(this)->app_of(pid); }
Node* World::node(std::uint64_t key) {
    const auto it = m_nodes.find(key);
    return it == m_nodes.end() ? nullptr : &it->second;
}
const Node* World::node(std::uint64_t key) const { return const_cast<World*>(this)->node(key); }

// Ids are looked up in the given app first, then in every app in scene order.
Node* World::find(const std::string& name, std::optional<std::int32_t> pid) {
    if (pid) {
        if (App* a = app_of(*pid); a && a->names.contains(name)) return node(a->names.at(name));
    }
    for (App& a : m_apps) {
        if (const auto it = a.names.find(name); it != a.names.end()) return node(it->second);
    }
    return nullptr;
}

bool World::revealed(const App& app) const {
    if (!app.spec.gate) return true;
    // A pending gate opens just by the clock reaching open_at; app.gate need not change for that.
    return app.gate == App::Gate::open || (app.gate == App::Gate::pending && now() >= app.open_at);
}

bool World::process_exists(std::int32_t pid) const {
    // The own pid counts as existing even if the scene's process list lacks it.
    return pid == m_self_pid || std::any_of(m_processes.begin(), m_processes.end(),
                                            [&](const Process& p) { return p.pid == pid; });
}

// A node is live while it is shown: not hidden, inside a revealed window, a materialised row.
bool World::live(const Node& n) const {
    const Node* cur = &n;
    while (true) {
        if (cur->hidden) return false;
        if (cur->parent == 0) return true;
        const Node* parent = node(cur->parent);
        if (!parent) return false;
        // The gate is tested on the way from a child to its window, so a window behind a closed
        // gate is itself live while its contents are not.
        if (parent->parent == 0 && !revealed(*app_of(parent->pid))) return false;
        if (parent->spec->virt) {
            // The range is inclusive at both ends and follows shown(), so rows of a list that is
            // still settling are judged by the old offset.
            const Materialised m = shown(*parent);
            if (!m || cur->index < m->first || cur->index > m->second) return false;
        }
        cur = parent;
    }
}

std::vector<std::uint64_t> World::live_children(const Node& n) const {
    std::vector<std::uint64_t> out;
    if (n.parent == 0 && !revealed(*app_of(n.pid))) return out;
    std::size_t first = 0;
    std::size_t last = n.children.size();
    if (n.spec->virt) {
        const Materialised m = shown(n);
        if (!m) return out;
        first = m->first;
        // materialised() gives an inclusive last row and the loop below wants an exclusive end.
        last = m->second + 1;
    }
    for (std::size_t i = first; i < last; ++i) {
        if (!node(n.children[i])->hidden) out.push_back(n.children[i]);
    }
    return out;
}

std::optional<std::uint64_t> World::focused_window(const App& app) const {
    if (app.spec.focused_window == AppSpec::FocusedWindow::window) {
        const auto it = app.names.find(app.spec.focused_window_id);
        if (it != app.names.end() && !node(it->second)->hidden) return it->second;
        return std::nullopt;
    }
    for (std::uint64_t w : app.windows) {
        if (!node(w)->hidden) return w;
    }
    return std::nullopt;
}

std::optional<ax::Rect> World::frame_of(const Node& n) const {
    if (n.parent != 0) {
        const Node& parent = *node(n.parent);
        // A row's place comes from the list and not from its own spec. With the list at y 100, the
        // row's top at 40 and offset 30, its y is 110. This uses offset, so frames move at once
        // even while shown() still reports the old rows.
        if (parent.spec->virt) {
            const ax::Rect list = *parent.spec->frame;
            return ax::Rect{list.x, list.y + parent.tops[n.index] - parent.offset, list.width,
                            parent.tops[n.index + 1] - parent.tops[n.index]};
        }
    }
    return n.spec->frame;
}

double World::max_offset(const Node& list) const {
    // Zero if the rows are shorter than the frame. tops is never empty after layout_rows().
    return std::max(0.0, list.tops.back() - list.spec->frame->height);
}

Materialised World::materialised(const Node& list, double offset) const {
    const std::size_t rows = list.children.size();
    if (rows == 0) return std::nullopt;
    const double lo = offset - list.spec->virt->overscan;
    const double hi = offset + list.spec->frame->height + list.spec->virt->overscan;
    // Row i spans [tops[i], tops[i+1]); it is materialised when that meets [lo, hi).
    const auto first = static_cast<std::size_t>(
        std::upper_bound(list.tops.begin() + 1, list.tops.end(), lo) - (list.tops.begin() + 1));
    const auto below = static_cast<std::size_t>(
        std::lower_bound(list.tops.begin(), list.tops.begin() + static_cast<std::ptrdiff_t>(rows),
                         hi) -
        list.tops.begin());
    // Nothing starts before hi, or all that does has ended by lo. Testing below for 0 also keeps
    // below - 1 from wrapping.
    if (below == 0 || first >= below) return std::nullopt;
    return std::pair{first, below - 1};
}

Materialised World::shown(const Node& list) const {
    // Until settle_at the rows of the previous settled offset remain the ones reported.
    return materialised(list, now() >= list.settle_at ? list.offset : list.shown_offset);
}

void World::set_offset(Node& list, double offset) {
    const double max = max_offset(list);
    offset = std::clamp(offset, 0.0, max);
    // Compared after clamping, so scrolling further at either end records nothing, fires nothing
    // and does not restart the settling time.
    if (offset == list.offset) return;
    // shown_offset moves on only if the last scroll has settled. With settle_ms 50, a scroll from
    // 0 to 100 at time 0 and on to 200 at time 20 keeps the rows for 0 until time 70. This has to
    // come before offset and settle_at are overwritten.
    if (now() >= list.settle_at) list.shown_offset = list.offset;
    list.offset = offset;
    list.settle_at = now() + list.spec->virt->settle_ms;
    const Materialised m = materialised(list, offset);
    m_journal.add(now(), "scrolled",
                  Json{{"list", list.name},
                       {"offset", offset},
                       {"materialised", m ? Json::array({m->first, m->second}) : Json()}});
    m_dirty = true;
    const std::string name = list.name;
    // clamp returns the bound itself when it is exceeded, so exact comparison of doubles works
    // here.
    if (offset == 0 || offset == max) {
        const bool top = offset == 0;
        fire(Cond::Kind::scrolled,
             [&](const Cond& c) { return c.el == name && c.reached_top == top; });
    }
}

void World::set_focus(App& app, std::optional<std::uint64_t> key) {
    if (app.focused == key) return;
    app.focused = key;
    // A key that is set must belong to an existing node, since its name is read for the journal.
    m_journal.add(now(), "focus",
                  Json{{"pid", app.spec.pid}, {"el", key ? Json(node(*key)->name) : Json()}});
    m_dirty = true;
}

void World::set_frontmost(std::optional<std::int32_t> pid) {
    if (m_frontmost == pid) return;
    m_frontmost = pid;
    m_journal.add(now(), "frontmost", Json{{"pid", who_json(pid)}});
    m_dirty = true;
}

void World::set_field(Node& n, ax::Value value, std::string_view cause) {
    // The journal entry comes first because value is moved away below.
    m_journal.add(
        now(), "fieldValue",
        Json{{"pid", n.pid}, {"el", n.name}, {"value", value_json(value)}, {"cause", cause}});
    n.attrs["AXValue"] = Typed{Typed::Kind::value, std::move(value), {}, {}, {}};
    m_dirty = true;
}

Node* World::scroll_list(const App& app, const Node& area) {
    const auto it = app.names.find(area.spec->scroll->target);
    Node* list = it == app.names.end() ? nullptr : node(it->second);
    // Replaced children may have taken the list's name without being a list.
    return list && list->spec->virt ? list : nullptr;
}

// The way back from scroll_list(): from a list to the area that scrolls it, matched by the list's
// name.
const Node* World::area_of_list(const App& app, const Node& list) const {
    const auto it = app.scroll_areas.find(list.name);
    return it == app.scroll_areas.end() ? nullptr : node(it->second);
}

Json World::who_json(std::optional<std::int32_t> pid) const {
    if (!pid) return nullptr;
    // Written as a word so that the record does not vary with the pid that getpid() returned.
    if (*pid == m_self_pid) return "self";
    return *pid;
}

// --- time ---

std::int64_t World::now() const {
    if (m_scene.virtual_clock) return m_now;
    const double real_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
            .count();
    // scale is real time per scene time: at 0.5, 100 real milliseconds are 200 in the scene.
    // begin_sleep() multiplies by it to go the other way.
    return static_cast<std::int64_t>(real_ms / m_scene.scale);
}

void World::tick() { run_due(now(), false); }

void World::advance(std::int64_t ms) {
    // Does nothing on the real clock, and zero or negative steps are ignored, so time cannot run
    // backwards.
    if (!m_scene.virtual_clock || ms <= 0) return;
    const std::int64_t target = m_now + ms;
    run_due(target, true);
    // Set after the due work has run, so the clock ends exactly on the target even if nothing was
    // due then.
    m_now = target;
}

std::chrono::milliseconds World::begin_sleep(std::chrono::milliseconds duration) {
    // Recorded before the clock moves, so the entry carries the time at which the sleep began.
    m_journal.add(now(), "sleep", Json{{"ms", duration.count()}});
    if (m_scene.virtual_clock) {
        advance(duration.count());
        // The result is the real time left to wait. On the virtual clock advance() has already
        // covered it, so none remains.
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        std::llround(static_cast<double>(duration.count()) * m_scene.scale)));
}

// --- processes ---

void World::add_process(std::int32_t pid, const std::string& name) {
    // A pid already listed keeps its first name; the world is marked dirty in both cases.
    if (std::none_of(m_processes.begin(), m_processes.end(),
                     [&](const Process& p) { return p.pid == pid; }))
        m_processes.push_back(Process{pid, name});
    m_dirty = true;
}

// --- recording ---

Json World::state() const {
    Json fields = Json::object();
    Json lists = Json::object();
    Json app_attrs = Json::object();
    Json focused = Json::object();
    Json requests = Json::object();
    // Walks the whole tree, including hidden nodes and windows whose gate is closed.
    const std::function<void(const Node&)> visit = [&](const Node& n) {
        if (n.spec->field) {
            // A field without AXValue, or with one that is not a plain value, is reported as null.
            const auto it = n.attrs.find("AXValue");
            fields[n.name] = it != n.attrs.end() && it->second.kind == Typed::Kind::value
                                 ? value_json(it->second.value)
                                 : Json();
        }
        if (n.spec->virt) {
            const Materialised m = shown(n);
            lists[n.name] = Json{{"offset", n.offset},
                                 {"materialised", m ? Json::array({m->first, m->second}) : Json()}};
        }
        for (std::uint64_t child : n.children)
            visit(*node(child));
    };
    for (const App& app : m_apps) {
        const std::string pid = std::to_string(app.spec.pid);
        for (std::uint64_t w : app.windows)
            visit(*node(w));
        if (app.spec.gate)
            app_attrs[pid] = Json{{"AXManualAccessibility", app.manual},
                                  {"AXEnhancedUserInterface", app.enhanced}};
        // An app without focus is listed as null, while the synthetic one is left out. Reading the
        // name relies on remove_subtree() clearing the focus of a removed node.
        if (!app.synthetic) focused[pid] = app.focused ? Json(node(*app.focused)->name) : Json();
        if (const auto it = m_requests.find(app.spec.pid); it != m_requests.end())
            requests[pid] = it->second;
    }
    // Adds the requests made to pids that have no app; the loop above has covered the others.
    for (const auto& [pid, count] : m_requests) {
        if (!app_of(pid)) requests[std::to_string(pid)] = count;
    }
    Json processes = Json::array();
    for (const Process& p : m_processes)
        processes.push_back(Json{{"pid", p.pid}, {"name", p.name}});
    return Json{{"t", now()},
                {"frontmost", who_json(m_frontmost)},
                {"pointer", Json{{"x", m_pointer.x}, {"y", m_pointer.y}}},
                {"clipboard", m_clipboard},
                {"trusted", m_trusted},
                {"fields", std::move(fields)},
                {"appAttrs", std::move(app_attrs)},
                {"focused", std::move(focused)},
                {"lists", std::move(lists)},
                {"axRequests", std::move(requests)},
                {"processes", std::move(processes)}};
}

void World::mark(std::string_view label) { m_journal.add(now(), "mark", Json{{"label", label}}); }

// Reads and clears the flag in one step, so a change is reported to one caller only.
bool World::take_dirty() { return std::exchange(m_dirty, false); }

} // namespace platform::sim
