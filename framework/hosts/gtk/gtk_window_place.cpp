// Where a window goes on its monitor and the size it is drawn at: the placing inside a work
// area, the window manager's frame around it, and the configure events that tell the user's
// sizes from the host's own requests.
#include <utility>

#include <algorithm>
#include <cmath>

#include "gtk_internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

namespace framework::gtk {

namespace {

// Direct requests for a size GTK asked for already (draw_at): a window manager that keeps
// giving another one is not asked forever.
constexpr int k_max_forced = 2;

std::string text_of(Size size, int scale) {
    return std::to_string(size.width * scale) + "x" + std::to_string(size.height * scale);
}

} // namespace

Rect PageWindow::place(int x, int y, int width, int height, Screen* on) const {
    // The frame counts: its title bar is what a user moves the window with.
    const Frame& f = m_frame;
    const Rect outer{x, y, width + f.left + f.right, height + f.top + f.bottom};
    GdkDisplay* display = gtk_widget_get_display(m_window);
    // The monitor holding the window's centre; when none does, the one under the pointer,
    // centred there (positions may come from another screen layout than this one).
    GdkMonitor* monitor = nullptr;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n && !monitor; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        const int cx = outer.x + outer.width / 2;
        const int cy = outer.y + outer.height / 2;
        if (cx >= r.x && cx < r.x + r.width && cy >= r.y && cy < r.y + r.height) monitor = m;
    }
    bool centre = false;
    if (!monitor) {
        int px = 0;
        int py = 0;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer) gdk_device_get_position(pointer, nullptr, &px, &py);
        monitor = gdk_display_get_monitor_at_point(display, px, py);
        centre = true;
    }
    if (!monitor) return {x, y, width, height};
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    const Rect area{r.x, r.y, r.width, r.height};
    if (on) *on = {{g.x, g.y, g.width, g.height}, area};
    Rect at = centre ? centre_in(outer, area) : fit_into(outer, area);
    at.width = std::max(1, at.width - f.left - f.right);
    at.height = std::max(1, at.height - f.top - f.bottom);
    return at;
}

void PageWindow::fit(std::pair<int, int> size, bool always_move) {
    const auto [x, y] = where();
    Screen on;
    const Rect at = place(x, y, size.first, size.second, &on);
    m_track.fitted(on);
    draw_at(at.width, at.height);
    if (always_move || at.x != x || at.y != y) move_to(at.x, at.y);
    // Physical pixels, as the framework's: a test waits for the fit on the screen it made.
    const int scale = std::max(1, gtk_widget_get_scale_factor(m_window));
    const Rect& a = on.area;
    m_host.report("fitted " + m_label + " " + text_of({at.width, at.height}, scale) + " in " +
                  std::to_string(a.x * scale) + "," + std::to_string(a.y * scale) + " " +
                  text_of({a.width, a.height}, scale));
}

void PageWindow::move_to(int x, int y) {
    m_at = {x, y};
    gtk_window_move(window(), x, y);
}

std::pair<int, int> PageWindow::where() const {
    if (!m_mapped) return m_at;
    int x = 0;
    int y = 0;
    gtk_window_get_position(window(), &x, &y);
    return {x, y};
}

std::pair<int, int> PageWindow::wanted() const {
    if (!m_size) return m_drawn;
    // The framework's sizes are physical pixels, GTK's logical ones.
    const double scale = std::max(1, gtk_widget_get_scale_factor(m_window));
    return {std::max(1, static_cast<int>(std::lround(m_size->width / scale))),
            std::max(1, static_cast<int>(std::lround(m_size->height / scale)))};
}

std::pair<int, int> PageWindow::kept_size() const {
    const auto& user = m_track.user();
    if (!m_resizable || !user) return wanted();
    return {user->width, user->height};
}

SizeTrack::Serial PageWindow::next_serial() const {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(m_window);
    if (GDK_IS_X11_DISPLAY(display)) return NextRequest(gdk_x11_display_get_xdisplay(display));
#endif
    return 0;
}

void PageWindow::configured(Size size, SizeTrack::Serial serial) {
    const Size before = m_track.reported();
    // Also before the map: the window manager frames the window, and may fit it, first.
    read_frame();
    const auto [x, y] = where();
    const auto [width, height] = kept_size();
    const Rect fit = place(x, y, width, height);
    const bool users = m_track.configured(size, serial, {fit.width, fit.height});
    if (users && m_resizable) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(m_window));
        m_host.report("user-sized " + m_label + " " + text_of(size, scale));
    }
    if (size == before || std::exchange(m_refit_posted, true)) return;
    // After GTK's own handling of the event, which takes in the size.
    m_host.post([this, alive = std::weak_ptr<int>(m_alive)] {
        if (!alive.expired()) refit();
    });
}

void PageWindow::refit() {
    m_refit_posted = false;
    if (!gtk_widget_get_visible(m_window) || m_hiding || !m_mapped) return;
    read_frame();
    fit(kept_size(), false);
}

void PageWindow::read_frame() {
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    if (!gdk) return;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(gdk)) {
        // The window manager's own word, in X pixels: each side rounded up to logical ones,
        // so a window fitted with it is never a pixel too large for the work area.
        GdkDisplay* display = gdk_window_get_display(gdk);
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const int read =
            XGetWindowProperty(gdk_x11_display_get_xdisplay(display), GDK_WINDOW_XID(gdk),
                               gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"),
                               0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
        const bool found = read == Success && type == XA_CARDINAL && format == 32 && count == 4;
        if (found) {
            const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
            const auto* sides = reinterpret_cast<const long*>(data);
            auto side = [&](int i) {
                return static_cast<int>((std::max(0L, sides[i]) + scale - 1) / scale);
            };
            m_frame = {side(0), side(1), side(2), side(3)};
        }
        if (data) XFree(data);
        if (found) return;
    }
#endif
    GdkRectangle outer;
    gdk_window_get_frame_extents(gdk, &outer);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int right = outer.x + outer.width - x - gdk_window_get_width(gdk);
    const int bottom = outer.y + outer.height - y - gdk_window_get_height(gdk);
    m_frame = {std::max(0, x - outer.x), std::max(0, right), std::max(0, y - outer.y),
               std::max(0, bottom)};
}

void PageWindow::screen_changed() {
    if (!gtk_widget_get_visible(m_window) || m_hiding) return;
    if (m_mapped) read_frame();
    const auto [x, y] = where();
    const Size now = m_track.reported();
    Screen on;
    place(x, y, now.width, now.height, &on);
    const Frame& f = m_frame;
    const Size outer{now.width + f.left + f.right, now.height + f.top + f.bottom};
    if (m_track.wants_fit(on, outer)) fit(kept_size(), false);
}

void PageWindow::draw_at(int width, int height) {
    const Size size{width, height};
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    if (m_drawn != std::pair{width, height}) {
        m_drawn = {width, height};
        m_forced = 0;
        // A window that cannot be resized keeps the size it is drawn at.
        if (!m_resizable) gtk_widget_set_size_request(m_window, width, height);
        gtk_window_resize(window(), width, height);
        // GTK sends its request when it next lays the window out, and none when the window
        // has that size by then: the host's own goes out now, at the serial the tracker gets.
        // (One that cannot be resized waits for GTK, which first gives the window manager
        // its new fixed size.)
        const bool direct = m_resizable && gdk && m_track.reported() != size;
        m_track.asked(size, next_serial());
        if (direct) gdk_window_resize(gdk, width, height);
        return;
    }
    // GTK asks no more for a size it asked for already: a window left at another one once
    // every request was answered (the window manager gave another) is asked again.
    if (!gdk || !m_mapped || !m_track.settled() || m_track.reported() == size ||
        m_forced >= k_max_forced)
        return;
    ++m_forced;
    m_track.asked(size, next_serial());
    gdk_window_resize(gdk, width, height);
}

} // namespace framework::gtk
