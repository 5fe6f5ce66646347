#pragma once
// The desktop host: one GTK window with a WebKit page per declared window, the page served
// under the app's own URI scheme and its IPC through a script message handler. Tray icon,
// global shortcuts and notices go to the desktop (indicator, keybinder, libnotify).
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "framework/host.hpp"

namespace framework {

// The scheme the pages are served under: "morvik://app/index.html?window=LABEL".
inline constexpr const char* k_app_scheme = "morvik";

struct GtkHostOptions {
    // Test control: lines read from standard input drive the host and the host reports what
    // it did as lines on `out` (see gtk_control.cpp).
    bool control = false;
    std::ostream* out = &std::cout;
};

class GtkHost : public Host {
public:
    explicit GtkHost(GtkHostOptions options = {});
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    // "morvik://app/index.html?window=LABEL"
    static std::string window_uri(const std::string& label);

    void attached_impl(HostContext& ctx) override;
    int run_impl(HostContext& ctx) override;
    void post_main_impl(std::function<void()> task) override;
    void quit_impl(int code) override;
    void restart_impl() override;
    void frames_ready_impl(const std::string& label) override;
    void window_changed_impl(const std::string& label) override;
    void tray_changed_impl() override;
    void start_dragging_impl(const std::string& label) override;
    std::vector<Monitor> monitors() const override;
    std::optional<PhysicalPosition> cursor_position() const override;

    std::unique_ptr<OpenerPlugin> make_opener() override;
    std::unique_ptr<NotificationPlugin> make_notification() override;
    std::unique_ptr<GlobalShortcutPlugin> make_global_shortcut(ShortcutHandler handler,
                                                               HostContext& ctx) override;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace framework
