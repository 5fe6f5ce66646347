// The scene loader: "simdesk/1" JSON into a SceneSpec. Every key is checked; unknown keys,
// wrong types and exceeded caps are refused with the key path. This file reads the top level
// and the apps; scene_elements.cpp reads elements, typed values and triggers.
#include "scene_loader.hpp"

#include "platform/desktop.hpp"

namespace platform::sim {

// Loads a scene in two stages: parse_strict() turns the text into JSON, then a SceneLoader walks
// it from scene() downwards and fills a SceneSpec. Sections either write straight into that struct
// or return a part that scene() appends. Apps lead on to element() and triggers to trigger(),
// which read the nested content. The first mistake throws a LoadError here, and parse_scene()
// turns it into an error text, so a half-filled scene never reaches the caller. Keys that are left
// out keep the defaults of the spec structs.
void fail(const std::string& path, std::string_view what) {
    throw LoadError{path + ": " + std::string(what)};
}

// Sections are read in the order of the code, not of the JSON. A scene with several mistakes
// therefore reports the one that comes first here, with unknown top-level keys ahead of the rest.
SceneSpec SceneLoader::scene(const Json& j) {
    const std::string p = "scene";
    object(j, p,
           {"format", "clock", "trusted", "self", "pgrep", "processes", "frontmost", "apps",
            "clipboard", "events", "pointer", "displays", "idleSeconds", "installed", "openUrl",
            "triggers", "journal", "roundTripMicros", "batchedReads"});
    // The format is required and compared exactly, before any section is read, so a scene in
    // another format is refused for that reason and not for some detail inside it.
    if (text(required(j, "format", p), key_path(p, "format")) != "simdesk/1")
        fail(key_path(p, "format"), "expected \"simdesk/1\"");
    SceneSpec s;
    optional_key(j, "clock", p, [&](const Json& v, const std::string& q) { clock(s, v, q); });
    optional_key(j, "trusted", p,
                 [&](const Json& v, const std::string& q) { s.trusted = boolean(v, q); });
    // An empty "self" object is accepted and leaves self_pid unset, the same as having no "self"
    // key.
    optional_key(j, "self", p, [&](const Json& v, const std::string& q) {
        object(v, q, {"pid"});
        optional_key(v, "pid", q,
                     [&](const Json& w, const std::string& r) { s.self_pid = pid_of(w, r); });
    });
    optional_key(j, "pgrep", p, [&](const Json& v, const std::string& q) { pgrep(s, v, q); });
    optional_key(j, "processes", p, [&](const Json& v, const std::string& q) {
        array(v, q);
        // The size is tested before the loop, so an oversized list is refused without building its
        // entries. Processes added later by effects are not part of this count.
        if (v.size() > k_max_processes)
            fail(q, "more than " + std::to_string(k_max_processes) + " processes");
        for (std::size_t i = 0; i < v.size(); ++i)
            s.processes.push_back(process(v[i], index_path(q, i)));
    });
    optional_key(j, "frontmost", p,
                 [&](const Json& v, const std::string& q) { s.frontmost = who_of(v, q); });
    optional_key(j, "apps", p, [&](const Json& v, const std::string& q) {
        array(v, q);
        // Elements in the windows of these apps draw on one shared count, so splitting them over
        // several apps does not raise the cap.
        for (std::size_t i = 0; i < v.size(); ++i)
            s.apps.push_back(app(v[i], index_path(q, i)));
    });
    optional_key(j, "clipboard", p,
                 [&](const Json& v, const std::string& q) { clipboard(s, v, q); });
    optional_key(j, "events", p, [&](const Json& v, const std::string& q) { events(s, v, q); });
    // The coordinates are independent: giving just "x" leaves y at its default.
    optional_key(j, "pointer", p, [&](const Json& v, const std::string& q) {
        object(v, q, {"x", "y", "readFails"});
        optional_key(v, "x", q,
                     [&](const Json& w, const std::string& r) { s.pointer.x = number(w, r); });
        optional_key(v, "y", q,
                     [&](const Json& w, const std::string& r) { s.pointer.y = number(w, r); });
        optional_key(v, "readFails", q, [&](const Json& w, const std::string& r) {
            s.pointer_read_fails = boolean(w, r);
        });
    });
    optional_key(j, "displays", p, [&](const Json& v, const std::string& q) { displays(s, v, q); });
    optional_key(j, "idleSeconds", p,
                 [&](const Json& v, const std::string& q) { s.idle_seconds = idle_value(v, q); });
    optional_key(j, "installed", p, [&](const Json& v, const std::string& q) {
        if (!v.is_object()) fail(q, "expected an object");
        // The keys of "installed" are free text and only the entry behind each is checked. It must
        // be an object with a pid.
        for (const auto& item : v.items()) {
            const std::string r = key_path(q, item.key());
            const Json& entry = object(item.value(), r, {"pid"});
            s.installed[item.key()] = pid_of(required(entry, "pid", r), key_path(r, "pid"));
        }
    });
    optional_key(j, "roundTripMicros", p, [&](const Json& v, const std::string& q) {
        s.round_trip_micros = non_negative(v, q);
        // The limit itself is allowed; only a larger value is refused.
        if (s.round_trip_micros > k_max_round_trip_micros)
            fail(q, "more than " + std::to_string(k_max_round_trip_micros) + " microseconds");
    });
    optional_key(j, "batchedReads", p,
                 [&](const Json& v, const std::string& q) { s.batched_reads = boolean(v, q); });
    optional_key(j, "openUrl", p, [&](const Json& v, const std::string& q) {
        object(v, q, {"available"});
        optional_key(v, "available", q, [&](const Json& w, const std::string& r) {
            s.open_url_available = boolean(w, r);
        });
    });
    optional_key(j, "triggers", p, [&](const Json& v, const std::string& q) {
        array(v, q);
        // Limits the number of triggers before any is read. Their effects are limited separately,
        // together with those of element reactions.
        if (v.size() > k_max_triggers)
            fail(q, "more than " + std::to_string(k_max_triggers) + " triggers");
        for (std::size_t i = 0; i < v.size(); ++i)
            s.triggers.push_back(trigger(v[i], index_path(q, i)));
    });
    optional_key(j, "journal", p, [&](const Json& v, const std::string& q) {
        object(v, q, {"level"});
        optional_key(v, "level", q, [&](const Json& w, const std::string& r) {
            const std::string level = text(w, r);
            if (level != "actions" && level != "all") fail(r, "expected \"actions\" or \"all\"");
            // Having passed the check above, a level other than "all" must be "actions", which
            // equals the default of false.
            s.journal_all = level == "all";
        });
    });
    return s;
}
// Once a "clock" object is present its mode is required. The virtual clock is the default, so that
// mode changes nothing in the spec.
void SceneLoader::clock(SceneSpec& s, const Json& v, const std::string& q) {
    object(v, q, {"mode", "scale"});
    const std::string mode = text(required(v, "mode", q), key_path(q, "mode"));
    if (mode == "virtual") {
        // Refused instead of ignored, so a writer does not believe that a scale slows down or
        // speeds up a virtual clock.
        if (v.contains("scale")) fail(key_path(q, "scale"), "only a real clock has a scale");
        return;
    }
    if (mode != "real") fail(key_path(q, "mode"), "expected \"virtual\" or \"real\"");
    s.virtual_clock = false;
    optional_key(v, "scale", q, [&](const Json& w, const std::string& r) {
        s.scale = number(w, r);
        // Bounded so scaled pauses and the scaled clock stay meaningful.
        if (!(s.scale >= 1e-6 && s.scale <= 1000))
            fail(r, "must be a number from 0.000001 to 1000");
    });
}
// Each override is stored under its key as written, with the output and exit status to answer
// with.
void SceneLoader::pgrep(SceneSpec& s, const Json& v, const std::string& q) {
    object(v, q, {"available", "overrides"});
    optional_key(v, "available", q,
                 [&](const Json& w, const std::string& r) { s.pgrep_available = boolean(w, r); });
    optional_key(v, "overrides", q, [&](const Json& w, const std::string& r) {
        if (!w.is_object()) fail(r, "expected an object");
        for (const auto& item : w.items()) {
            const std::string t = key_path(r, item.key());
            const Json& o = object(item.value(), t, {"stdout", "exit"});
            // Created anew for each entry, so nothing carries over from the one before. An empty
            // entry {} is still stored, as an answer with no output and exit status 0.
            PgrepOverride ov;
            optional_key(o, "stdout", t,
                         [&](const Json& x, const std::string& u) { ov.stdout_text = text(x, u); });
            optional_key(o, "exit", t, [&](const Json& x, const std::string& u) {
                ov.exit_code = static_cast<int>(integer(x, u));
            });
            s.pgrep_overrides[item.key()] = ov;
        }
    });
}
// Both keys are required. The addProcess effect uses this reader too, so a change here alters what
// that effect accepts.
Process SceneLoader::process(const Json& v, const std::string& q) {
    object(v, q, {"pid", "name"});
    return Process{pid_of(required(v, "pid", q), key_path(q, "pid")),
                   text(required(v, "name", q), key_path(q, "name"))};
}
void SceneLoader::clipboard(SceneSpec& s, const Json& v, const std::string& q) {
    object(v, q, {"text", "readUnavailable", "writeError", "writeExitStatus"});
    optional_key(v, "text", q,
                 [&](const Json& w, const std::string& r) { s.clipboard = text(w, r); });
    optional_key(v, "readUnavailable", q, [&](const Json& w, const std::string& r) {
        s.clipboard_read_unavailable = boolean(w, r);
    });
    optional_key(v, "writeError", q, [&](const Json& w, const std::string& r) {
        // Null means no error, the same as leaving the key out. An empty text is different: it
        // fills the optional and so counts as an error being set.
        if (!w.is_null()) s.clipboard_write_error = text(w, r);
    });
    optional_key(v, "writeExitStatus", q, [&](const Json& w, const std::string& r) {
        const auto status = integer(w, r);
        // An exit status on the platform has eight bits, so 256 or -1 could not come from a real
        // process. The test runs on the wide integer, before the cast to int.
        if (status < 0 || status > 255) fail(r, "exit status must be 0 to 255");
        s.clipboard_write_exit = static_cast<int>(status);
    });
}
void SceneLoader::events(SceneSpec& s, const Json& v, const std::string& q) {
    object(v, q, {"sourceFails", "failKinds"});
    optional_key(v, "sourceFails", q,
                 [&](const Json& w, const std::string& r) { s.source_fails = boolean(w, r); });
    optional_key(v, "failKinds", q, [&](const Json& w, const std::string& r) {
        array(w, r);
        // Each kind sets its own flag, so order and repeats do not matter. ["key", "scroll"] makes
        // those two fail and leaves mouse events alone.
        for (std::size_t i = 0; i < w.size(); ++i) {
            const std::string kind = text(w[i], index_path(r, i));
            if (kind == "key")
                s.fail_key = true;
            else if (kind == "mouse")
                s.fail_mouse = true;
            else if (kind == "scroll")
                s.fail_scroll = true;
            else
                fail(index_path(r, i), "expected \"key\", \"mouse\" or \"scroll\"");
        }
    });
}
// Replaces the default display list as a whole. An empty array is refused, so a loaded scene has
// at least one display whether or not the key is given.
void SceneLoader::displays(SceneSpec& s, const Json& v, const std::string& q) {
    array(v, q);
    if (v.empty() || v.size() > k_max_displays)
        fail(q, "expected 1 to " + std::to_string(k_max_displays) + " displays");
    // SceneSpec starts with one display of 1440 by 900. Without this call it would stay in front
    // of those listed in the scene.
    s.displays.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string r = index_path(q, i);
        const Json& d = object(v[i], r, {"x", "y", "w", "h", "scale"});
        display::Display out;
        // The position is optional and may be negative, as for a display placed left of or above
        // the origin. Width and height have no usable default and are required.
        optional_key(d, "x", r, [&](const Json& w, const std::string& t) { out.x = number(w, t); });
        optional_key(d, "y", r, [&](const Json& w, const std::string& t) { out.y = number(w, t); });
        out.width = number(required(d, "w", r), key_path(r, "w"));
        out.height = number(required(d, "h", r), key_path(r, "h"));
        optional_key(d, "scale", r,
                     [&](const Json& w, const std::string& t) { out.scale = number(w, t); });
        // Tested after the optional scale has been read, so one check covers the given and the
        // default scale. The negated form would refuse a NaN as well.
        if (!(out.width > 0) || !(out.height > 0) || !(out.scale > 0))
            fail(r, "size and scale must be positive");
        s.displays.push_back(out);
    }
}
// Reads one application. The pid is required; the other keys fall back to the AppSpec defaults.
AppSpec SceneLoader::app(const Json& v, const std::string& q) {
    object(v, q,
           {"pid", "electron", "createFails", "unresponsive", "focusedWindow", "windows", "focused",
            "windowsAnswerFocus", "attrs"});
    AppSpec a;
    a.pid = pid_of(required(v, "pid", q), key_path(q, "pid"));
    optional_key(v, "electron", q, [&](const Json& w, const std::string& r) {
        object(w, r, {"on", "revealAfterMs", "hideWhenCleared"});
        // The gate is built locally and assigned at the end. The presence of "electron" is what
        // creates it, so an empty object still gives a gate, with the mode any, no delay and no
        // hiding.
        GateSpec g;
        optional_key(w, "on", r, [&](const Json& x, const std::string& t) {
            const std::string on = text(x, t);
            if (on == "any")
                g.on = GateSpec::On::any;
            else if (on == "both")
                g.on = GateSpec::On::both;
            else if (on == "AXManualAccessibility")
                g.on = GateSpec::On::manual;
            else if (on == "AXEnhancedUserInterface")
                g.on = GateSpec::On::enhanced;
            else
                fail(t, "expected \"any\", \"both\", \"AXManualAccessibility\" or "
                        "\"AXEnhancedUserInterface\"");
        });
        optional_key(w, "revealAfterMs", r, [&](const Json& x, const std::string& t) {
            g.reveal_after_ms = non_negative(x, t);
        });
        optional_key(w, "hideWhenCleared", r, [&](const Json& x, const std::string& t) {
            g.hide_when_cleared = boolean(x, t);
        });
        a.gate = g;
    });
    optional_key(v, "createFails", q,
                 [&](const Json& w, const std::string& r) { a.create_fails = boolean(w, r); });
    optional_key(v, "unresponsive", q,
                 [&](const Json& w, const std::string& r) { a.unresponsive = boolean(w, r); });
    // Four cases come out of one key. Left out, it keeps the default first; null means missing; a
    // text names a window by id; {"value": ...} gives a typed answer, for example an error.
    optional_key(v, "focusedWindow", q, [&](const Json& w, const std::string& r) {
        if (w.is_null()) {
            a.focused_window = AppSpec::FocusedWindow::missing;
        } else if (w.is_string()) {
            a.focused_window = AppSpec::FocusedWindow::window;
            // The id is stored without checking it against "windows", which are read after this
            // key.
            a.focused_window_id = w.get<std::string>();
        } else {
            object(w, r, {"value"});
            a.focused_window = AppSpec::FocusedWindow::value;
            a.focused_window_value = typed(required(w, "value", r), key_path(r, "value"));
        }
    });
    optional_key(v, "windows", q, [&](const Json& w, const std::string& r) {
        array(w, r);
        // The window context supplies the role AXWindow to an element that states no role and has
        // no "scroll". Elements nested inside it are read as ordinary ones.
        for (std::size_t i = 0; i < w.size(); ++i)
            a.windows.push_back(element(w[i], index_path(r, i), Context::window));
    });
    optional_key(v, "focused", q, [&](const Json& w, const std::string& r) {
        // Here null equals leaving the key out, and focused stays empty. This differs from
        // "focusedWindow" above, where null is a case of its own.
        if (!w.is_null()) a.focused = text(w, r);
    });
    optional_key(v, "windowsAnswerFocus", q, [&](const Json& w, const std::string& r) {
        a.windows_answer_focus = boolean(w, r);
    });
    optional_key(v, "attrs", q, [&](const Json& w, const std::string& r) { attrs(a.attrs, w, r); });
    return a;
}

// The boundary for exceptions raised while a scene is read: callers get either a complete spec or
// one line of error text.
std::expected<SceneSpec, std::string> parse_scene(std::string_view text) {
    auto json = parse_strict(text, "scene");
    if (!json) return std::unexpected(json.error());
    try {
        // A new loader for each call starts the element and effect counts afresh, so one scene
        // does not use up the caps of the next.
        return SceneLoader().scene(*json);
    } catch (const LoadError& e) {
        // LoadError does not derive from std::exception, so it needs a handler of its own. Its
        // text already starts with the key path.
        return std::unexpected(e.text);
    } catch (const std::exception& e) {
        // Catches what the JSON or standard library may throw, such as a failed allocation. Such a
        // message has no key path, so the prefix at least says that it concerns the scene.
        return std::unexpected(std::string("scene: ") + e.what());
    }
}

} // namespace platform::sim
