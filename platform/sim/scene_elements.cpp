// The scene loader's elements, typed values, effects and triggers.
#include "scene_loader.hpp"

namespace platform::sim {
namespace {

// Turns JSON for elements, typed values, effects and triggers into the spec structs of the model,
// throwing through fail() at the first mistake. element() is the centre: it expands a macro, reads
// the keys, then fills in defaults that depend on several keys together. The calls are recursive:
// an element's reactions hold effects, and a setChildren effect holds elements again. The counters
// m_elements and m_effects run on through that recursion and across calls, so their caps apply to
// the scene as a whole. Ids in references, targets and conditions are stored as text and are not
// looked up here.
std::optional<ax::Error> error_named(std::string_view name) {
    for (ax::Error e : {ax::Error::failure, ax::Error::attribute_unsupported, ax::Error::no_value,
                        ax::Error::cannot_complete, ax::Error::api_disabled,
                        ax::Error::invalid_element, ax::Error::not_implemented}) {
        // The spelling accepted in a scene is whatever ax::error_name gives, so the two cannot
        // drift apart. An error missing from the list above cannot be named in a scene.
        if (ax::error_name(e) == name) return e;
    }
    return std::nullopt;
}

// Reads a two-number array for points and sizes. The length is checked before indexing because
// operator[] on a const JSON array has no bounds check. A bad second number is reported with index
// 1 in its path.
std::pair<double, double> pair_of(const Json& j, const std::string& path) {
    if (!j.is_array() || j.size() != 2) fail(path, "expected [a, b]");
    return {number(j[0], index_path(path, 0)), number(j[1], index_path(path, 1))};
}

} // namespace

// Builds one element and, through its children or rows, the tree below it. The context says where
// the element stands: a row may not carry an id, and a window gets a default role. The result is
// handed out as a pointer to const, so changes have to happen before the return.
SpecPtr SceneLoader::element(const Json& source, const std::string& q, Context context) {
    // Counted on entry, before children are read, so windows, rows, nested children and
    // setChildren content share one total. Element 200000 still passes and the next one is
    // refused.
    if (++m_elements > k_max_elements)
        fail(q, "more than " + std::to_string(k_max_elements) + " elements");
    if (!source.is_object()) fail(q, "expected an element object");
    Json expanded;
    // j points either at the caller's JSON or at the local expansion. The expansion is declared
    // outside the branch below because the rest of the method reads through this pointer.
    const Json* j = &source;
    if (const auto use = source.find("use"); use != source.end()) {
        const std::string name = text(*use, key_path(q, "use"));
        const auto with = source.find("with");
        // A macro without "with" gets an empty object as its parameters, so the macro code decides
        // which of them it needs.
        expanded = expand_macro(name, with == source.end() ? Json::object() : *with, q);
        // Keys written beside "use" win over the macro's own. With {"use": "wa.row", "hidden":
        // true} the expansion ends up with hidden set to true. A key replaces the whole value, so
        // an "attrs" object given here is not merged with one from the macro. "use" and "with" are
        // left out because the key check below does not accept them.
        for (const auto& item : source.items()) {
            if (item.key() != "use" && item.key() != "with") expanded[item.key()] = item.value();
        }
        j = &expanded;
    } else if (source.contains("with")) {
        // Without this branch a lone "with" would be refused as an unknown key, which would not
        // tell the writer that "use" is missing.
        fail(key_path(q, "with"), "needs \"use\"");
    }
    // Checked after expansion, so macro output and overriding keys pass the same test as a
    // handwritten element. An expansion that itself contained "use" would be refused here, since
    // macros are expanded one level deep.
    object(*j, q,
           {"id", "role", "subrole", "title", "description", "value", "selectedText", "frame",
            "actions", "failActions", "focusable", "field", "hidden", "attrs", "on", "children",
            "scroll", "virtual"});
    auto e = std::make_shared<ElementSpec>();
    optional_key(*j, "id", q, [&](const Json& v, const std::string& r) {
        // The ban covers the row itself. Elements inside a row are read with the plain element
        // context and may have ids.
        if (context == Context::row) fail(r, "rows are named <list id>#<index>");
        e->id = text(v, r);
        if (e->id->empty()) fail(r, "must not be empty");
    });
    // Shorthand keys that hold plain text and land in the same map as "attrs". The first pair is
    // written out in full to give the list its element type.
    for (auto [key, attr] : {std::pair{"role", "AXRole"},
                             {"subrole", "AXSubrole"},
                             {"title", "AXTitle"},
                             {"description", "AXDescription"},
                             {"selectedText", "AXSelectedText"}}) {
        optional_key(*j, key, q, [&](const Json& v, const std::string& r) {
            e->attrs[attr] = Typed{Typed::Kind::value, text(v, r), {}, {}, {}};
        });
    }
    // Unlike the text shorthands above, "value" goes through typed(), so it can also be a number,
    // a reference, {"absent": true} or an error.
    optional_key(*j, "value", q,
                 [&](const Json& v, const std::string& r) { e->attrs["AXValue"] = typed(v, r); });
    optional_key(*j, "frame", q, [&](const Json& v, const std::string& r) {
        object(v, r, {"x", "y", "w", "h"});
        e->frame = ax::Rect{number(required(v, "x", r), key_path(r, "x")),
                            number(required(v, "y", r), key_path(r, "y")),
                            number(required(v, "w", r), key_path(r, "w")),
                            number(required(v, "h", r), key_path(r, "h"))};
    });
    optional_key(*j, "actions", q,
                 [&](const Json& v, const std::string& r) { e->actions = names(v, r); });
    optional_key(*j, "failActions", q,
                 [&](const Json& v, const std::string& r) { e->fail_actions = names(v, r); });
    optional_key(*j, "focusable", q,
                 [&](const Json& v, const std::string& r) { e->focusable = boolean(v, r); });
    optional_key(*j, "field", q,
                 [&](const Json& v, const std::string& r) { e->field = field(v, r); });
    optional_key(*j, "hidden", q,
                 [&](const Json& v, const std::string& r) { e->hidden = boolean(v, r); });
    // Runs after the shorthands, so an entry here replaces theirs: "role": "AXButton" with
    // "attrs": {"AXRole": "AXLink"} gives AXLink, whatever the key order in the JSON.
    optional_key(*j, "attrs", q,
                 [&](const Json& v, const std::string& r) { attrs(e->attrs, v, r); });
    optional_key(*j, "on", q, [&](const Json& v, const std::string& r) { reactions(*e, v, r); });
    optional_key(*j, "children", q, [&](const Json& v, const std::string& r) {
        e->children = elements(v, r, Context::element);
    });
    optional_key(*j, "scroll", q,
                 [&](const Json& v, const std::string& r) { e->scroll = scroll(v, r); });
    optional_key(*j, "virtual", q, [&](const Json& v, const std::string& r) {
        // Rows are stored in the same children vector that "children" fills, so having both would
        // let one silently replace the other.
        if (j->contains("children")) fail(r, "a virtual list has \"rows\", not \"children\"");
        if (!j->contains("frame")) fail(r, "a virtual list needs a frame (its viewport)");
        e->virt = virtual_list(v, r);
        // The rows are read here and not in virtual_list() because they need the row context and
        // belong to the element, not to the VirtualSpec.
        e->children = elements(required(v, "rows", r), key_path(r, "rows"), Context::row);
    });
    // From here on defaults are derived from what was read, so this part must stay after the last
    // key. A field makes the element focusable even when "focusable" was given as false.
    if (e->field) e->focusable = true;
    // A field starts with empty text unless an AXValue was given through "value" or "attrs". An
    // explicit {"absent": true} counts as given and is kept.
    if (e->field && !e->attrs.contains("AXValue"))
        e->attrs["AXValue"] = Typed{Typed::Kind::value, std::string(), {}, {}, {}};
    // This comes before the window default further down, so a window that has "scroll" and no role
    // becomes an AXScrollArea, not an AXWindow.
    if (e->scroll && !e->attrs.contains("AXRole"))
        e->attrs["AXRole"] = Typed{Typed::Kind::value, "AXScrollArea", {}, {}, {}};
    // An empty target means the key was left out or was empty text. A virtual list then scrolls
    // itself by its own id, while another element must name the list. Since an empty id was
    // refused above, an empty result from value_or means that the list has no id.
    if (e->scroll && e->scroll->target.empty()) {
        if (!e->virt) fail(key_path(q, "scroll.target"), "required");
        e->scroll->target = e->id.value_or("");
        if (e->scroll->target.empty())
            fail(key_path(q, "scroll.target"), "required (the list has no id)");
    }
    if (context == Context::window && !e->attrs.contains("AXRole"))
        e->attrs["AXRole"] = Typed{Typed::Kind::value, "AXWindow", {}, {}, {}};
    // Comes after the scroll block, so a list without an id that also has "scroll" but no target
    // is reported under scroll.target first.
    if (e->virt && !e->id)
        fail(key_path(q, "id"), "a virtual list needs an id (its rows are named by it)");
    return e;
}
// Reads an array of elements in source order and gives each the same context. Errors carry the
// index, as in "children[3]".
std::vector<SpecPtr> SceneLoader::elements(const Json& v, const std::string& q, Context context) {
    array(v, q);
    std::vector<SpecPtr> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(element(v[i], index_path(q, i), context));
    return out;
}
// Reads a list of action names as they stand. Names are not compared with a known set, and
// repeated ones are kept.
std::vector<std::string> SceneLoader::names(const Json& v, const std::string& q) {
    array(v, q);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(text(v[i], index_path(q, i)));
    return out;
}
// Settings that are left out keep the FieldSpec defaults: settable, sets accepted, pastes
// appended.
FieldSpec SceneLoader::field(const Json& v, const std::string& q) {
    object(v, q, {"settable", "onSet", "paste"});
    FieldSpec f;
    optional_key(v, "settable", q,
                 [&](const Json& w, const std::string& r) { f.settable = boolean(w, r); });
    optional_key(v, "onSet", q, [&](const Json& w, const std::string& r) {
        // "onSet" has two shapes. The object form {"store": "x"} selects the store mode and
        // carries its text, and the early return keeps it away from the text comparison below,
        // which would refuse an object.
        if (w.is_object()) {
            object(w, r, {"store"});
            f.on_set = FieldSpec::OnSet::store;
            f.store = text(required(w, "store", r), key_path(r, "store"));
            return;
        }
        const std::string s = text(w, r);
        if (s == "accept")
            f.on_set = FieldSpec::OnSet::accept;
        else if (s == "reject")
            f.on_set = FieldSpec::OnSet::reject;
        else if (s == "ignore")
            f.on_set = FieldSpec::OnSet::ignore;
        else
            fail(r, "expected \"accept\", \"reject\", \"ignore\" or {\"store\": text}");
    });
    optional_key(v, "paste", q, [&](const Json& w, const std::string& r) {
        const std::string s = text(w, r);
        if (s == "append")
            f.paste = FieldSpec::Paste::append;
        else if (s == "replace")
            f.paste = FieldSpec::Paste::replace;
        else if (s == "ignore")
            f.paste = FieldSpec::Paste::ignore;
        else
            fail(r, "expected \"append\", \"replace\" or \"ignore\"");
    });
    return f;
}
// A missing "target" stays empty here. element() completes or refuses it afterwards, because the
// answer depends on the element's id and on whether it is a virtual list.
ScrollSpec SceneLoader::scroll(const Json& v, const std::string& q) {
    object(
        v, q,
        {"target", "page", "pageFraction", "value", "rowScrollToVisible", "wheel", "wheelLinePx"});
    ScrollSpec s;
    optional_key(v, "target", q,
                 [&](const Json& w, const std::string& r) { s.target = text(w, r); });
    optional_key(v, "page", q,
                 [&](const Json& w, const std::string& r) { s.page = boolean(w, r); });
    optional_key(v, "pageFraction", q,
                 [&](const Json& w, const std::string& r) { s.page_fraction = number(w, r); });
    optional_key(v, "value", q,
                 [&](const Json& w, const std::string& r) { s.value = boolean(w, r); });
    optional_key(v, "rowScrollToVisible", q, [&](const Json& w, const std::string& r) {
        s.row_scroll_to_visible = boolean(w, r);
    });
    optional_key(v, "wheel", q,
                 [&](const Json& w, const std::string& r) { s.wheel = boolean(w, r); });
    optional_key(v, "wheelLinePx", q,
                 [&](const Json& w, const std::string& r) { s.wheel_line_px = number(w, r); });
    return s;
}
VirtualSpec SceneLoader::virtual_list(const Json& v, const std::string& q) {
    // "rows" is accepted as a key but not read here; element() reads it right after this call.
    // Dropping it from this list would make virtual lists unloadable.
    object(v, q, {"rowHeight", "overscan", "start", "settleMs", "rows"});
    VirtualSpec s;
    optional_key(v, "rowHeight", q, [&](const Json& w, const std::string& r) {
        s.row_height = number(w, r);
        // Written as a negated comparison so that a NaN would be refused along with zero and
        // negative heights.
        if (!(s.row_height > 0)) fail(r, "must be positive");
    });
    optional_key(v, "overscan", q,
                 [&](const Json& w, const std::string& r) { s.overscan = number(w, r); });
    // A number is taken as a pixel offset, so 120 gives the px mode with start_px 120. Comparing a
    // JSON value with text is simply false for other types, so a value such as true falls through
    // to the error.
    optional_key(v, "start", q, [&](const Json& w, const std::string& r) {
        if (w.is_number()) {
            s.start = VirtualSpec::Start::px;
            s.start_px = number(w, r);
        } else if (w == "bottom") {
            s.start = VirtualSpec::Start::bottom;
        } else if (w == "top") {
            s.start = VirtualSpec::Start::top;
        } else {
            fail(r, "expected \"bottom\", \"top\" or a pixel offset");
        }
    });
    optional_key(v, "settleMs", q,
                 [&](const Json& w, const std::string& r) { s.settle_ms = non_negative(w, r); });
    return s;
}
// Shared by elements and applications. Any attribute name is accepted, and an entry already in the
// map is overwritten, so the order of calls in the caller decides which value wins.
void SceneLoader::attrs(std::map<std::string, Typed>& out, const Json& v, const std::string& q) {
    if (!v.is_object()) fail(q, "expected an object");
    for (const auto& item : v.items())
        out[item.key()] = typed(item.value(), key_path(q, item.key()));
}
// Stores each reaction under its full key, including a "set:" prefix, in the order written.
void SceneLoader::reactions(ElementSpec& e, const Json& v, const std::string& q) {
    if (!v.is_object()) fail(q, "expected an object");
    for (const auto& item : v.items()) {
        const std::string& k = item.key();
        const std::string r = key_path(q, k);
        // The length tests refuse a bare "set:" or "AX" with no name after it. "set:AXValue" and
        // "AXPress" pass, and the part after the prefix is not checked against a list of known
        // names.
        const bool known = k == "click" || k == "tripleClick" || k == "paste" ||
                           (k.starts_with("set:") && k.size() > 4) ||
                           (k.starts_with("AX") && k.size() > 2);
        if (!known)
            fail(r, "unknown reaction (an action name, \"click\", \"tripleClick\", \"paste\" "
                    "or \"set:ATTR\")");
        e.on.emplace_back(k, effects(item.value(), r));
    }
}
// Plain JSON scalars map directly, and everything else is an object whose one key names the type.
// Only "array" recurses, raising the depth by one per level, which limits the stack used by nested
// arrays.
Typed SceneLoader::typed(const Json& v, const std::string& q, std::size_t depth) {
    if (depth > k_max_depth) fail(q, "nested too deeply");
    Typed t;
    // Null gives a default Typed of kind value. That differs from {"absent": true}, which sets the
    // kind absent.
    if (v.is_null()) return t;
    if (v.is_string()) {
        t.value = v.get<std::string>();
        return t;
    }
    if (v.is_boolean()) {
        t.value = v.get<bool>();
        return t;
    }
    // The way a number is written decides its type: 3 is read as an integer and 3.0 as a double.
    if (v.is_number_integer()) {
        t.value = integer(v, q);
        return t;
    }
    if (v.is_number_float()) {
        t.value = v.get<double>();
        return t;
    }
    // Exactly one key is required, which also makes the begin() calls below valid on the object.
    if (!v.is_object() || v.size() != 1)
        fail(q, "expected a typed value (text, number, bool, null or one of element, number, "
                "point, size, rect, range, array, absent, error, opaque)");
    const std::string key = v.begin().key();
    const Json& inner = v.begin().value();
    const std::string r = key_path(q, key);
    if (key == "element") {
        // The id is not resolved while loading, so a reference may name an element that appears
        // later in the scene.
        t.kind = Typed::Kind::element;
        t.ref = text(inner, r);
    } else if (key == "point") {
        const auto [x, y] = pair_of(inner, r);
        t.value = ax::Point{x, y};
    } else if (key == "size") {
        const auto [w, h] = pair_of(inner, r);
        t.value = ax::Size{w, h};
    } else if (key == "rect") {
        // The length check has to come first, as the four reads below index without bounds checks.
        // A bad entry is reported under the "rect" path without its index.
        if (!inner.is_array() || inner.size() != 4) fail(r, "expected [x, y, w, h]");
        t.value = ax::Rect{number(inner[0], r), number(inner[1], r), number(inner[2], r),
                           number(inner[3], r)};
    } else if (key == "range") {
        if (!inner.is_array() || inner.size() != 2) fail(r, "expected [location, length]");
        t.value = ax::Range{integer(inner[0], r), integer(inner[1], r)};
    } else if (key == "array") {
        array(inner, r);
        t.kind = Typed::Kind::array;
        // Each item gets its own indexed path and may be of a different type, including another
        // array.
        for (std::size_t i = 0; i < inner.size(); ++i)
            t.items.push_back(typed(inner[i], index_path(r, i), depth + 1));
    } else if (key == "absent") {
        // {"absent": false} is refused, since it would leave open which value the attribute should
        // have instead.
        if (!boolean(inner, r)) fail(r, "expected true");
        t.kind = Typed::Kind::absent;
    } else if (key == "error") {
        const auto e = error_named(text(inner, r));
        if (!e) fail(r, "unknown error name");
        t.kind = Typed::Kind::error;
        t.error = *e;
    } else if (key == "number") {
        // The tagged form follows the same rule as a bare number: {"number": 3} stays an integer
        // and {"number": 3.5} becomes a double.
        if (inner.is_number_integer())
            t.value = integer(inner, r);
        else
            t.value = number(inner, r);
    } else if (key == "opaque") {
        t.value = ax::Opaque{text(inner, r)};
    } else {
        fail(r, "unknown key");
    }
    return t;
}
Effects SceneLoader::effects(const Json& v, const std::string& q) {
    array(v, q);
    Effects out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(effect(v[i], index_path(q, i)));
    return out;
}
Effect SceneLoader::effect(const Json& v, const std::string& q) {
    // Effects of element reactions and of triggers share this count. It rises before the effect is
    // read, so the one after number 100000 is refused.
    if (++m_effects > k_max_effects)
        fail(q, "more than " + std::to_string(k_max_effects) + " effects");
    if (!v.is_object() || v.size() != 1) fail(q, "expected an object with one effect");
    // This key list and the branches below must change together. The last branch takes what is
    // left as "scrollTo", so a name added here without its own branch would be read as a scroll.
    object(v, q,
           {"show", "hide", "setAttr", "clipboard", "focus", "frontmost", "setChildren",
            "addProcess", "removeProcess", "trusted", "idleSeconds", "scrollTo"});
    const std::string key = v.begin().key();
    const Json& w = v.begin().value();
    const std::string r = key_path(q, key);
    Effect e;
    if (key == "show" || key == "hide" || key == "focus") {
        e.kind = key == "show"   ? Effect::Kind::show
                 : key == "hide" ? Effect::Kind::hide
                                 : Effect::Kind::focus;
        e.el = text(w, r);
    } else if (key == "setAttr") {
        // The attribute name goes into the general text member, which other effects use for
        // clipboard text or a process name.
        object(w, r, {"el", "attr", "value", "pid"});
        e.kind = Effect::Kind::set_attr;
        e.el = text(required(w, "el", r), key_path(r, "el"));
        e.text = text(required(w, "attr", r), key_path(r, "attr"));
        e.value = typed(required(w, "value", r), key_path(r, "value"));
        optional_key(w, "pid", r,
                     [&](const Json& x, const std::string& t) { e.pid = pid_of(x, t); });
        // "app" stands for an application element, which has no scene id of its own, so the pid
        // has to tell which application is meant. The test therefore follows the reading of "pid".
        if (e.el == "app" && !e.pid)
            fail(key_path(r, "pid"), "required for the application element");
    } else if (key == "clipboard") {
        e.kind = Effect::Kind::clipboard;
        e.text = text(w, r);
    } else if (key == "frontmost") {
        e.kind = Effect::Kind::frontmost;
        e.who = who_of(w, r);
    } else if (key == "setChildren") {
        object(w, r, {"el", "children"});
        e.kind = Effect::Kind::set_children;
        e.el = text(required(w, "el", r), key_path(r, "el"));
        // The new children are complete elements with their own ids, reactions and effects, and
        // they count towards the element cap at load time, even if the effect never runs.
        e.children =
            elements(required(w, "children", r), key_path(r, "children"), Context::element);
    } else if (key == "addProcess") {
        // Uses the same reader as the scene's process list, then spreads the result over the
        // effect's pid and text members.
        const Process p = process(w, r);
        e.kind = Effect::Kind::add_process;
        e.pid = p.pid;
        e.text = p.name;
    } else if (key == "removeProcess") {
        e.kind = Effect::Kind::remove_process;
        e.pid = pid_of(w, r);
    } else if (key == "trusted") {
        e.kind = Effect::Kind::trusted;
        e.flag = boolean(w, r);
    } else if (key == "idleSeconds") {
        e.kind = Effect::Kind::idle;
        e.number = idle_value(w, r);
    } else {
        object(w, r, {"list", "offset"});
        e.kind = Effect::Kind::scroll_to;
        e.el = text(required(w, "list", r), key_path(r, "list"));
        const Json& offset = required(w, "offset", r);
        // For a number the position stays at its default px and the offset goes into number, so
        // 250 means 250 pixels. A text other than the two edges reaches number() and is refused as
        // a wrong type.
        if (offset == "top")
            e.where = Effect::Where::top;
        else if (offset == "bottom")
            e.where = Effect::Where::bottom;
        else
            e.number = number(offset, key_path(r, "offset"));
    }
    return e;
}
// "when" and "do" are required, while the delay defaults to 0 and repeat to false.
Trigger SceneLoader::trigger(const Json& v, const std::string& q) {
    object(v, q, {"when", "afterMs", "repeat", "do"});
    Trigger t;
    t.when = cond(required(v, "when", q), key_path(q, "when"));
    optional_key(v, "afterMs", q,
                 [&](const Json& w, const std::string& r) { t.after_ms = non_negative(w, r); });
    optional_key(v, "repeat", q,
                 [&](const Json& w, const std::string& r) { t.repeat = boolean(w, r); });
    // Needs both the condition and "repeat" to have been read. A moment in time comes once, so
    // repeating it has no meaning.
    if (t.repeat && t.when.kind == Cond::Kind::at)
        fail(key_path(q, "repeat"), "a timed trigger cannot repeat");
    t.effects = effects(required(v, "do", q), key_path(q, "do"));
    return t;
}
// Reads the single condition of a trigger into one flat struct. Optional members stay empty when
// their key is missing, which keeps "not given" apart from a given value such as false or 0.
Cond SceneLoader::cond(const Json& v, const std::string& q) {
    if (!v.is_object() || v.size() != 1) fail(q, "expected an object with one condition");
    object(v, q, {"at", "set", "action", "key", "click", "paste", "scrolled", "clipboardRead"});
    const std::string key = v.begin().key();
    const Json& w = v.begin().value();
    const std::string r = key_path(q, key);
    Cond c;
    if (key == "at") {
        c.kind = Cond::Kind::at;
        c.at_ms = non_negative(w, r);
    } else if (key == "set") {
        object(w, r, {"pid", "el", "attr", "value"});
        c.kind = Cond::Kind::set;
        // The pid is required, while "el" and "value" narrow the match and may be left out. A
        // "value" of null still fills the optional, with a default Typed.
        c.pid = pid_of(required(w, "pid", r), key_path(r, "pid"));
        optional_key(w, "el", r, [&](const Json& x, const std::string& t) { c.el = text(x, t); });
        c.name = text(required(w, "attr", r), key_path(r, "attr"));
        optional_key(w, "value", r,
                     [&](const Json& x, const std::string& t) { c.value = typed(x, t); });
    } else if (key == "action") {
        object(w, r, {"el", "name"});
        c.kind = Cond::Kind::action;
        c.el = text(required(w, "el", r), key_path(r, "el"));
        c.name = text(required(w, "name", r), key_path(r, "name"));
    } else if (key == "key") {
        object(w, r, {"code", "flags", "down"});
        c.kind = Cond::Kind::key;
        const std::int64_t code = non_negative(required(w, "code", r), key_path(r, "code"));
        // Checked before the cast to 16 bits: 65535 passes, while 65536 would otherwise wrap round
        // to 0 and stand for another key.
        if (code > 0xffff) fail(key_path(r, "code"), "out of range");
        c.code = static_cast<std::uint16_t>(code);
        optional_key(w, "flags", r, [&](const Json& x, const std::string& t) {
            // non_negative() runs before the cast, because a negative number would turn into a
            // huge set of flags.
            c.flags = static_cast<std::uint64_t>(non_negative(x, t));
        });
        optional_key(w, "down", r,
                     [&](const Json& x, const std::string& t) { c.down = boolean(x, t); });
    } else if (key == "click") {
        object(w, r, {"clickState", "at", "tol", "el"});
        c.kind = Cond::Kind::click;
        optional_key(w, "clickState", r,
                     [&](const Json& x, const std::string& t) { c.click_state = integer(x, t); });
        optional_key(w, "at", r, [&](const Json& x, const std::string& t) {
            const auto [px, py] = pair_of(x, t);
            c.at_point = ax::Point{px, py};
        });
        optional_key(w, "tol", r,
                     [&](const Json& x, const std::string& t) { c.tol = number(x, t); });
        optional_key(w, "el", r, [&](const Json& x, const std::string& t) { c.el = text(x, t); });
        // The two sides are equal when both keys are given or when neither is, so this one test
        // leaves exactly one way to say where the click lands.
        if (c.at_point.has_value() == c.el.has_value()) fail(r, "give either \"at\" or \"el\"");
    } else if (key == "paste") {
        object(w, r, {"el"});
        c.kind = Cond::Kind::paste;
        c.el = text(required(w, "el", r), key_path(r, "el"));
    } else if (key == "scrolled") {
        object(w, r, {"list", "reached"});
        c.kind = Cond::Kind::scrolled;
        c.el = text(required(w, "list", r), key_path(r, "list"));
        const Json& reached = required(w, "reached", r);
        // Comparing against JSON text is also unequal for numbers or null, so wrong types end here
        // too. After this check a false reached_top can only mean "bottom".
        if (reached != "top" && reached != "bottom")
            fail(key_path(r, "reached"), "expected \"top\" or \"bottom\"");
        c.reached_top = reached == "top";
    } else {
        // The remaining key is "clipboardRead", as the key check above let nothing else through. A
        // count of 0 is refused because the count starts from the first read.
        object(w, r, {"count"});
        c.kind = Cond::Kind::clipboard_read;
        c.count = non_negative(required(w, "count", r), key_path(r, "count"));
        if (c.count == 0) fail(key_path(r, "count"), "must be at least 1");
    }
    return c;
}
} // namespace platform::sim
