#pragma once
// The framework core shared by the public handles. Internal: hosts and programs see only the
// public headers.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/host.hpp"

namespace framework::detail {

// dump_json's text appended to `out`.
void append_json(std::string& out, const Json& value, int indent = -1);

std::expected<void, std::string> validate_manifest(const Manifest& m);
std::expected<void, std::string> validate_icon(const Icon& icon, const std::string& what);

// The host's first monitor; without one (or without a host), its screen at scale 1.
Monitor primary_monitor(const std::shared_ptr<Host>& host);
// The top-left corner that centres a window of `size` on `on` (physical pixels).
PhysicalPosition centred(const Monitor& on, PhysicalSize size);

// The runtime as its core owns it: `stop` ends the workers and waits, within a bound, for the
// blocking tasks in flight; afterwards nothing it was given runs.
class OwnedRuntime : public Runtime {
public:
    virtual void stop() = 0;
};
std::unique_ptr<OwnedRuntime> make_runtime();

// The id of a channel argument {"__channel__": N}; none for anything else.
std::optional<std::uint64_t> channel_ref(const Json& j);

std::unique_ptr<OpenerPlugin> make_recording_opener();
std::unique_ptr<NotificationPlugin> make_recording_notification();
std::unique_ptr<GlobalShortcutPlugin> make_recording_shortcuts(ShortcutHandler handler,
                                                               AppHandle app);
std::unique_ptr<AutostartPlugin> make_recording_autostart(std::vector<std::string> args);

// One channel of one page. `next_index` is guarded by the core's page lock.
struct ChannelState {
    std::weak_ptr<Core> core;
    std::string label;
    std::uint64_t id = 0;
    std::uint64_t epoch = 0;
    std::uint64_t next_index = 0;
    bool released = false; // its command answered; later sends are dropped
};

// The one tray icon's model.
class TrayModel {
public:
    std::expected<void, std::string> build(TrayConfig config);
    bool exists() const;
    std::expected<void, std::string> set_tooltip(const std::string& text);
    std::expected<void, std::string> set_item_text(const std::string& id, const std::string& text);
    std::expected<void, std::string> set_item_enabled(const std::string& id, bool enabled);
    // The handler a click on `id` runs; the caller runs it on the main thread.
    std::expected<std::function<void(const std::string&)>, std::string>
    click_handler(const std::string& id) const;
    Json model() const;

private:
    mutable std::mutex m_mutex;
    std::optional<TrayConfig> m_config;
};

struct Plugins {
    std::unique_ptr<OpenerPlugin> opener;
    std::unique_ptr<NotificationPlugin> notification;
    std::unique_ptr<GlobalShortcutPlugin> global_shortcut;
    std::unique_ptr<AutostartPlugin> autostart;
};

// What the builder hands the core.
struct CoreParts {
    CommandTable table;
    WindowEventFn on_window_event;
    SetupFn setup;
    std::map<std::pair<std::string, std::string>, ControlFn> routes;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(Manifest manifest, std::weak_ptr<Host> host, CoreParts parts);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const Manifest& manifest() const { return m_manifest; }
    AppHandle handle() { return AppHandle(weak_from_this()); }
    std::shared_ptr<Host> host() const { return m_host.lock(); }
    Plugins& plugins() { return m_plugins; }
    TrayModel& tray() { return m_tray; }
    Runtime& runtime() { return *m_runtime; }
    // Stops the runtime; called by the owner before it lets the core go.
    void shutdown() { m_runtime->stop(); }
    Clock& clock() { return m_clock; }
    std::atomic<bool>& accessory_policy() { return m_accessory; }
    const ControlFn* control_route(const std::string& method, const std::string& path) const;

    std::shared_ptr<void> state_get(std::type_index type);
    void state_put(std::type_index type, std::shared_ptr<void> value);

    // Windows (core.cpp).
    std::vector<std::string> window_labels() const;
    std::expected<WindowSnapshot, std::string> window_snapshot(const std::string& label) const;
    std::expected<void, std::string>
    change_window(const std::string& label, const std::function<void(WindowSnapshot&)>& change);
    // Gives `label` the focus and takes it from every other window.
    std::expected<void, std::string> focus_window(const std::string& label);
    Json windows_model() const;
    void window_event(const WindowEvent& ev);
    void tray_changed();

    // Main thread and lifecycle (core.cpp).
    void post_main(std::function<void()> task);
    void set_run_event(RunEventFn fn);
    std::expected<void, std::string> ready();
    void exit(int code);
    // The exit's run events now, on the calling thread, unless an exit raised them already.
    void exit_in_place(int code);
    bool exiting() const { return m_exiting.load(std::memory_order_relaxed); }
    void restart();

    // IPC (ipc.cpp).
    void receive(const std::string& label, std::string_view frame);
    void page_connected(const std::string& label);
    // The page of `label` went away: it listens no more, until a page connects again.
    void page_closed(const std::string& label);
    std::vector<std::string> drain(const std::string& label);
    void queue_frame(const std::string& label, const Json& frame);
    // The number of pages the event was queued for.
    std::size_t emit(const std::string& event, const Json& payload);
    std::size_t listener_count(const std::string& event);
    // Registers channel `id` for the current page of `label`; an id is used once per page.
    // With `epoch`, only while that page is still the current one.
    std::expected<std::shared_ptr<ChannelState>, std::string>
    open_channel(const std::string& label, const std::string& command, std::uint64_t id,
                 std::optional<std::uint64_t> epoch = std::nullopt);
    void send_channel(ChannelState& channel, const Json& message);

private:
    struct PageState {
        std::uint64_t epoch = 0;
        std::deque<std::string> outbound;
        std::map<std::uint64_t, std::string> listeners; // listener id -> event
        std::set<std::uint64_t> channels;
    };
    struct Call {
        std::string label;
        std::uint64_t epoch = 0;
        std::uint64_t id = 0;
        // The channels opened for this call's arguments, released with its answer.
        std::vector<std::shared_ptr<ChannelState>> channels;
    };

    void run_event(const RunEvent& ev);
    void notify_window_changed(const std::string& label);
    // Appends a serialised frame to the page of `label` when `epoch` (if given) is still current.
    void push(const std::string& label, std::optional<std::uint64_t> epoch, std::string frame);
    void answer(const Call& call, const CommandResult& result);
    // Frees the page's ids of `call`'s channels so the page may use them again.
    void release_channels(const Call& call);
    void handle_invoke(Call& call, const Json& frame);
    void dispatch_program(const Call& call, Invoke invoke);
    CommandResult dispatch_framework(const Call& call, const Invoke& invoke);
    // Every channel it opens is also added to `call`, so a refusal half-way still frees them.
    std::expected<std::map<std::string, std::shared_ptr<ChannelState>>, std::string>
    open_argument_channels(Call& call, const std::string& command, const Json& args);
    CommandResult listen(const Call& call, const Invoke& invoke);
    CommandResult unlisten(const Call& call, const Invoke& invoke);

    Manifest m_manifest;
    std::weak_ptr<Host> m_host;
    CoreParts m_parts;
    Plugins m_plugins;
    TrayModel m_tray;
    Clock m_clock;
    std::atomic<bool> m_accessory{false};
    std::atomic<bool> m_exiting{false};
    std::atomic<bool> m_exit_raised{false}; // an exit's run events ran, or are running
    std::unique_ptr<OwnedRuntime> m_runtime;

    std::mutex m_state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;

    mutable std::mutex m_windows_mutex;
    std::map<std::string, WindowSnapshot> m_windows;

    std::mutex m_pages_mutex;
    std::map<std::string, PageState> m_pages;
    std::uint64_t m_next_listener = 1;
    std::uint64_t m_next_epoch = 1;

    std::mutex m_run_mutex;
    RunEventFn m_run_event;
    bool m_ready = false;
};

} // namespace framework::detail
