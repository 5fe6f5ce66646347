// The desktop host's loop, its main-thread queue, the app scheme and the hooks the core calls.
#include <utility>

#include "gtk/gtk_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gtk_internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace framework {

namespace gtk {

namespace {

// How long the app's exit request has, once the display is lost, before the process ends.
constexpr auto k_lost_display_grace = std::chrono::seconds(10);

#ifdef GDK_WINDOWING_X11
// Xlib's handler takes no data of ours. The display's name outlives the host: the teardown
// after it still talks to the X server. Written once, on the main thread, before the host is
// watched.
std::atomic<HostCore*> g_watched{nullptr};
std::atomic<bool> g_named{false};
char g_display_name[256] = "(unnamed)";

void name_display(const char* name) {
    std::snprintf(g_display_name, sizeof g_display_name, "%s",
                  name && name[0] != '\0' ? name : "(unnamed)");
    g_named.store(true);
}
#endif

void say_display_lost() {
#ifdef GDK_WINDOWING_X11
    std::fprintf(stderr, "gtk host: lost the display %s (its X server went away); quitting\n",
                 g_display_name);
    std::fflush(stderr);
#endif
}

#ifdef GDK_WINDOWING_X11
// Xlib calls this when the connection to the X server breaks. It must not return: GDK goes on
// with the answers of requests that never came (it frees garbage, interns null names), so the
// process ends here. GDK's own handler ends it too, but without a word or the app's exit, and
// Xlib's with a line of its own.
int on_io_error(Display* display) {
    if (HostCore* host = g_watched.load()) host->lose_display();
    // Lost while GTK was still opening it: the only thread on it is the one here.
    if (!g_named.load()) name_display(display ? DisplayString(display) : nullptr);
    say_display_lost();
    std::_Exit(1);
}

// Ours from before the display is opened: Xlib keeps a handler set before its first
// connection, and GDK sets its own once, as its display class is first used, so that class
// is readied first. The server can go while the display is being opened, between its first
// answers.
void watch_opening() {
    g_type_class_unref(g_type_class_ref(GDK_TYPE_X11_DISPLAY));
    XSetIOErrorHandler(on_io_error);
}
#endif

} // namespace

HostCore::HostCore(GtkHostOptions o) : options(std::move(o)) {
#ifdef GDK_WINDOWING_X11
    watch_opening();
#endif
    if (!gtk_init_check(nullptr, nullptr)) {
        init_error = "gtk host: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)";
        return;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (const char* name = display ? gdk_display_get_name(display) : nullptr) display_name = name;
    refresh_monitors();
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        name_display(display_name.c_str());
        g_watched.store(this);
    }
#endif
    // A monitor added, removed, moved or rescaled, or the screen resized: the list is read
    // again and the windows on screen kept inside it.
    GdkScreen* screen = gdk_screen_get_default();
    auto* changed = +[](HostCore* self) { self->screen_changed(); };
    g_signal_connect_swapped(screen, "monitors-changed", G_CALLBACK(changed), this);
    g_signal_connect_swapped(screen, "size-changed", G_CALLBACK(changed), this);
    g_signal_connect_swapped(display, "monitor-added", G_CALLBACK(changed), this);
    g_signal_connect_swapped(display, "monitor-removed", G_CALLBACK(changed), this);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        // The window manager announces its work areas on the root window, often after the
        // screen's own change (a panel that moves with it): GDK reads them when asked but
        // sends no signal for them.
        GdkWindow* root = gdk_screen_get_root_window(screen);
        gdk_window_set_events(root,
                              GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
        gdk_window_add_filter(root, on_root_event, this);
    }
#endif
}

HostCore::~HostCore() {
    if (init_error.empty()) {
        GdkScreen* screen = gdk_screen_get_default();
        g_signal_handlers_disconnect_by_data(screen, this);
        g_signal_handlers_disconnect_by_data(gdk_screen_get_display(screen), this);
        gdk_window_remove_filter(gdk_screen_get_root_window(screen), on_root_event, this);
    }
    control.reset();
    tray.reset();
    windows.clear();
    if (web_context) g_object_unref(web_context);
#ifdef GDK_WINDOWING_X11
    // Watched until the windows are gone: their teardown talks to the X server too.
    HostCore* self = this;
    g_watched.compare_exchange_strong(self, nullptr);
#endif
}

void HostCore::post(std::function<void()> task) {
    std::lock_guard lock(m_post_mutex);
    m_posted.push_back(std::move(task));
    if (m_post_scheduled) return;
    m_post_scheduled = true;
    // One idle source runs everything queued so far, in order; g_idle_add is thread-safe.
    g_idle_add(run_posted, this);
}

gboolean HostCore::run_posted(gpointer self) {
    auto* host = static_cast<HostCore*>(self);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(host->m_post_mutex);
        tasks.swap(host->m_posted);
        host->m_post_scheduled = false;
    }
    for (auto& task : tasks) {
        try {
            if (task) task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "gtk host: main-thread task failed: %s\n", e.what());
        }
    }
    return G_SOURCE_REMOVE;
}

bool HostCore::run_on_main_and_wait(const std::function<void()>& task,
                                    std::chrono::milliseconds deadline) {
    if (on_main()) {
        task();
        return true;
    }
    // `task` may point into the caller's frame: once the caller gave up it must never run.
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false;
        bool abandoned = false;
        bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    post([wait, &task] {
        {
            std::lock_guard lock(wait->mutex);
            if (wait->abandoned) return;
            wait->started = true;
        }
        task();
        std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->cv.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    if (wait->cv.wait_for(lock, deadline, [&] { return wait->done; })) return true;
    if (!wait->started) {
        wait->abandoned = true;
        return false;
    }
    // Already running on the main thread: it ends soon, and it uses our frame.
    wait->cv.wait(lock, [&] { return wait->done; });
    return true;
}

void HostCore::schedule_drain(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    if (it->second->drain_posted.exchange(true)) return;
    post([this, label] {
        auto* w = find(label);
        if (!w) return;
        w->drain_posted.store(false);
        w->deliver(ctx->drain(label));
    });
}

void HostCore::window_changed(const std::string& label) {
    auto* w = find(label);
    if (!w) return;
    auto handle = ctx->handle().window(label);
    if (!handle) return;
    if (auto state = handle->snapshot()) w->apply(*state);
}

void HostCore::report(const std::string& line) {
    if (!options.control || !options.out) return;
    std::lock_guard lock(m_report_mutex);
    *options.out << line << '\n';
    options.out->flush();
}

void HostCore::lose_display() {
    // A second thread to meet the broken connection waits for the first one's end.
    if (display_lost.exchange(true))
        for (;;)
            pause();
    say_display_lost();
    if (tray) tray->remove_icon_file();
    // Should the exit request not end (a run event that waits on the main loop, which runs no
    // more), the process ends anyway.
    std::thread([] {
        std::this_thread::sleep_for(k_lost_display_grace);
        std::_Exit(1);
    }).detach();
    // The app's exit request here and now (the chat apps' enhanced mode goes off); then the
    // process ends without a destructor, which GTK's and WebKit's threads would race. The
    // files the app writes are whole at every moment; its page processes end with it.
    if (ctx) ctx->exit_in_place(1);
    std::fflush(stdout);
    std::_Exit(1);
}

bool HostCore::display_alive() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    // A round trip: a server that went away is found out here, and the process ends.
    if (!display_lost && display && GDK_IS_X11_DISPLAY(display))
        XSync(gdk_x11_display_get_xdisplay(display), False);
#endif
    return !display_lost;
}

void HostCore::refresh_monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    const int n = display ? gdk_display_get_n_monitors(display) : 0;
    GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        // GDK speaks logical pixels; the framework physical ones.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        Monitor monitor{{r.x * scale, r.y * scale},
                        {r.width * scale, r.height * scale},
                        static_cast<double>(scale)};
        if (m == primary)
            out.insert(out.begin(), monitor);
        else
            out.push_back(monitor);
    }
    std::lock_guard lock(m_monitor_mutex);
    m_monitors = std::move(out);
}

void HostCore::screen_changed() {
    if (display_lost) return;
    refresh_monitors();
    // One change comes as several signals (a monitor gone, the list, the screen's size): the
    // windows are fitted once, after GDK has taken in all of it. A work area the window manager
    // announces later is a change of its own; a window whose fit did not take is fitted again
    // at its next size (PageWindow::configured).
    if (std::exchange(m_fit_posted, true)) return;
    post([this] {
        m_fit_posted = false;
        if (display_lost) return;
        refresh_monitors();
        for (auto& [label, w] : windows)
            w->screen_changed();
    });
}

GdkFilterReturn HostCore::on_root_event(GdkXEvent* raw, GdkEvent*, gpointer self) {
#ifdef GDK_WINDOWING_X11
    auto* xe = static_cast<XEvent*>(raw);
    if (xe->type != PropertyNotify) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_display_get_default();
    const char* name = gdk_x11_get_xatom_name_for_display(display, xe->xproperty.atom);
    // _NET_WORKAREA, and the per-monitor areas GTK's own window managers add.
    const std::string_view atom = name ? name : "";
    if (atom == "_NET_WORKAREA" || atom.starts_with("_GTK_WORKAREAS"))
        static_cast<HostCore*>(self)->screen_changed();
#else
    (void)raw;
    (void)self;
#endif
    return GDK_FILTER_CONTINUE;
}

std::vector<Monitor> HostCore::monitor_list() const {
    std::lock_guard lock(m_monitor_mutex);
    return m_monitors;
}

std::optional<PhysicalPosition> HostCore::pointer() {
    std::optional<PhysicalPosition> at;
    run_on_main_and_wait([&] {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!device) return;
        int x = 0;
        int y = 0;
        gdk_device_get_position(device, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
        at = PhysicalPosition{x * scale, y * scale};
    });
    return at;
}

void HostCore::user_event(guint32 time) {
    if (time == GDK_CURRENT_TIME && !windows.empty())
        time = server_time(GTK_WIDGET(windows.begin()->second->window()));
    if (time != GDK_CURRENT_TIME) m_user_time = time;
}

guint32 HostCore::activation_time(GtkWidget* window) {
    return m_user_time != GDK_CURRENT_TIME ? m_user_time : server_time(window);
}

guint32 HostCore::server_time(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    // Asking the server's time waits for its answer: none comes from a lost display.
    GdkWindow* gdk = window && !display_lost ? gtk_widget_get_window(window) : nullptr;
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
#else
    (void)window;
#endif
    return GDK_CURRENT_TIME;
}

PageWindow* HostCore::find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void HostCore::create_windows() {
    web_context = webkit_web_context_new();
    // The pages come from the app's own scheme and are never navigated back or forward: no
    // page cache, a small memory cache (bench/README.md, idle_cost).
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, k_app_scheme, serve, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_app_scheme);

    const auto& manifest = ctx->handle().manifest();
    if (const auto& icon = manifest.window_icon; icon && !icon->rgba.empty()) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    WebKitWebView* first = nullptr;
    for (const auto& config : manifest.windows) {
        auto w = std::make_unique<PageWindow>(*this, config, web_context, first);
        if (!first) first = w->view();
        windows.emplace(config.label, std::move(w));
    }
    for (auto& [label, w] : windows)
        window_changed(label);
    for (auto& [label, w] : windows)
        w->load();
}

void HostCore::serve(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<HostCore*>(self)->serve_request(request);
}

void HostCore::serve_request(WebKitURISchemeRequest* request) {
    // Only "morvik://app/…": another host name under our scheme is not ours.
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(k_app_scheme) + "://app/";
    if (!uri.starts_with(prefix)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "/";
    const bool is_page = path == "/" || path == "/index.html";
    const std::string key = is_page ? "/index.html" : path;
    const auto& assets = ctx->handle().manifest().assets;
    auto asset = is_page || path.starts_with("/assets/") ? assets.find(key) : assets.end();
    if (asset == assets.end()) return answer(request, 404, "", {});
    auto plain = m_plain_assets.find(key);
    if (plain == m_plain_assets.end()) {
        auto decoded = decompress_asset(asset->second);
        if (!decoded) {
            std::fprintf(stderr, "gtk host: %s: %s\n", key.c_str(), decoded.error().c_str());
            return answer(request, 500, "", {});
        }
        plain = m_plain_assets.emplace(key, std::move(*decoded)).first;
    }
    answer(request, 200, asset->second.mime, plain->second, is_page ? "no-store" : "no-cache");
}

void HostCore::answer(WebKitURISchemeRequest* request, int status, const std::string& mime,
                      std::string_view body, const char* cache) {
    // The text lives as long as the host (the asset cache, or a literal); the stream borrows it.
    GBytes* bytes = g_bytes_new_static(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // One header set: WebKit takes the content type from it once headers are given, so a type
    // set apart from them is dropped.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!mime.empty()) soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    soup_message_headers_replace(headers, "Cache-Control", cache);
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

namespace {

// Opens URLs in the desktop's default application after the framework's own checks.
class DesktopOpener final : public OpenerPlugin {
public:
    DesktopOpener(HostCore& host, std::unique_ptr<OpenerPlugin> checks)
        : m_host(host), m_checks(std::move(checks)) {}

    std::expected<void, std::string> open_url(const std::string& url) override {
        if (auto ok = m_checks->open_url(url); !ok) return ok;
        std::string error;
        const bool ran = m_host.run_on_main_and_wait([&] {
            GError* e = nullptr;
            if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
                error = e ? e->message : "no application";
                if (e) g_error_free(e);
            }
        });
        if (!ran) return std::unexpected("open " + url + ": the main loop did not answer");
        if (!error.empty()) return std::unexpected("open " + url + ": " + error);
        return {};
    }
    Json opened() const override { return m_checks->opened(); }

private:
    HostCore& m_host;
    std::unique_ptr<OpenerPlugin> m_checks;
};

} // namespace

std::unique_ptr<OpenerPlugin> make_opener(HostCore& host, std::unique_ptr<OpenerPlugin> checks) {
    return std::make_unique<DesktopOpener>(host, std::move(checks));
}

} // namespace gtk

struct GtkHost::Impl : gtk::HostCore {
    explicit Impl(GtkHostOptions o) : HostCore(std::move(o)) {}
};

GtkHost::GtkHost(GtkHostOptions options) : m_impl(std::make_shared<Impl>(std::move(options))) {}

GtkHost::~GtkHost() = default;

std::string GtkHost::window_uri(const std::string& label) {
    return std::string(k_app_scheme) + "://app/index.html?window=" + label;
}

void GtkHost::attached_impl(HostContext& ctx) {
    if (!m_impl->ctx) m_impl->ctx.emplace(ctx);
}

int GtkHost::run_impl(HostContext& ctx) {
    auto& h = *m_impl;
    if (!h.init_error.empty()) {
        std::fprintf(stderr, "%s\n", h.init_error.c_str());
        return 1;
    }
    if (!h.ctx) h.ctx.emplace(ctx);
    h.tray = std::make_unique<gtk::TrayIcon>(h);
    h.create_windows();
    if (auto ready = ctx.ready(); !ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
        return 1;
    }
    for (const auto& label : ctx.handle().window_labels())
        h.report("window " + label + " " + window_uri(label));
    if (h.options.control) {
        h.control = std::make_unique<gtk::ControlReader>(h);
        h.control->start();
    }
    h.running = true;
    // An exit asked for during setup ends the run before the loop starts.
    if (!h.quit_requested) gtk_main();
    h.running = false;
    for (auto& [label, w] : h.windows)
        gtk_widget_hide(GTK_WIDGET(w->window()));
    return h.exit_code;
}

void GtkHost::post_main_impl(std::function<void()> task) { m_impl->post(std::move(task)); }

void GtkHost::quit_impl(int code) {
    m_impl->exit_code = code;
    m_impl->quit_requested = true;
    if (m_impl->running) gtk_main_quit();
}

void GtkHost::restart_impl() {
    m_impl->post([this] {
        // The new image writes its own; exec runs no destructor.
        if (m_impl->tray) m_impl->tray->remove_icon_file();
        const std::string why = exec_self();
        std::fprintf(stderr, "restart failed: %s\n", why.c_str());
    });
}

void GtkHost::frames_ready_impl(const std::string& label) { m_impl->schedule_drain(label); }

void GtkHost::window_changed_impl(const std::string& label) {
    if (m_impl->ctx && !m_impl->windows.empty()) m_impl->window_changed(label);
}

void GtkHost::tray_changed_impl() {
    if (m_impl->tray) m_impl->tray->sync();
}

void GtkHost::start_dragging_impl(const std::string& label) {
    if (auto* w = m_impl->find(label)) w->begin_drag();
}

std::vector<Monitor> GtkHost::monitors() const {
    if (!m_impl->init_error.empty()) return {};
    return m_impl->monitor_list();
}

std::optional<PhysicalPosition> GtkHost::cursor_position() const {
    if (!m_impl->init_error.empty()) return std::nullopt;
    return m_impl->pointer();
}

std::unique_ptr<OpenerPlugin> GtkHost::make_opener() {
    return gtk::make_opener(*m_impl, Host::make_opener());
}

std::unique_ptr<NotificationPlugin> GtkHost::make_notification() {
    const std::string name = m_impl->ctx ? m_impl->ctx->handle().manifest().product_name : "";
    return gtk::make_notices(*m_impl, name);
}

std::unique_ptr<GlobalShortcutPlugin> GtkHost::make_global_shortcut(ShortcutHandler handler,
                                                                    HostContext&) {
    return gtk::make_shortcuts(*m_impl, std::move(handler));
}

} // namespace framework
