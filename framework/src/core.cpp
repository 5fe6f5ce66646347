// The core's window table, managed state, main-thread hand-off and lifecycle.
#include <cmath>
#include <iostream>

#include "core.hpp"

namespace framework::detail {

Monitor primary_monitor(const std::shared_ptr<Host>& host) {
    if (host) {
        auto monitors = host->monitors();
        // A scale factor of zero or less would give windows without a usable size, so such a
        // monitor is passed over for the plain screen size.
        if (!monitors.empty() && monitors.front().scale_factor > 0) return monitors.front();
        return Monitor{{0, 0}, host->screen_size(), 1.0};
    }
    // With no host to ask, a fixed size stands in so that the window sizes can still be worked
    // out.
    return Monitor{{0, 0}, {1920, 1080}, 1.0};
}

// An 800x600 window on a 1920x1080 monitor at 0,0 lands at 560,240. One 2200 wide gets x = -140,
// hanging over both sides equally.
PhysicalPosition centred(const Monitor& on, PhysicalSize size) {
    return {on.position.x + (on.size.width - size.width) / 2,
            on.position.y + (on.size.height - size.height) / 2};
}

Core::Core(Manifest manifest, std::weak_ptr<Host> host, CoreParts parts)
    : m_manifest(std::move(manifest)), m_host(std::move(host)), m_parts(std::move(parts)),
      m_runtime(make_runtime()) {
    // Every window opens on the primary display: its size is the declared (logical) size times
    // that display's scale factor, and a centred window is centred on it.
    const Monitor primary = primary_monitor(m_host.lock());
    for (const auto& cfg : m_manifest.windows) {
        WindowSnapshot w;
        w.label = cfg.label;
        w.visible = cfg.visible;
        w.scale_factor = primary.scale_factor;
        // Rounded to the nearest pixel, halves away from zero: a width of 402 at scale 1.25 is
        // 502.5 and becomes 503.
        w.size = {static_cast<int>(std::lround(cfg.width * w.scale_factor)),
                  static_cast<int>(std::lround(cfg.height * w.scale_factor))};
        // A window that is not centred keeps 0,0, whatever the primary monitor's own origin is.
        if (cfg.center) w.position = centred(primary, w.size);
        m_windows.emplace(cfg.label, w);
        m_pages.emplace(cfg.label, PageState{});
    }
}

// The reset has to be explicit: m_runtime is declared before the state, window and page tables, so
// the default order would destroy those first, while workers could still use them.
Core::~Core() {
    // Workers first: nothing may run against a half-destroyed core.
    m_runtime.reset();
}

const ControlFn* Core::control_route(const std::string& method, const std::string& path) const {
    auto it = m_parts.routes.find({method, path});
    return it == m_parts.routes.end() ? nullptr : &it->second;
}

std::shared_ptr<void> Core::state_get(std::type_index type) {
    std::lock_guard lock(m_state_mutex);
    auto it = m_states.find(type);
    return it == m_states.end() ? nullptr : it->second;
}

// Ignoring null keeps state_get clear: a null from there means nothing was put.
void Core::state_put(std::type_index type, std::shared_ptr<void> value) {
    if (!value) return;
    std::lock_guard lock(m_state_mutex);
    m_states.try_emplace(type, std::move(value));
}

// ---- windows ----

std::vector<std::string> Core::window_labels() const {
    // Taken from the manifest to keep the declared order; m_windows would give the labels sorted.
    std::vector<std::string> out;
    for (const auto& w : m_manifest.windows)
        out.push_back(w.label);
    return out;
}

std::expected<WindowSnapshot, std::string> Core::window_snapshot(const std::string& label) const {
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return std::unexpected("window not found: " + label);
    return it->second;
}

// `change` runs with m_windows_mutex held, so it must not call back into functions that lock the
// window table: the mutex is not recursive. The host is notified after the lock is released, even
// if nothing changed.
std::expected<void, std::string>
Core::change_window(const std::string& label, const std::function<void(WindowSnapshot&)>& change) {
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) return std::unexpected("window not found: " + label);
        change(it->second);
    }
    notify_window_changed(label);
    return {};
}

std::expected<void, std::string> Core::focus_window(const std::string& label) {
    std::vector<std::string> changed;
    {
        std::lock_guard lock(m_windows_mutex);
        // Checked before the loop, so an unknown label leaves the present focus alone.
        if (!m_windows.contains(label)) return std::unexpected("window not found: " + label);
        for (auto& [l, w] : m_windows) {
            const bool focus = l == label;
            // Only windows whose flag flips are reported: moving the focus from A to B notifies
            // both, and focusing B again notifies none.
            if (w.focused != focus) changed.push_back(l);
            w.focused = focus;
        }
    }
    for (const auto& l : changed)
        notify_window_changed(l);
    return {};
}

Json Core::windows_model() const {
    std::lock_guard lock(m_windows_mutex);
    Json out = Json::object();
    for (const auto& cfg : m_manifest.windows) {
        // The constructor made an entry for every declared window, so at finds each label.
        const auto& w = m_windows.at(cfg.label);
        out[cfg.label] = {{"visible", w.visible},  {"focused", w.focused},
                          {"x", w.position.x},     {"y", w.position.y},
                          {"width", w.size.width}, {"height", w.size.height}};
    }
    return out;
}

void Core::window_event(const WindowEvent& ev) {
    {
        std::lock_guard lock(m_windows_mutex);
        if (!m_windows.contains(ev.label)) return;
    }
    // The table is updated before the program's handler is posted, so the handler sees the new
    // focus. When the focus moves from A to B, "B focused" and "A blurred" may come in either
    // order: B ends up focused both ways.
    if (ev.kind == WindowEventKind::focused) (void)focus_window(ev.label);
    if (ev.kind == WindowEventKind::blurred)
        (void)change_window(ev.label, [](WindowSnapshot& w) { w.focused = false; });
    // The weak pointer lets the core go while the task still waits; the event is then dropped.
    post_main([weak = weak_from_this(), ev] {
        auto core = weak.lock();
        if (core && core->m_parts.on_window_event)
            core->m_parts.on_window_event(core->handle(), ev);
    });
}

// Only the label travels with the task; the window's state is not captured here.
void Core::notify_window_changed(const std::string& label) {
    post_main([weak = m_host, label] {
        if (auto host = weak.lock()) host->window_changed_impl(label);
    });
}

void Core::tray_changed() {
    post_main([weak = m_host] {
        if (auto host = weak.lock()) host->tray_changed_impl();
    });
}

// ---- main thread and lifecycle ----

void Core::post_main(std::function<void()> task) {
    // Without a host the task is dropped, and the caller gets no sign of it.
    if (auto host = m_host.lock()) host->post_main_impl(std::move(task));
}

void Core::set_run_event(RunEventFn fn) {
    std::lock_guard lock(m_run_mutex);
    m_run_event = std::move(fn);
}

void Core::run_event(const RunEvent& ev) {
    RunEventFn fn;
    {
        std::lock_guard lock(m_run_mutex);
        // Copied under the lock and called outside it, so the function may itself call
        // set_run_event without a deadlock.
        fn = m_run_event;
    }
    if (fn) fn(handle(), ev);
}

std::expected<void, std::string> Core::ready() {
    {
        std::lock_guard lock(m_run_mutex);
        if (m_ready) return std::unexpected(std::string("the app is already running"));
        // Set before setup runs, so a failed setup also uses up the one start: a second call is
        // refused.
        m_ready = true;
    }
    if (m_parts.setup) {
        // An exception derived from std::exception becomes an ordinary error, and the ready event
        // is not raised then.
        try {
            if (auto ok = m_parts.setup(handle()); !ok) return ok;
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    run_event({RunEventKind::ready, 0});
    return {};
}

void Core::exit(int code) {
    // Set on the calling thread, so exiting() is already true before the main thread gets to the
    // task.
    m_exiting = true;
    post_main([weak = weak_from_this(), code] {
        auto core = weak.lock();
        if (!core) return;
        // Marked before the events and the host's quit, so a host that calls exit_in_place while
        // quitting does not raise them again.
        core->m_exit_raised = true;
        core->run_event({RunEventKind::exit_requested, code});
        if (auto host = core->host()) host->quit_impl(code);
        core->run_event({RunEventKind::exit, code});
    });
}

void Core::exit_in_place(int code) {
    m_exiting = true;
    // The exchange tests and sets in one step, so of two threads calling at once only one raises
    // the events.
    if (m_exit_raised.exchange(true)) return;
    run_event({RunEventKind::exit_requested, code});
    run_event({RunEventKind::exit, code});
}

void Core::restart() {
    // Called directly on the calling thread, not posted, and without raising run events here.
    if (auto host = m_host.lock()) host->restart_impl();
}

} // namespace framework::detail
