#pragma once
// The scene as loaded: plain data, no behaviour. The loader (scene_load.cpp) fills it; the
// world (world.hpp) instantiates it and runs it.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ax.hpp"
#include "platform/display.hpp"

namespace platform::sim {

using Json = nlohmann::ordered_json;

// A typed value as the scene writes it; element references stay ids until they are read.
struct Typed {
    enum class Kind { value, element, array, absent, error };
    Kind kind = Kind::value;
    ax::Value value;                      // kind value
    std::string ref;                      // kind element
    std::vector<Typed> items;             // kind array
    ax::Error error = ax::Error::failure; // kind error
};

struct FieldSpec {
    enum class OnSet { accept, reject, ignore, store };
    enum class Paste { append, replace, ignore };
    bool settable = true;
    OnSet on_set = OnSet::accept;
    std::string store;
    Paste paste = Paste::append;
};

struct ScrollSpec {
    std::string target; // the virtual list it scrolls
    bool page = false;
    double page_fraction = 1.0;
    bool value = false;
    bool row_scroll_to_visible = false;
    bool wheel = true;
    double wheel_line_px = 10;
};

struct VirtualSpec {
    enum class Start { bottom, top, px };
    double row_height = 20;
    double overscan = 0;
    Start start = Start::bottom;
    double start_px = 0;
    std::int64_t settle_ms = 0;
};

// Who is frontmost: nobody, a pid, or this process.
struct Who {
    enum class Kind { none, pid, self };
    Kind kind = Kind::none;
    std::int32_t pid = 0;
};

struct ElementSpec;
using SpecPtr = std::shared_ptr<const ElementSpec>;

struct Effect {
    enum class Kind {
        show,
        hide,
        set_attr,
        clipboard,
        focus,
        frontmost,
        set_children,
        add_process,
        remove_process,
        trusted,
        idle,
        scroll_to
    };
    enum class Where { px, top, bottom };
    Kind kind = Kind::show;
    std::string el;                  // show, hide, focus, set_attr, set_children; list of scroll_to
    std::optional<std::int32_t> pid; // set_attr on "app"; add/remove process
    std::string text;                // clipboard text; attribute of set_attr; process name
    Typed value;                     // set_attr
    Who who;                         // frontmost
    bool flag = false;               // trusted
    double number = 0;               // idle seconds; scroll_to offset
    Where where = Where::px;         // scroll_to
    std::vector<SpecPtr> children;   // set_children
};
using Effects = std::vector<Effect>;

struct ElementSpec {
    std::optional<std::string> id;
    std::map<std::string, Typed> attrs; // "AXRole", "AXTitle" … and raw overrides
    std::optional<ax::Rect> frame;
    std::vector<std::string> actions;
    std::vector<std::string> fail_actions;
    bool focusable = false;
    std::optional<FieldSpec> field;
    bool hidden = false;
    std::vector<std::pair<std::string, Effects>> on; // "AXPress", "click", "set:AXValue" …
    std::vector<SpecPtr> children;                   // the rows, for a virtual list
    std::optional<ScrollSpec> scroll;
    std::optional<VirtualSpec> virt;
};

struct Cond {
    enum class Kind { at, set, action, key, click, paste, scrolled, clipboard_read };
    Kind kind = Kind::at;
    std::int64_t at_ms = 0;
    std::optional<std::int32_t> pid;
    std::optional<std::string> el;
    std::string name; // attribute of set; action name
    std::optional<Typed> value;
    std::uint16_t code = 0;
    std::optional<std::uint64_t> flags;
    std::optional<bool> down;
    std::optional<std::int64_t> click_state;
    std::optional<ax::Point> at_point;
    double tol = 1;
    bool reached_top = false;
    std::int64_t count = 1;
};

struct Trigger {
    Cond when;
    std::int64_t after_ms = 0;
    bool repeat = false;
    Effects effects;
};

struct GateSpec {
    enum class On { any, both, manual, enhanced };
    On on = On::any;
    std::int64_t reveal_after_ms = 0;
    bool hide_when_cleared = false;
};

struct AppSpec {
    enum class FocusedWindow { first, missing, window, value };
    std::int32_t pid = 0;
    std::optional<GateSpec> gate;
    bool create_fails = false;
    bool unresponsive = false;
    FocusedWindow focused_window = FocusedWindow::first;
    std::string focused_window_id;
    Typed focused_window_value;
    std::vector<SpecPtr> windows;
    std::optional<std::string> focused;
    bool windows_answer_focus = true;
    std::map<std::string, Typed> attrs;
};

struct Process {
    std::int32_t pid = 0;
    std::string name;
};

struct PgrepOverride {
    std::string stdout_text;
    int exit_code = 0;
};

struct SceneSpec {
    bool virtual_clock = true;
    double scale = 1;
    bool trusted = true;
    std::optional<std::int32_t> self_pid;
    bool pgrep_available = true;
    std::map<std::string, PgrepOverride> pgrep_overrides;
    std::vector<Process> processes;
    Who frontmost;
    std::vector<AppSpec> apps;
    std::string clipboard;
    bool clipboard_read_unavailable = false;
    std::optional<std::string> clipboard_write_error;
    int clipboard_write_exit = 0; // pbcopy exits with this status without taking the text
    bool source_fails = false;
    bool fail_key = false;
    bool fail_mouse = false;
    bool fail_scroll = false;
    ax::Point pointer;
    bool pointer_read_fails = false;
    std::vector<display::Display> displays{display::Display{0, 0, 1440, 900, 1}};
    double idle_seconds = 0;
    std::map<std::string, std::int32_t> installed;
    bool open_url_available = true;
    std::vector<Trigger> triggers;
    bool journal_all = false;
    // What one accessibility round trip into an app costs, spent on the desktop's clock.
    std::int64_t round_trip_micros = 0;
    bool batched_reads = true; // false: several attributes at once are not offered
};

// Scene caps: a scene is outside input.
inline constexpr std::size_t k_max_scene_bytes = 16u << 20;
inline constexpr std::size_t k_max_depth = 512;
inline constexpr std::size_t k_max_elements = 200000;
inline constexpr std::size_t k_max_triggers = 10000;
inline constexpr std::size_t k_max_effects = 100000;
inline constexpr std::size_t k_max_processes = 10000;
inline constexpr std::size_t k_max_displays = 64;

// A refusal inside the loader; caught at its boundary and answered as an error text.
struct LoadError {
    std::string text;
};
[[noreturn]] void fail(const std::string& path, std::string_view what);

// The fixed expansion of a macro ("slack.row", "zalo.row", "wa.row") as element JSON.
Json expand_macro(const std::string& name, const Json& with, const std::string& element_path);

// Parses and checks a scene; the error names the key path ("scene.apps[0].titel: unknown key").
std::expected<SceneSpec, std::string> parse_scene(std::string_view text);

// Checks size, nesting and duplicate keys, then parses; never throws.
std::expected<Json, std::string> parse_strict(std::string_view text, std::string_view what);

} // namespace platform::sim
