// The scene's triggers and the effects they schedule: matched, queued in order and applied
// to the world when due.
#include <algorithm>
#include <tuple>

#include "world.hpp"

namespace platform::sim {
namespace {

// Repeating triggers can feed each other; one call applies at most this many due effect lists.
constexpr std::size_t k_max_runs_per_call = 10000;

} // namespace

// m_pending_seq breaks ties, so lists with the same due time and order run in the order they were
// queued.
void World::schedule(std::int64_t due, std::size_t order, const Effects& effects,
                     std::optional<std::int32_t> pid) {
    m_pending.push_back(Pending{due, order, m_pending_seq++, effects, pid});
}

// Only queues effects; run_due applies them later. m_fired is indexed in step with
// m_scene.triggers, so the two must keep the same length and order.
void World::fire(Cond::Kind kind, const std::function<bool(const Cond&)>& match) {
    for (std::size_t i = 0; i < m_scene.triggers.size(); ++i) {
        const Trigger& t = m_scene.triggers[i];
        // match is tested last, so it only sees conditions of the requested kind and may read
        // fields that belong to that kind.
        if (t.when.kind != kind || (m_fired[i] && !t.repeat) || !match(t.when)) continue;
        // Marked when queued, not when run, so a one-shot trigger with a delay cannot be queued
        // again while its effects are still waiting.
        m_fired[i] = true;
        // Triggers start at order 1 because order 0 belongs to react. Among lists due at the same
        // moment, scene order then decides.
        schedule(now() + t.after_ms, i + 1, t.effects, t.when.pid);
    }
}

// Element-local reactions run at once, before the scene's triggers of the same moment.
void World::react(const Node& n, std::string_view reaction) {
    // The loop goes on after a match, and the node's own pid becomes the scope in which the
    // effects look up elements.
    for (const auto& [name, effects] : n.spec->on) {
        if (name == reaction) schedule(now(), 0, effects, n.pid);
    }
}

// Picks the earliest list afresh each round, so anything queued while effects are applied still
// runs in this call if it is due by until. With until 500 and lists at (300, order 2), (300, order
// 0) and (600, order 1), it runs the two at 300, order 0 first, and leaves the one at 600.
void World::run_due(std::int64_t until, bool step_clock) {
    for (std::size_t runs = 0; !m_pending.empty(); ++runs) {
        const auto next = std::min_element(
            m_pending.begin(), m_pending.end(), [](const Pending& a, const Pending& b) {
                return std::tie(a.due, a.order, a.seq) < std::tie(b.due, b.order, b.seq);
            });
        if (next->due > until) return;
        // Tested after the due check, so exactly 10000 due lists pass without a journal entry;
        // only a 10001st that is also due reaches this branch.
        if (runs == k_max_runs_per_call) {
            m_journal.add(now(), "effectLimit", Json{{"dropped", m_pending.size()}});
            // Lists due after until stay queued for a later call.
            std::erase_if(m_pending, [&](const Pending& p) { return p.due <= until; });
            return;
        }
        // Taken out of the queue before its effects run: applying them may queue more, which could
        // invalidate the iterator or any reference into m_pending.
        Pending p = std::move(*next);
        m_pending.erase(next);
        // The clock never moves back. At 500, a list due at 300 runs with the clock still at 500;
        // one due at 700 moves it to 700.
        if (step_clock) m_now = std::max(m_now, p.due);
        for (const Effect& e : p.effects)
            apply(e, p.pid);
    }
}

// pid is the scope the list was queued with and may be empty. An element that cannot be found
// makes its effect a no-op, though the world is still marked dirty.
void World::apply(const Effect& e, std::optional<std::int32_t> pid) {
    m_dirty = true;
    switch (e.kind) {
    case Effect::Kind::show:
    case Effect::Kind::hide:
        if (Node* n = find(e.el, pid)) n->hidden = e.kind == Effect::Kind::hide;
        return;
    case Effect::Kind::set_attr:
        // The element name "app" is reserved for the application itself. This form needs the
        // effect's own pid; the queued one is not consulted.
        if (e.el == "app") {
            if (App* a = app_of(*e.pid)) a->attrs[e.text] = e.value;
        } else if (Node* n = find(e.el, e.pid ? e.pid : pid)) {
            // A field's AXValue goes through set_field, tagged with its origin, instead of
            // straight into attrs. Other attributes, and AXValue entries of another typed kind,
            // are stored as they are.
            if (n->spec->field && e.text == "AXValue" && e.value.kind == Typed::Kind::value)
                set_field(*n, e.value.value, "effect");
            else
                n->attrs[e.text] = e.value;
        }
        return;
    case Effect::Kind::clipboard:
        m_clipboard = e.text;
        m_journal.add(now(), "clipboardExternal", Json{{"text", e.text}});
        return;
    case Effect::Kind::focus:
        // The app comes from the node found, since the queued pid may be empty.
        if (Node* n = find(e.el, pid)) set_focus(*app_of(n->pid), n->key);
        return;
    case Effect::Kind::frontmost:
        set_frontmost(e.who.kind == Who::Kind::none   ? std::nullopt
                      : e.who.kind == Who::Kind::self ? std::optional(m_self_pid)
                                                      : std::optional(e.who.pid));
        return;
    case Effect::Kind::set_children:
        if (Node* n = find(e.el, pid)) {
            App& app = *app_of(n->pid);
            // Key, name and the rows flag are saved here and the parent is looked up again by key
            // below, so no step after the rebuilding starts relies on n still being valid.
            const std::uint64_t key = n->key;
            // Walks a copy of the list, so removing a subtree may edit n->children without
            // upsetting the loop.
            for (std::uint64_t child : std::vector(n->children))
                remove_subtree(app, child);
            std::vector<std::uint64_t> children;
            const std::string name = n->name;
            const bool rows = n->spec->virt.has_value();
            for (std::size_t i = 0; i < e.children.size(); ++i)
                children.push_back(instantiate(e.children[i], app, key, i, name, rows));
            Node& parent = *node(key);
            parent.children = std::move(children);
            if (rows) {
                layout_rows(parent);
                // The new list may be shorter than the old one: an offset of 900 with a new
                // maximum of 400 becomes 400. Both offsets need this, or the list would stay
                // scrolled past its end.
                parent.offset = std::clamp(parent.offset, 0.0, max_offset(parent));
                parent.shown_offset = std::clamp(parent.shown_offset, 0.0, max_offset(parent));
            }
        }
        return;
    case Effect::Kind::add_process: add_process(*e.pid, e.text); return;
    case Effect::Kind::remove_process:
        std::erase_if(m_processes, [&](const Process& p) { return p.pid == *e.pid; });
        return;
    case Effect::Kind::trusted: m_trusted = e.flag; return;
    case Effect::Kind::idle: m_idle = e.number; return;
    case Effect::Kind::scroll_to:
        // Elements without virt are skipped. When neither top nor bottom is asked for, e.number is
        // the offset itself, not a row index.
        if (Node* list = find(e.el, pid); list && list->spec->virt) {
            set_offset(*list, e.where == Effect::Where::top      ? 0
                              : e.where == Effect::Where::bottom ? max_offset(*list)
                                                                 : e.number);
        }
        return;
    }
}

// Whether the node or one of its ancestors is named `name`.
bool World::is_within(const Node& n, std::string_view name) const {
    // A parent key of 0 marks the root and ends the walk. The node itself is tested first.
    for (const Node* cur = &n; cur; cur = cur->parent ? node(cur->parent) : nullptr) {
        if (cur->name == name) return true;
    }
    return false;
}

} // namespace platform::sim
