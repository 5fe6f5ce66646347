// Window handles: every call reads or changes the window state kept by the core.
#include "core.hpp"

namespace framework {

// The handle holds only a label and a weak reference, so it neither keeps the application alive
// nor stores window state. It may outlive the core, and its calls then return an error.
Window::Window(std::string label, std::weak_ptr<detail::Core> core)
    : m_label(std::move(label)), m_core(std::move(core)) {}

namespace {

constexpr const char* k_ended = "the application has ended";

// The window is looked up by label on each call, and `f` edits the core's state through
// change_window(). The locked pointer keeps the core alive meanwhile.
template <typename F>
std::expected<void, std::string> change(const std::weak_ptr<detail::Core>& weak,
                                        const std::string& label, F f) {
    auto core = weak.lock();
    if (!core) return std::unexpected(std::string(k_ended));
    return core->change_window(label, f);
}

// Hands `f` one snapshot of the window, and the return type follows from what `f` returns. The
// answer describes the moment of the snapshot and may be out of date when the caller uses it.
template <typename F>
auto read(const std::weak_ptr<detail::Core>& weak, const std::string& label, F f)
    -> std::expected<decltype(f(std::declval<const WindowSnapshot&>())), std::string> {
    auto core = weak.lock();
    if (!core) return std::unexpected(std::string(k_ended));
    auto snap = core->window_snapshot(label);
    if (!snap) return std::unexpected(snap.error());
    return f(*snap);
}

} // namespace

// Clearing hide_unless_focused here and in hide() ends any earlier conditional hide, so the flag
// stands only after hide_unless_focused() was the last of the three to take effect.
std::expected<void, std::string> Window::show() const {
    return change(m_core, m_label, [](WindowSnapshot& w) {
        w.visible = true;
        w.hide_unless_focused = false;
    });
}

std::expected<void, std::string> Window::hide() const {
    return change(m_core, m_label, [](WindowSnapshot& w) {
        w.visible = false;
        // A hidden window must not go on reporting the focus, so both fields change in one step.
        w.focused = false;
        w.hide_unless_focused = false;
    });
}

// True means this call hid the window, false that it had the focus and was left alone. An error is
// kept apart from both.
std::expected<bool, std::string> Window::hide_unless_focused() const {
    auto focused = is_focused();
    if (!focused) return std::unexpected(focused.error());
    // A window that is already focused is left without asking the core for a change.
    if (*focused) return false;
    bool hidden = false;
    auto changed = change(m_core, m_label, [&hidden](WindowSnapshot& w) {
        // The focus may have come back since it was read.
        if (w.focused) return;
        // Written through the reference captured above and read once change() has returned. It
        // stays false when the second focus check leaves the window alone.
        hidden = true;
        w.visible = false;
        w.hide_unless_focused = true;
    });
    if (!changed) return std::unexpected(changed.error());
    return hidden;
}

// Unlike hide(), which clears the focused field itself, this leaves the whole change of focus to
// the core.
std::expected<void, std::string> Window::set_focus() const {
    auto core = m_core.lock();
    if (!core) return std::unexpected(std::string(k_ended));
    return core->focus_window(m_label);
}

std::expected<void, std::string> Window::center() const {
    auto core = m_core.lock();
    if (!core) return std::unexpected(std::string(k_ended));
    // The monitor is fetched before the change starts, so the host is not queried from inside the
    // callback.
    const Monitor primary = detail::primary_monitor(core->host());
    // The position is worked out inside the change, from the size the window has at that moment,
    // not from one read earlier.
    return core->change_window(
        m_label, [&primary](WindowSnapshot& w) { w.position = detail::centred(primary, w.size); });
}

std::expected<void, std::string> Window::set_position(PhysicalPosition p) const {
    return change(m_core, m_label, [p](WindowSnapshot& w) { w.position = p; });
}

std::expected<void, std::string> Window::set_size(PhysicalSize s) const {
    return change(m_core, m_label, [s](WindowSnapshot& w) { w.size = s; });
}

std::expected<void, std::string> Window::set_always_on_top(bool on) const {
    return change(m_core, m_label, [on](WindowSnapshot& w) { w.always_on_top = on; });
}

std::expected<void, std::string> Window::set_collection_behavior(unsigned long bits) const {
    return change(m_core, m_label, [bits](WindowSnapshot& w) { w.collection_behavior = bits; });
}

std::expected<bool, std::string> Window::is_visible() const {
    return read(m_core, m_label, [](const WindowSnapshot& w) { return w.visible; });
}

std::expected<bool, std::string> Window::is_focused() const {
    return read(m_core, m_label, [](const WindowSnapshot& w) { return w.focused; });
}

std::expected<PhysicalPosition, std::string> Window::outer_position() const {
    return read(m_core, m_label, [](const WindowSnapshot& w) { return w.position; });
}

std::expected<PhysicalSize, std::string> Window::outer_size() const {
    return read(m_core, m_label, [](const WindowSnapshot& w) { return w.size; });
}

std::expected<double, std::string> Window::scale_factor() const {
    return read(m_core, m_label, [](const WindowSnapshot& w) { return w.scale_factor; });
}

std::expected<unsigned long, std::string> Window::collection_behavior() const {
    return read(m_core, m_label, [](const WindowSnapshot& w) { return w.collection_behavior; });
}

// Use this when several fields must agree with each other. Calling outer_position() and then
// outer_size() takes two snapshots, and the window may change in between.
std::expected<WindowSnapshot, std::string> Window::snapshot() const {
    return read(m_core, m_label, [](const WindowSnapshot& w) { return w; });
}

// This has no way to report an error: an ended application or a core without a host gives an empty
// list.
std::vector<Monitor> AppHandle::available_monitors() const {
    auto core = m_core.lock();
    auto host = core ? core->host() : nullptr;
    return host ? host->monitors() : std::vector<Monitor>{};
}

// Nullopt likewise covers an ended application and a missing host, as well as a host that has no
// position to give.
std::optional<PhysicalPosition> AppHandle::cursor_position() const {
    auto core = m_core.lock();
    auto host = core ? core->host() : nullptr;
    return host ? host->cursor_position() : std::nullopt;
}

} // namespace framework
