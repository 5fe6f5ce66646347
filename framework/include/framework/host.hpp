#pragma once
// What a host (headless, web, desktop) overrides, and what the framework core offers it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace framework {

namespace detail {
class Core;
}

// Frames larger than this are refused before parsing.
inline constexpr std::size_t k_max_frame_bytes = 8 * 1024 * 1024;

// The core's side of a host: a host hands inbound frames in and drains outbound frames out.
class HostContext {
public:
    explicit HostContext(std::shared_ptr<detail::Core> core);

    // Runs the ready event: the setup routine. Main thread, once. Error = setup failure text.
    std::expected<void, std::string> ready();

    // A page connected (or reconnected) for `label`: the listeners, channel ids and unsent
    // frames of an earlier page are dropped; its late answers and channel messages too.
    void page_connected(const std::string& label);
    // The page of `label` is gone (its connection closed): events no longer count it as a
    // listener, and what was queued for it is dropped.
    void page_closed(const std::string& label);
    // One page -> native frame (the IPC protocol). Bad frames are answered with an error frame
    // when they carry an id, else dropped; they never throw. Framework commands and the
    // command table run on the calling thread; slow bodies move to the runtime themselves.
    void receive(const std::string& label, std::string_view frame);
    // Every outbound frame queued for `label`, in order, serialised. Safe from any thread.
    std::vector<std::string> drain(const std::string& label);
    // Queues a host frame (e.g. {"kind":"window",…}) for the current page of `label`, in order
    // with everything else. Safe from any thread.
    void send_frame(const std::string& label, const Json& frame);

    // Lets the host deliver window-event stream items (close requested, focus, blur).
    void window_event(const WindowEvent& ev);
    // For a host whose loop can run no more (its display went away), which ends the process
    // right after: raises the exit request and the exit with `code` now, on the calling thread;
    // nothing when an exit already raised them.
    void exit_in_place(int code);

    AppHandle handle() const;
    // Routes added with Builder::control_route; nullptr when none matches.
    const ControlFn* control_route(const std::string& method, const std::string& path) const;
    // {label:{visible,focused,x,y,width,height}}
    Json windows_model() const;

private:
    std::shared_ptr<detail::Core> m_core;
};

class Host {
public:
    virtual ~Host() = default;

    // Runs the event loop on the calling (main) thread: calls ctx.ready() first, and ends with
    // the exit code. A setup failure prints "Failed to setup app: {reason}" and ends with 1.
    virtual int run_impl(HostContext& ctx) = 0;
    // Queues `task` for the main thread; called from any thread.
    virtual void post_main_impl(std::function<void()> task) = 0;
    // Ends the loop with `code`; called on the main thread, after the exit request ran.
    virtual void quit_impl(int code) = 0;
    // Relaunches at once; called on the thread that asked (AppHandle::restart).
    virtual void restart_impl() = 0;
    // The outbound queue of `label` has new frames; the host drains them (any thread).
    virtual void frames_ready_impl(const std::string& label) = 0;
    // Window and tray changes, reported on the main thread.
    virtual void window_changed_impl(const std::string& /*label*/) {}
    virtual void tray_changed_impl() {}
    // The app was built; `ctx` (a copy may be kept) stays usable for the app's lifetime.
    virtual void attached_impl(HostContext& /*ctx*/) {}
    // A page asked to start dragging its window (fw:window.start_dragging).
    virtual void start_dragging_impl(const std::string& /*label*/) {}
    // The screen that Window::center centres on, in physical pixels, when the host reports no
    // monitors.
    virtual PhysicalSize screen_size() const { return {1920, 1080}; }
    // The displays in physical pixels with their scale factors, the primary one first; empty
    // for a host without a screen of its own (headless, web). Any thread.
    virtual std::vector<Monitor> monitors() const { return {}; }
    // The pointer in physical pixels; none when the host has no screen or cannot tell.
    // Any thread.
    virtual std::optional<PhysicalPosition> cursor_position() const { return std::nullopt; }

    // Plugin forms; the defaults are the framework's recording forms.
    virtual std::unique_ptr<OpenerPlugin> make_opener();
    virtual std::unique_ptr<NotificationPlugin> make_notification();
    virtual std::unique_ptr<GlobalShortcutPlugin> make_global_shortcut(ShortcutHandler handler,
                                                                       HostContext& ctx);
    virtual std::unique_ptr<AutostartPlugin> make_autostart(std::vector<std::string> args,
                                                            HostContext& ctx);
};

// For restart_impl: replaces this process with the same program and arguments, after flushing
// the output streams. Returns only when that failed, with the reason.
std::string exec_self();

} // namespace framework
