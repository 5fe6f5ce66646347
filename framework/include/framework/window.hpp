#pragma once
// A declared window. Its state lives in the framework; hosts draw it.
#include <expected>
#include <memory>
#include <string>

namespace framework {

namespace detail {
class Core;
}

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};
struct PhysicalSize {
    int width = 0;
    int height = 0;
};

// A display as the host sees it: its frame in physical pixels (origin at the top-left of the
// screen) and its scale factor (physical pixels per logical pixel).
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// Position and size in physical pixels; the size is the declared (logical) size times
// scale_factor, the factor of the display the window opens on.
struct WindowSnapshot {
    std::string label;
    bool visible = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    bool always_on_top = false;
    // Bits of the native collection behaviour (move-to-active-space is 2).
    unsigned long collection_behavior = 0;
    // The hide was asked for unless the window has the focus (a page's hide on a lost focus):
    // a host that hides after a wait keeps the window on screen if it has the focus by then.
    bool hide_unless_focused = false;
};

enum class WindowEventKind { close_requested, focused, blurred };

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};

// Copyable handle. Every call is safe from any thread; changes reach the host on its main
// thread. Operations fail only when the window no longer exists.
class Window {
public:
    Window(std::string label, std::weak_ptr<detail::Core> core);

    const std::string& label() const { return m_label; }

    std::expected<void, std::string> show() const;
    std::expected<void, std::string> hide() const;
    // Hides a window that does not have the focus; false when it has it, and stays.
    std::expected<bool, std::string> hide_unless_focused() const;
    std::expected<void, std::string> set_focus() const;
    std::expected<void, std::string> center() const;
    std::expected<void, std::string> set_position(PhysicalPosition p) const;
    std::expected<void, std::string> set_size(PhysicalSize s) const;
    std::expected<void, std::string> set_always_on_top(bool on) const;
    std::expected<void, std::string> set_collection_behavior(unsigned long bits) const;

    std::expected<bool, std::string> is_visible() const;
    std::expected<bool, std::string> is_focused() const;
    std::expected<PhysicalPosition, std::string> outer_position() const;
    std::expected<PhysicalSize, std::string> outer_size() const;
    std::expected<double, std::string> scale_factor() const;
    std::expected<unsigned long, std::string> collection_behavior() const;
    std::expected<WindowSnapshot, std::string> snapshot() const;

private:
    std::string m_label;
    std::weak_ptr<detail::Core> m_core;
};

} // namespace framework
