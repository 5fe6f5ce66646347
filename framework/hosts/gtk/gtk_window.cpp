// One window: a GtkWindow holding a web view whose page talks to the core through a script
// message handler (page -> native) and evaluated script (native -> page).
#include <utility>

#include <algorithm>
#include <cmath>

#include "gtk_internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#endif

namespace framework::gtk {

namespace {

// The page's transport posts this first; from then on it is the window's current page.
constexpr std::string_view k_hello = R"({"kind":"connect"})";
constexpr const char* k_handler = "morvik";
// A page that has not answered by then is busy or gone: the window hides anyway.
constexpr guint k_hide_wait_ms = 250;

struct PendingHide {
    PageWindow* window;
    std::weak_ptr<int> alive; // the window's token: gone once it is destroyed
    unsigned serial;
};

bool is_app_uri(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(k_app_scheme) + "://app/");
}

Size declared_size(const WindowConfig& config) {
    return {static_cast<int>(std::lround(config.width)),
            static_cast<int>(std::lround(config.height))};
}

// What the page is told once the toolkit has moved the focus into a window brought to the
// front: its control takes the focus again, now that a screen reader follows this window.
constexpr guint k_refocus_after_ms = 150;
constexpr std::string_view k_window_active =
    "window.dispatchEvent(new Event('morvik-window-active'));";

} // namespace

PageWindow::PageWindow(HostCore& host, const WindowConfig& config, WebKitWebContext* context,
                       WebKitWebView* related)
    : m_host(host), m_label(config.label), m_track(declared_size(config)),
      m_resizable(config.resizable) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(m_window);
    GtkWindow* w = GTK_WINDOW(m_window);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(std::lround(config.width)),
                                static_cast<int>(std::lround(config.height)));
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, TRUE);
    gtk_window_set_focus_on_map(w, config.focus);
    if (!config.resizable) {
        // A window that cannot be resized keeps its declared size.
        gtk_widget_set_size_request(m_window, static_cast<int>(std::lround(config.width)),
                                    static_cast<int>(std::lround(config.height)));
    }
    m_drawn = {static_cast<int>(std::lround(config.width)),
               static_cast<int>(std::lround(config.height))};
    // See-through needs a compositing desktop; without one the clear parts would show black.
    GdkScreen* screen = gtk_widget_get_screen(m_window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    const bool transparent = config.transparent && rgba && gdk_screen_is_composited(screen);
    if (transparent) {
        gtk_widget_set_visual(m_window, rgba);
        gtk_widget_set_app_paintable(m_window, TRUE);
    }

    m_content = webkit_user_content_manager_new();
    g_signal_connect(m_content, "script-message-received::morvik", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(m_content, k_handler);
    // A related view shares its page process: one process draws every window.
    m_view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", m_content, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "user-content-manager", m_content, nullptr));
    if (transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(m_view, &clear);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_crashed), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(m_window, "unmap-event", G_CALLBACK(on_unmap), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    // Before the view handles them: a move asked for later needs their time and place.
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_pointer), this);
    g_signal_connect(m_view, "button-release-event", G_CALLBACK(on_pointer), this);
    g_signal_connect(m_view, "motion-notify-event", G_CALLBACK(on_pointer), this);

    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(m_window))) {
        // Property changes: asking the X server's time (HostCore::server_time) waits for one.
        gtk_widget_add_events(m_window, GDK_PROPERTY_CHANGE_MASK);
        gtk_widget_realize(m_window);
        gdk_window_add_filter(gtk_widget_get_window(m_window), on_x_event, this);
    }
#endif
}

PageWindow::~PageWindow() {
    m_alive.reset();
    if (m_hide_deadline) g_source_remove(m_hide_deadline);
    if (m_active_idle) g_source_remove(m_active_idle);
    stop_watching_load();
#ifdef GDK_WINDOWING_X11
    if (GdkWindow* gdk = gtk_widget_get_window(m_window))
        gdk_window_remove_filter(gdk, on_x_event, this);
#endif
    g_signal_handlers_disconnect_by_data(m_content, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
    g_object_unref(m_window);
    g_object_unref(m_content);
}

void PageWindow::deliver(const std::vector<std::string>& frames) {
    if (!m_connected || frames.empty()) return;
    // The frames travel as one array of JSON texts: the page parses each as it would a
    // WebSocket message.
    Json texts = Json::array();
    for (const auto& f : frames)
        texts.push_back(f);
    const std::string script =
        "window.__morvikIpc && window.__morvikIpc.deliver(" + dump_json(texts) + ");";
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageWindow::evaluate(const std::string& script,
                          std::function<void(bool ok, std::string result)> done) {
    auto* callback = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool, std::string)>> cb(
                static_cast<std::function<void(bool, std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                (*cb)(false, error ? error->message : "script failed");
                if (error) g_error_free(error);
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            (*cb)(true, json ? json : "null");
            g_free(json);
            g_object_unref(value);
        },
        callback);
}

void PageWindow::page_message(const std::string& text) {
    if (text == k_hello) {
        // A new page: what was meant for the last one is dropped by the core.
        m_connected = true;
        stop_watching_load();
        m_host.ctx->page_connected(m_label);
        send_window_state();
        deliver(m_host.ctx->drain(m_label));
        m_host.report("connected " + m_label);
        return;
    }
    if (!m_connected) return;
    m_host.ctx->receive(m_label, text);
}

void PageWindow::send_window_state() {
    Json frame = {{"kind", "window"}, {"visible", false}, {"focused", false}};
    if (auto w = m_host.ctx->handle().window(m_label)) {
        frame["visible"] = w->is_visible().value_or(false);
        frame["focused"] = w->is_focused().value_or(false);
    }
    m_host.ctx->send_frame(m_label, frame);
}

void PageWindow::present() {
    gtk_window_present_with_time(window(), m_host.activation_time(m_window));
}

void PageWindow::apply(const WindowSnapshot& state) {
    GtkWindow* w = window();
    const bool moved =
        !m_position || m_position->x != state.position.x || m_position->y != state.position.y;
    const bool resized =
        !m_size || m_size->width != state.size.width || m_size->height != state.size.height;
    m_position = state.position;
    m_size = state.size;
    // The app's own size replaces the one the user gave.
    if (resized) m_track.forget_user();
    if (moved) {
        // The framework's positions are physical pixels, GTK's logical ones.
        const double scale = std::max(1, gtk_widget_get_scale_factor(m_window));
        const auto [width, height] = wanted();
        Screen on;
        const Rect at =
            place(static_cast<int>(std::floor(state.position.x / scale)),
                  static_cast<int>(std::floor(state.position.y / scale)), width, height, &on);
        m_track.fitted(on);
        draw_at(at.width, at.height);
        move_to(at.x, at.y);
    } else if (resized) {
        // Kept where it is (the user may have moved it), within its monitor's work area.
        fit(wanted(), false);
    }
    if (m_keep_above != state.always_on_top) {
        m_keep_above = state.always_on_top;
        gtk_window_set_keep_above(w, state.always_on_top);
    }
    if (state.visible && m_hiding) {
        // Asked back before the hide took place: the window never left the screen.
        stop_hiding();
        m_host.report("shown " + m_label);
    }
    const bool shown = gtk_widget_get_visible(m_window) && !m_hiding;
    if (state.visible && !shown) {
        // The focus follows once the window is on screen (on_map): asked for earlier, an X
        // server without a window manager drops it. The window manager learns the time of the
        // user's request before the map, so it lets a window the user asked for take the focus.
#ifdef GDK_WINDOWING_X11
        if (GdkWindow* gdk = gtk_widget_get_window(m_window); gdk && GDK_IS_X11_WINDOW(gdk)) {
            if (state.focused) gdk_x11_window_set_user_time(gdk, m_host.activation_time(m_window));
        }
#endif
        // The screen may have changed while the window was hidden: it comes back inside.
        if (!moved) fit(kept_size(), true);
        gtk_widget_show(m_window);
        m_host.report("shown " + m_label);
    } else if (state.visible && state.focused && m_mapped && !gtk_window_is_active(w)) {
        present();
    } else if (!state.visible && shown) {
        hide_after_keys();
    }
    send_window_state();
}

// A key the page did not take comes back from its process to the view, which hands it on to
// the window's own handling; in a window hidden meanwhile GTK drops it, and the view then
// passes the next key pressed at it over as that returning one: the first key after the next
// show would be lost. The page process answers a script only after the keys sent before it,
// so the window hides once the page has answered one.
void PageWindow::hide_after_keys() {
    if (m_hiding) return;
    m_hiding = true;
    const unsigned serial = ++m_hide_serial;
    auto* wait = new PendingHide{this, m_alive, serial};
    webkit_web_view_evaluate_javascript(
        m_view, "0", 1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingHide> pending(static_cast<PendingHide*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            if (!pending->alive.expired()) pending->window->finish_hide(pending->serial);
        },
        wait);
    m_hide_deadline = g_timeout_add(
        k_hide_wait_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<PageWindow*>(data);
            self->m_hide_deadline = 0;
            self->finish_hide(self->m_hide_serial);
            return G_SOURCE_REMOVE;
        },
        this);
}

void PageWindow::stop_hiding() {
    m_hiding = false;
    if (m_hide_deadline) g_source_remove(std::exchange(m_hide_deadline, 0));
}

void PageWindow::finish_hide(unsigned serial) {
    if (!m_hiding || serial != m_hide_serial) return;
    stop_hiding();
    if (keep_focused()) return;
    // Where the window manager (or the user) has it; GTK forgets it once the window is hidden.
    m_at = where();
    gtk_widget_hide(m_window);
    m_host.report("hidden " + m_label);
}

// A hide asked unless the window has the focus (a page's, for a lost one) is dropped when the
// focus came back while it waited: the window stays, and the framework hears it is shown again.
bool PageWindow::keep_focused() {
    auto handle = m_host.ctx->handle().window(m_label);
    if (!handle || !gtk_window_is_active(window())) return false;
    auto state = handle->snapshot();
    if (!state || !state->hide_unless_focused) return false;
    m_host.report("kept " + m_label);
    if (!state->focused) m_host.ctx->window_event({m_label, WindowEventKind::focused});
    (void)handle->show();
    return true;
}

void PageWindow::begin_drag() {
    // The page asks after a round trip: by then the button may be up, and a move begun
    // without it follows the pointer until the next click.
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    GdkModifierType state{};
    if (pointer && gdk) gdk_device_get_state(pointer, gdk, nullptr, &state);
    if (!m_press || (state & GDK_BUTTON1_MASK) == 0) {
        // A release the view never saw (it went to another window) ends the press too.
        m_press.reset();
        m_host.report("not dragging " + m_label);
        return;
    }
    // From the press point, so the spot grabbed stays under the pointer; the time is the
    // latest event's, as the window manager's grab wants.
    gtk_window_begin_move_drag(window(), 1, static_cast<int>(std::lround(m_press->first)),
                               static_cast<int>(std::lround(m_press->second)), m_pointer_time);
    m_host.report("dragging " + m_label);
}

gboolean PageWindow::on_pointer(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    w->m_pointer_time = gdk_event_get_time(event);
    guint button = 0;
    if (gdk_event_get_button(event, &button) && button == 1) {
        const GdkEventType type = gdk_event_get_event_type(event);
        double x = 0;
        double y = 0;
        gdk_event_get_root_coords(event, &x, &y);
        if (type == GDK_BUTTON_PRESS)
            w->m_press = std::pair{x, y};
        else if (type == GDK_BUTTON_RELEASE)
            w->m_press.reset();
    }
    return FALSE;
}

gboolean PageWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    w->m_mapped = true;
    // The frame is known from now on: a window it pushes past its work area comes back in.
    w->read_frame();
    w->fit(w->kept_size(), false);
    auto handle = w->m_host.ctx->handle().window(w->m_label);
    if (handle && handle->is_focused().value_or(false)) w->present();
    return FALSE;
}

gboolean PageWindow::on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<PageWindow*>(self)->m_mapped = false;
    return FALSE;
}

gboolean PageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    // Closing only asks; the app decides (it hides the window).
    w->m_host.ctx->window_event({w->m_label, WindowEventKind::close_requested});
    return TRUE;
}

GdkFilterReturn PageWindow::on_x_event(GdkXEvent* raw, GdkEvent*, gpointer self) {
#ifdef GDK_WINDOWING_X11
    auto* xe = static_cast<XEvent*>(raw);
    auto* w = static_cast<PageWindow*>(self);
    GdkWindow* gdk = gtk_widget_get_window(w->m_window);
    if (xe->type == ConfigureNotify && gdk && xe->xconfigure.window == GDK_WINDOW_XID(gdk)) {
        // Read here, not from GDK's event: the serial tells an answer to the host from a
        // change made before the X server took in its request. GDK's logical size rounds up.
        const int scale = std::max(1, gtk_widget_get_scale_factor(w->m_window));
        const XConfigureEvent& c = xe->xconfigure;
        w->configured({(c.width + scale - 1) / scale, (c.height + scale - 1) / scale}, c.serial);
    } else if (xe->type == FocusIn || xe->type == FocusOut) {
        const int mode = xe->xfocus.mode;
        w->m_grab_focus = mode == NotifyGrab || mode == NotifyUngrab;
    } else if (xe->type == GenericEvent && xe->xcookie.data &&
               (xe->xcookie.evtype == XI_FocusIn || xe->xcookie.evtype == XI_FocusOut)) {
        // GDK reads the focus through XInput 2; a key grab there is a passive grab.
        const int mode = static_cast<XIFocusInEvent*>(xe->xcookie.data)->mode;
        w->m_grab_focus = mode == XINotifyGrab || mode == XINotifyUngrab ||
                          mode == XINotifyPassiveGrab || mode == XINotifyPassiveUngrab;
    }
#else
    (void)raw;
    (void)self;
#endif
    return GDK_FILTER_CONTINUE;
}

gboolean PageWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    // A key grab (a global hotkey being pressed) moves the focus away and back: neither move
    // is the user's. A window the app focused meanwhile has the focus in the app already.
    if (w->m_grab_focus) return FALSE;
    w->m_host.report("focused " + w->m_label);
    w->m_host.ctx->window_event({w->m_label, WindowEventKind::focused});
    // The page process says again the focus each of its pages last had as the window comes to
    // the front; the page's control takes the focus after that, else the screen reader keeps
    // another page's as the focus.
    if (!w->m_active_idle)
        w->m_active_idle = g_timeout_add_full(
            G_PRIORITY_LOW, k_refocus_after_ms,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<PageWindow*>(data);
                self->m_active_idle = 0;
                if (self->m_connected)
                    webkit_web_view_evaluate_javascript(self->m_view, k_window_active.data(),
                                                        static_cast<gssize>(k_window_active.size()),
                                                        nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
                return G_SOURCE_REMOVE;
            },
            w, nullptr);
    return FALSE;
}

gboolean PageWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    if (w->m_grab_focus) return FALSE;
    w->m_host.report("blurred " + w->m_label);
    w->m_host.ctx->window_event({w->m_label, WindowEventKind::blurred});
    return FALSE;
}

void PageWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    // Only our own page may speak: a view that was somehow left on another URI is ignored.
    if (!is_app_uri(webkit_web_view_get_uri(w->m_view))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page posts JSON texts; anything else is not a frame.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string frame = text ? text : "";
    g_free(text);
    w->page_message(frame);
}

gboolean PageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows its own page only; links leave through the opener.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    w->m_host.report("refused " + w->m_label + " " + (uri ? uri : ""));
    return TRUE;
}

GtkWidget* PageWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

} // namespace framework::gtk
