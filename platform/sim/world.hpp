#pragma once
// The running simulated desktop: one instantiated scene, its clock, its pending effects. Not
// thread-safe by itself: Desktop::Impl holds the lock around every call.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "journal.hpp"
#include "model.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"

namespace platform::sim {

struct Node {
    std::uint64_t key = 0;
    std::int32_t pid = 0;
    std::string name;         // the id, else a path ("w0/2/1", "thread#4")
    std::uint64_t parent = 0; // 0: the application (the node is a window)
    std::size_t index = 0;    // position among the parent's children (a row: its row index)
    SpecPtr spec;
    std::map<std::string, Typed> attrs;
    bool hidden = false;
    std::vector<std::uint64_t> children;
    // A virtual list: row tops (one more than rows; the last is the content height), the
    // offset, and the offset the materialised set follows until it settles.
    std::vector<double> tops;
    double offset = 0;
    double shown_offset = 0;
    std::int64_t settle_at = 0;
};

struct App {
    enum class Gate { closed, pending, open };
    AppSpec spec;           // the scene's settings (windows are instantiated into `windows`)
    bool synthetic = false; // the own process's app when the scene has none
    std::vector<std::uint64_t> windows;
    std::optional<std::uint64_t> focused;
    std::map<std::string, Typed> attrs;
    bool manual = false;
    bool enhanced = false;
    Gate gate = Gate::closed;
    std::int64_t open_at = 0;
    std::unordered_map<std::string, std::uint64_t> names;
    std::unordered_map<std::string, std::uint64_t> scroll_areas; // list name -> area
};

using Materialised = std::optional<std::pair<std::size_t, std::size_t>>;

class World {
public:
    // Instantiates and checks the references of a scene.
    static std::expected<std::unique_ptr<World>, std::string>
    build(SceneSpec spec, Journal& journal, std::uint64_t epoch);

    // Time.
    std::int64_t now() const;
    void tick();                   // applies what fell due by now
    void advance(std::int64_t ms); // virtual clock: steps through what falls due
    // Journals the pause; answers the real time to sleep (zero on a virtual clock, which it
    // advanced).
    std::chrono::milliseconds begin_sleep(std::chrono::milliseconds duration);

    // Accessibility (world_ax.cpp).
    bool trusted_query();
    std::expected<ax::Element, ax::Error> create_app(std::int32_t pid);
    std::expected<ax::Value, ax::Error> copy(const ax::Element& element, std::string_view attr);
    // Several attributes of one element in one request.
    std::expected<std::vector<std::expected<ax::Value, ax::Error>>, ax::Error>
    copy_many(const ax::Element& element, std::span<const std::string_view> attrs);
    std::expected<std::vector<std::string>, ax::Error> attribute_names(const ax::Element& element);
    ax::Error set(const ax::Element& element, std::string_view attr, const ax::Value& value);
    std::expected<bool, ax::Error> settable(const ax::Element& element, std::string_view attr);
    ax::Error perform(const ax::Element& element, std::string_view action);

    // Input (world_input.cpp).
    std::expected<void, std::string> event_source() const;
    std::expected<events::Event, std::string> make_event(events::Event event) const;
    void post(const events::Event& event);
    void warp(ax::Point at);
    std::expected<ax::Point, std::string> read_pointer();
    double idle_seconds();

    // Desktop programs (world_input.cpp): nullopt when argv is not one of them.
    std::optional<std::expected<process::Output, process::RunError>>
    answer(const std::vector<std::string>& argv, const process::Options& options);
    std::int32_t self_pid() const { return m_self_pid; }

    std::vector<display::Display> displays() const { return m_scene.displays; }
    ax::Point pointer() const { return m_pointer; }

    // Accessibility requests answered since the scene was loaded (every element request is one
    // round trip into the app's process).
    std::uint64_t round_trips() const { return m_round_trips; }
    void set_round_trip_micros(std::int64_t micros) { m_scene.round_trip_micros = micros; }

    Json state() const;
    void mark(std::string_view label);
    // True once after a change the state file must show.
    bool take_dirty();

private:
    World(SceneSpec spec, Journal& journal, std::uint64_t epoch);
    std::expected<void, std::string> check() const;

    // Tree (world.cpp).
    std::uint64_t instantiate(const SpecPtr& spec, App& app, std::uint64_t parent,
                              std::size_t index, const std::string& parent_name, bool row);
    void remove_subtree(App& app, std::uint64_t key);
    void layout_rows(Node& list);
    App* app_of(std::int32_t pid);
    const App* app_of(std::int32_t pid) const;
    Node* node(std::uint64_t key);
    const Node* node(std::uint64_t key) const;
    Node* find(const std::string& name, std::optional<std::int32_t> pid);
    bool live(const Node& n) const;
    bool revealed(const App& app) const;
    bool process_exists(std::int32_t pid) const;
    std::vector<std::uint64_t> live_children(const Node& n) const;
    std::optional<std::uint64_t> focused_window(const App& app) const;
    std::optional<ax::Rect> frame_of(const Node& n) const;
    double max_offset(const Node& list) const;
    Materialised materialised(const Node& list, double offset) const;
    Materialised shown(const Node& list) const;
    void set_offset(Node& list, double offset);
    void set_focus(App& app, std::optional<std::uint64_t> key);
    void set_frontmost(std::optional<std::int32_t> pid);
    void set_field(Node& n, ax::Value value, std::string_view cause);
    Node* scroll_list(const App& app, const Node& area);
    const Node* area_of_list(const App& app, const Node& list) const;
    Json who_json(std::optional<std::int32_t> pid) const;

    // Triggers and effects (world_effects.cpp).
    void schedule(std::int64_t due, std::size_t order, const Effects& effects,
                  std::optional<std::int32_t> pid);
    void fire(Cond::Kind kind, const std::function<bool(const Cond&)>& match);
    void react(const Node& n, std::string_view reaction);
    void run_due(std::int64_t until, bool step_clock);
    void apply(const Effect& effect, std::optional<std::int32_t> pid);
    bool is_within(const Node& n, std::string_view name) const;

    // Values (world_ax.cpp).
    std::expected<ax::Value, ax::Error> to_value(const Typed& typed, const App& app) const;
    ax::Element handle(std::int32_t pid, std::uint64_t key) const;
    std::string name_of(const ax::Element& element) const;
    Json value_json(const ax::Value& value) const;
    std::expected<ax::Value, ax::Error> read_app(App& app, std::string_view attr);
    std::expected<ax::Value, ax::Error> read_node(App& app, Node& n, std::string_view attr);
    ax::Error write_app(App& app, std::string_view attr, const ax::Value& value);
    ax::Error write_node(App& app, Node& n, std::string_view attr, const ax::Value& value);
    std::vector<std::string> actions_of(const App& app, const Node& n) const;
    struct Target {
        App* app = nullptr;
        Node* node = nullptr; // null: the application element
    };
    std::expected<Target, ax::Error> resolve(const ax::Element& element);
    void spend_round_trip();
    void journal_request(std::string_view ev, const ax::Element& element, std::string_view attr,
                         ax::Error error, Json extra = nullptr);

    // Input helpers (world_input.cpp).
    std::optional<std::uint64_t> hit_test(ax::Point at) const;
    std::optional<std::uint64_t> hit_in(const Node& n, ax::Point at) const;
    std::optional<std::uint64_t> scroll_hit(ax::Point at) const;
    void paste(std::optional<std::int32_t> to);
    process::Output pgrep(const std::string& name);
    void add_process(std::int32_t pid, const std::string& name);

    SceneSpec m_scene; // settings; apps and triggers are instantiated below
    Journal& m_journal;
    std::uint64_t m_epoch;
    std::int64_t m_now = 0;
    std::chrono::steady_clock::time_point m_start;
    bool m_trusted = true;
    std::int32_t m_self_pid = 0;
    std::vector<Process> m_processes;
    std::optional<std::int32_t> m_frontmost;
    std::vector<App> m_apps;
    std::unordered_map<std::uint64_t, Node> m_nodes;
    std::uint64_t m_next_key = 1;
    std::string m_clipboard;
    std::int64_t m_clipboard_reads = 0;
    ax::Point m_pointer;
    double m_idle = 0;
    std::unordered_map<std::int32_t, std::int64_t> m_requests;
    std::uint64_t m_round_trips = 0;
    std::int64_t m_cost_carry_micros = 0; // spent but below one clock millisecond

    struct Pending {
        std::int64_t due = 0;
        std::size_t order = 0;
        std::uint64_t seq = 0;
        Effects effects;
        std::optional<std::int32_t> pid;
    };
    std::vector<Pending> m_pending;
    std::uint64_t m_pending_seq = 0;
    std::vector<bool> m_fired;
    bool m_dirty = true;
};

inline constexpr std::uint64_t k_dangling = ~std::uint64_t{0};

} // namespace platform::sim
