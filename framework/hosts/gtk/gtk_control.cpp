// Test control of the desktop host (with --control): one command per line on standard input,
// answered by one report line on standard output. A test drives real windows with it where
// no desktop tool reaches (a tray menu without a tray host, a script in a page).
//   eval LABEL BODY    runs BODY as an async function in the page; "eval LABEL ok JSON|error TEXT"
//   tray ID            activates the tray menu item ID; "tray ID ok|refused"
//   close LABEL        asks the window to close, as its close button does; "close LABEL ok|error"
//   show LABEL         shows the window (one no menu reaches, too); "show LABEL ok|error TEXT"
//   tray-model         "tray-model JSON" (the indicator's menu as built)
//   windows            "windows JSON" ({label:{visible,focused,x,y,width,height,scale,xid}} as
//                      drawn: physical pixels, as the framework's; xid the X window, 0 off X11)
//   notifications      "notifications JSON"
//   screenshot FILE    the whole screen as a PNG; "screenshot ok|error TEXT"
#include <utility>

#include <algorithm>
#include <iostream>

#include "gtk_internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace framework::gtk {

namespace {

constexpr std::size_t k_max_line = 1024 * 1024;

std::pair<std::string, std::string> split(const std::string& text) {
    const auto space = text.find(' ');
    if (space == std::string::npos) return {text, ""};
    return {text.substr(0, space), text.substr(space + 1)};
}

Json native_windows(HostCore& host) {
    Json out = Json::object();
    for (const auto& [label, w] : host.windows) {
        GtkWindow* win = w->window();
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &width, &height);
        // GTK speaks logical pixels.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(win)));
        unsigned long xid = 0;
#ifdef GDK_WINDOWING_X11
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        if (gdk && GDK_IS_X11_WINDOW(gdk)) xid = GDK_WINDOW_XID(gdk);
#endif
        out[label] = {{"visible", gtk_widget_get_visible(GTK_WIDGET(win)) == TRUE},
                      {"focused", gtk_window_is_active(win) == TRUE},
                      {"x", x * scale},
                      {"y", y * scale},
                      {"width", width * scale},
                      {"height", height * scale},
                      {"scale", scale},
                      {"xid", xid}};
    }
    return out;
}

std::string screenshot(const std::string& file) {
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root);
    const int height = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (!shot) return "error the screen could not be read";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr);
    g_object_unref(shot);
    if (saved) return "ok";
    std::string why = error ? error->message : "not saved";
    if (error) g_error_free(error);
    return "error " + why;
}

} // namespace

ControlReader::~ControlReader() {
    // The reader may sit in a read that never ends; the process ends it. Lines it reads from
    // now on are dropped.
    m_stopped->store(true);
    if (m_thread.joinable()) m_thread.detach();
}

void ControlReader::start() {
    m_thread = std::thread([this, stopped = m_stopped] {
        std::string line;
        while (std::getline(std::cin, line) && !stopped->load()) {
            if (line.size() > k_max_line) {
                m_host.report("error line too long");
                continue;
            }
            m_host.post([this, stopped, line] {
                if (!stopped->load()) run_line(line);
            });
        }
    });
}

void ControlReader::run_line(const std::string& line) {
    auto [command, rest] = split(line);
    if (command.empty()) return;
    if (command == "eval") {
        auto [label, body] = split(rest);
        auto* w = m_host.find(label);
        if (!w) return m_host.report("eval " + label + " error no such window");
        w->evaluate(body, [host = &m_host, label](bool ok, std::string result) {
            host->report("eval " + label + (ok ? " ok " : " error ") + result);
        });
        return;
    }
    if (command == "tray") {
        const bool done = m_host.tray && m_host.tray->activate(rest);
        return m_host.report("tray " + rest + (done ? " ok" : " refused"));
    }
    if (command == "close") {
        auto* w = m_host.find(rest);
        if (!w) return m_host.report("close " + rest + " error no such window");
        gtk_window_close(w->window());
        return m_host.report("close " + rest + " ok");
    }
    if (command == "show") {
        auto handle = m_host.ctx->handle().window(rest);
        if (!handle) return m_host.report("show " + rest + " error no such window");
        auto shown = handle->show();
        return m_host.report("show " + rest + (shown ? " ok" : " error " + shown.error()));
    }
    if (command == "tray-model") {
        return m_host.report("tray-model " +
                             dump_json(m_host.tray ? m_host.tray->describe() : Json(nullptr)));
    }
    if (command == "windows") return m_host.report("windows " + dump_json(native_windows(m_host)));
    if (command == "notifications") {
        auto* plugin = m_host.ctx->handle().notification();
        return m_host.report("notifications " + dump_json(plugin ? plugin->list() : Json::array()));
    }
    if (command == "screenshot") return m_host.report("screenshot " + screenshot(rest));
    m_host.report("error unknown command " + command);
}

} // namespace framework::gtk
