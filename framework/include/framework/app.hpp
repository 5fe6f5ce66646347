#pragma once
// Builder, App and AppHandle: the whole application-facing surface of the framework.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "framework/manifest.hpp"
#include "framework/plugins.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace framework {

class Host;
namespace detail {
class Core;
std::shared_ptr<void> state_get(Core&, std::type_index);
void state_put(Core&, std::type_index, std::shared_ptr<void>);
} // namespace detail

// Wall-clock time that the control surface can set or move; background loops read it.
class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    time_point now() const;
    void set(time_point t);                // from now on, time runs on from t
    void advance(std::chrono::seconds by); // jump ahead
    void reset();                          // back to the system clock
    std::int64_t offset_ms() const;

private:
    std::atomic<std::int64_t> m_offset_ms{0};
};

// Worker threads for async work and a separate pool for blocking work.
class Runtime {
public:
    virtual ~Runtime() = default;
    virtual void spawn(std::function<void()> task) = 0;          // async workers
    virtual void spawn_blocking(std::function<void()> task) = 0; // blocking pool (grows)
    // Runs `task` once after `delay` on an async worker.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

enum class RunEventKind { ready, exit_requested, exit };
struct RunEvent {
    RunEventKind kind;
    int code = 0;
};

class AppHandle {
public:
    explicit AppHandle(std::weak_ptr<detail::Core> core);

    // Managed state by type; nullptr when that type was never managed.
    template <typename T>
    std::shared_ptr<T> state() const {
        auto core = m_core.lock();
        if (!core) return nullptr;
        return std::static_pointer_cast<T>(detail::state_get(*core, typeid(T)));
    }
    // Registers state once per type: a second registration keeps the first value.
    template <typename T>
    void manage(std::shared_ptr<T> value) const {
        if (auto core = m_core.lock()) detail::state_put(*core, typeid(T), std::move(value));
    }

    std::optional<Window> window(const std::string& label) const;
    std::vector<std::string> window_labels() const;

    // The host's displays (physical pixels, scale factors), the primary first; empty when the
    // host has no screen of its own or the app has ended.
    std::vector<Monitor> available_monitors() const;
    // The pointer in physical pixels; none when the host cannot tell.
    std::optional<PhysicalPosition> cursor_position() const;

    // Sends the event to every window whose page listens for it. Safe from any thread.
    // Answers how many pages it was queued for: 0 when no connected page listens.
    std::size_t emit(const std::string& event, const Json& payload) const;
    // How many connected pages listen for `event`.
    std::size_t listener_count(const std::string& event) const;

    void run_on_main_thread(std::function<void()> task) const;
    void exit(int code) const; // raises an exit request, then ends the loop with `code`
    void restart() const;      // relaunches at once, without an exit request
    // True from the moment an exit is asked for (before its request reaches the main thread),
    // and once the application has ended: long work asks it to stop at once.
    bool exiting() const;

    Tray tray() const;
    const Manifest& manifest() const;
    std::optional<Icon> default_window_icon() const;

    // $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier>; not created here.
    std::expected<std::filesystem::path, std::string> config_dir() const;

    Runtime& runtime() const;
    Clock& clock() const;

    // Plugins registered with the builder; nullptr when absent.
    OpenerPlugin* opener() const;
    NotificationPlugin* notification() const;
    GlobalShortcutPlugin* global_shortcut() const;
    AutostartPlugin* autostart() const;

    // Activation policy and similar process-wide switches, recorded for the hosts.
    void set_accessory_policy(bool accessory) const;
    bool accessory_policy() const;

    bool valid() const { return !m_core.expired(); }

private:
    std::weak_ptr<detail::Core> m_core;
};

using SetupFn = std::function<std::expected<void, std::string>(AppHandle)>;
using WindowEventFn = std::function<void(AppHandle, const WindowEvent&)>;
using RunEventFn = std::function<void(AppHandle, const RunEvent&)>;
// A control-surface route added by the program (e.g. the simulated desktop), JSON in and out.
using ControlFn = std::function<CommandResult(const Json& body)>;

class App {
public:
    App(std::shared_ptr<detail::Core> core, std::shared_ptr<Host> host);
    // Runs the host's event loop until exit; the exit code. Setup runs at the ready event.
    int run(RunEventFn on_run_event = {});
    AppHandle handle() const;
    Host& host() const { return *m_host; }

private:
    // The host is declared first so it outlives the core's plugins when the App goes.
    std::shared_ptr<Host> m_host;
    std::shared_ptr<detail::Core> m_core;
};

class Builder {
public:
    Builder();
    Builder& plugin(PluginSpec spec);
    Builder& command_table(CommandTable table);
    Builder& on_window_event(WindowEventFn fn);
    Builder& setup(SetupFn fn);
    // Managed state known before setup; first registration per type wins.
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        return manage_erased(typeid(T), std::move(value));
    }
    Builder& control_route(std::string method, std::string path, ControlFn fn);
    // Fails when the manifest is invalid (duplicate or empty labels, a permission set for an
    // unknown window, an icon of the wrong size).
    std::expected<App, std::string> build(Manifest manifest, std::shared_ptr<Host> host);

private:
    Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);

    struct Parts;
    std::shared_ptr<Parts> m_parts;
};

// The settings folder of the app named `identifier`: $XDG_CONFIG_HOME/<identifier>, else
// $HOME/.config/<identifier>; not created here.
std::expected<std::filesystem::path, std::string> config_dir_for(const std::string& identifier);

} // namespace framework
