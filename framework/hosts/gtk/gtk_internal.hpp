#pragma once
// Internals of the desktop host shared by its translation units. Everything here runs on the
// GTK main thread unless a comment says otherwise.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/gtk_host.hpp"
#include "gtk_fit.hpp"
#include "gtk_load_watch.hpp"
#include "gtk_size_track.hpp"
#include "gtk_tray_icon.hpp"

namespace framework::gtk {

class HostCore;

// One declared window: its GtkWindow, its web view and what the host last applied to them.
class PageWindow {
public:
    // `related`: a view whose page process this window's page shares (none for the first).
    PageWindow(HostCore& host, const WindowConfig& config, WebKitWebContext* context,
               WebKitWebView* related);
    ~PageWindow();
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    const std::string& label() const { return m_label; }
    GtkWindow* window() const { return GTK_WINDOW(m_window); }
    WebKitWebView* view() const { return m_view; }
    // Loads the window's page, watched until it has loaded (gtk_window_load.cpp).
    void load();
    // Hands frames to the connected page, in order; dropped while no page is connected.
    void deliver(const std::vector<std::string>& frames);
    // Makes the native window match the framework's window state.
    void apply(const WindowSnapshot& state);
    // Moves the window with the pointer while the button-1 press the page saw is still held.
    void begin_drag();
    // Runs `script` in the page; `done` gets the result as JSON text or an error text.
    void evaluate(const std::string& script, std::function<void(bool ok, std::string result)> done);

    // The monitors changed: a window on screen whose monitor or work area is not the one it
    // was last fitted on, or that is larger than its work area, is brought back inside it, at
    // the size it keeps (kept_size) or the most of it the area holds.
    void screen_changed();

    std::atomic<bool> drain_posted{false}; // any thread

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self);
    static GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer self);
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_load_deadline(gpointer self);

    // The load watch's timer, due in `in`; none while nothing is watched.
    void watch_load(std::chrono::milliseconds in);
    void stop_watching_load();

    void page_message(const std::string& text);
    void send_window_state();

    // Placing and sizing (gtk_window_place.cpp).
    // Where a window of this size goes for a requested top-left corner of its frame, and the
    // size its contents are drawn at (logical pixels): on the monitor holding the window's
    // centre (else centred on the pointer's), frame and all no larger than that monitor's work
    // area and inside it, so its top-left corner, and with it the top bar, is always on screen.
    // `on` gets the monitor chosen.
    Rect place(int x, int y, int width, int height, Screen* on = nullptr) const;
    // Places the window from where it is now (or was last shown) at `size` (logical): a window
    // that lies inside its work area stays where it is. `always_move` asks GTK for the
    // position even so (a window about to be shown).
    void fit(std::pair<int, int> size, bool always_move);
    // Puts the frame's top-left corner at `x`, `y` (logical) and keeps it as where it is.
    void move_to(int x, int y);
    // The frame's top-left corner (logical): where the window manager has it while the window
    // is on screen, else where it was last put or seen.
    std::pair<int, int> where() const;
    // The logical size the app asks for (its physical size over the window's scale).
    std::pair<int, int> wanted() const;
    // The size to keep the window at: the app's, or the user's once they resized the window.
    std::pair<int, int> kept_size() const;
    // A configure event made at `serial` gave the window `size` (logical): a new size, the
    // user's or the window manager's answer to the host, is fitted again once GTK took it in.
    void configured(Size size, SizeTrack::Serial serial);
    void refit();
    // The serial the host's next request to the X server goes out at (0 off X11).
    SizeTrack::Serial next_serial() const;
    // Reads the window manager's frame around the window: its own word (_NET_FRAME_EXTENTS)
    // once it framed the window, else what GDK finds around the mapped window.
    void read_frame();
    // Sizes the window at `width` x `height` (logical) unless it already is, or asks again
    // for a size GTK asked for already that the window did not get.
    void draw_at(int width, int height);

    // Brings the window to the front with the focus, with the time of the user's event that
    // asked for it (HostCore::activation_time), never with no time.
    void present();
    // Hides the window once the page is done with the keys it was sent (see the .cpp), or
    // after a deadline when the page does not answer; a show meanwhile keeps it on screen.
    void hide_after_keys();
    void finish_hide(unsigned serial);
    // The hide is dropped: it was asked unless focused, and the window has the focus.
    bool keep_focused();
    void stop_hiding();

    HostCore& m_host;
    std::string m_label;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    bool m_connected = false; // the current page said hello
    std::optional<PhysicalPosition> m_position;
    std::optional<PhysicalSize> m_size;
    std::pair<int, int> m_drawn{0, 0}; // the logical size last asked of GTK
    SizeTrack m_track;                 // who gave the window its sizes
    int m_forced = 0;                  // direct requests for m_drawn (draw_at)
    bool m_refit_posted = false;       // refit waits in the host's queue
    std::pair<int, int> m_at{0, 0};    // the frame's top-left corner last put or seen
    struct Frame {
        int left = 0;
        int right = 0;
        int top = 0;
        int bottom = 0;
    } m_frame; // the window manager's decoration, as last read (logical pixels)
    bool m_resizable = true;
    bool m_keep_above = false;
    int m_crashes = 0;
    LoadWatch m_load_watch;     // from the load request to its end
    guint m_load_deadline = 0;  // its timeout source
    bool m_mapped = false;      // on screen (the X server mapped it)
    bool m_grab_focus = false;  // the last X focus change came from a keyboard grab
    guint32 m_pointer_time = 0; // of the latest pointer event on the page
    std::optional<std::pair<double, double>> m_press; // root position of a held button-1 press
    bool m_hiding = false;                            // a hide waits for the page (hide_after_keys)
    unsigned m_hide_serial = 0;
    guint m_hide_deadline = 0; // its timeout source
    guint m_active_idle = 0;   // telling the page its window came to the front
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // gone with the window
};

// The tray icon: an indicator whose menu mirrors the framework's tray model.
class TrayIcon {
public:
    explicit TrayIcon(HostCore& host) : m_host(host) {}
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    // Creates the indicator on first use, then keeps texts, enabled states and tooltip current.
    void sync();
    // Activates the menu item `id` as a click on it would; false when there is none.
    bool activate(const std::string& id);
    Json describe() const; // {"created","title","items":[{"id","text","enabled"}]}
    // Removes the picture's file (at the end of the run, or once the display is lost).
    void remove_icon_file();

private:
    void build_menu(const Json& items);
    static void on_item(GtkMenuItem*, gpointer self);

    HostCore& m_host;
    void* m_indicator = nullptr; // AppIndicator*
    GtkWidget* m_menu = nullptr;
    GtkWidget* m_about = nullptr; // the About dialog, made at the first click on About
    std::optional<TrayIconFile> m_icon;
    std::string m_structure; // ids and kinds of the built menu
    std::vector<std::pair<std::string, GtkWidget*>> m_items;
    std::string m_title;
};

// Reads control lines from standard input on its own thread and runs them on the main thread.
class ControlReader {
public:
    explicit ControlReader(HostCore& host) : m_host(host) {}
    ~ControlReader();
    void start();

private:
    void run_line(const std::string& line);
    HostCore& m_host;
    std::shared_ptr<std::atomic<bool>> m_stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread m_thread;
};

// The host's state behind GtkHost.
class HostCore {
public:
    explicit HostCore(GtkHostOptions options);
    ~HostCore();

    GtkHostOptions options;
    std::string init_error;   // GTK could not open a display
    std::string display_name; // the X display (or Wayland socket) opened
    std::optional<HostContext> ctx;
    std::map<std::string, std::unique_ptr<PageWindow>> windows;
    std::unique_ptr<TrayIcon> tray;
    std::unique_ptr<ControlReader> control;
    WebKitWebContext* web_context = nullptr;
    int exit_code = 0;
    bool running = false;
    std::atomic<bool> display_lost{false}; // the X server went away: GTK draws nothing more
    bool quit_requested = false;
    std::thread::id main_thread = std::this_thread::get_id();

    bool on_main() const { return std::this_thread::get_id() == main_thread; }
    // Any thread: queues `task` for the main loop, in order.
    void post(std::function<void()> task);
    // Runs `task` on the main thread and waits for it; false when it did not run in time.
    bool run_on_main_and_wait(const std::function<void()>& task,
                              std::chrono::milliseconds deadline = std::chrono::seconds(5));
    void schedule_drain(const std::string& label); // any thread
    void window_changed(const std::string& label);
    // Writes one report line when control is on. Any thread.
    void report(const std::string& line);
    PageWindow* find(const std::string& label);
    void create_windows();

    // The monitors as last read on the main thread (physical pixels). Any thread.
    std::vector<Monitor> monitor_list() const;
    // Reads the monitors again; main thread (at start and when the screen's layout changes).
    void refresh_monitors();
    // The monitors, the screen's size or a work area changed: the monitors are read again and
    // the windows on screen brought inside once GDK has taken in the whole change. Main thread.
    void screen_changed();
    // The pointer in physical pixels. Any thread (read on the main thread).
    std::optional<PhysicalPosition> pointer();
    // A user's event (a hotkey press, a tray click, a notice's action) is handed to the app:
    // windows it brings forward are presented with its time. `time` 0 (the event carried none)
    // takes the X server's time now.
    void user_event(guint32 time);
    // The time to present a window with: the latest user event's, or, before any, the X
    // server's time now; never 0 on X11. `window` is the one presented.
    guint32 activation_time(GtkWidget* window);
    // The X server's time now (a round trip on `window`, which must be realized); 0 off X11
    // or once the display is lost.
    guint32 server_time(GtkWidget* window);

    // The X connection broke: says so in one line, removes the tray icon's file, raises the
    // app's exit request in place and ends the process with status 1, without destructors; an
    // exit request that does not end in time is cut short. Never returns. Inside Xlib's error
    // handler, on the thread that met the broken connection (the main thread, as GDK's).
    [[noreturn]] void lose_display();
    // Asks the X server (a round trip): true, or the display is lost and the process ends.
    // Main thread.
    bool display_alive();

private:
    static gboolean run_posted(gpointer self);
    static GdkFilterReturn on_root_event(GdkXEvent* raw, GdkEvent*, gpointer self);
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    void serve_request(WebKitURISchemeRequest* request);
    // Finishes `request` with `status`, `body` (borrowed: it must outlive the request) and the
    // content type `mime` (none when empty) in one header set with the security headers.
    static void answer(WebKitURISchemeRequest* request, int status, const std::string& mime,
                       std::string_view body, const char* cache = "no-store");

    guint32 m_user_time = 0;
    bool m_fit_posted = false; // screen_changed's fitting waits in the queue
    mutable std::mutex m_monitor_mutex;
    std::vector<Monitor> m_monitors;
    std::mutex m_post_mutex;
    std::deque<std::function<void()>> m_posted;
    bool m_post_scheduled = false;
    std::mutex m_report_mutex;
    std::map<std::string, std::string> m_plain_assets;
};

// Plugin forms (gtk_shortcuts.cpp, gtk_notify.cpp, gtk_host.cpp).
std::unique_ptr<GlobalShortcutPlugin> make_shortcuts(HostCore& host, ShortcutHandler handler);
std::unique_ptr<NotificationPlugin> make_notices(HostCore& host, const std::string& app_name);
std::unique_ptr<OpenerPlugin> make_opener(HostCore& host, std::unique_ptr<OpenerPlugin> checks);

} // namespace framework::gtk
