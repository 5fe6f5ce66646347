// Loading a window's page, and loading it again when its load never ends or its process ends.
#include <utility>

#include <cstdio>

#include "gtk_internal.hpp"

namespace framework::gtk {

namespace {

constexpr int k_max_reloads = 3;

long long seconds(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::seconds>(ms).count();
}

} // namespace

void PageWindow::load() {
    m_load_watch.requested(LoadWatch::Clock::now());
    watch_load(m_load_watch.limits().deadline);
    webkit_web_view_load_uri(m_view, GtkHost::window_uri(m_label).c_str());
}

void PageWindow::watch_load(std::chrono::milliseconds in) {
    if (m_load_deadline) g_source_remove(m_load_deadline);
    // GLib's timeouts run on the monotonic clock, as the watch does.
    m_load_deadline = g_timeout_add(static_cast<guint>(in.count()) + 1, on_load_deadline, this);
}

void PageWindow::stop_watching_load() {
    m_load_watch.settled();
    if (m_load_deadline) g_source_remove(std::exchange(m_load_deadline, 0));
}

// The network process may have the page process ended (WebKit 2.50 does so when a message of
// the page reaches it before the navigation's first party, which a loaded machine brings
// about): WebKit then tells the view nothing and loads the page again only once it is shown,
// so a hidden window would wait for ever. The same befalls a page that had loaded when its
// process went: it never says hello. A page that has not connected by its deadline is loaded
// again; it starts a new page process when the old one is gone.
gboolean PageWindow::on_load_deadline(gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    w->m_load_deadline = 0;
    const auto step = w->m_load_watch.check(LoadWatch::Clock::now());
    const long long waited = seconds(w->m_load_watch.limits().deadline);
    switch (step.verdict) {
    case LoadWatch::Verdict::idle: break;
    case LoadWatch::Verdict::wait: w->watch_load(step.next); break;
    case LoadWatch::Verdict::reload:
        std::fprintf(stderr,
                     "gtk host: the page of window %s did not load in %lld s; loading it again "
                     "(%d of %d)\n",
                     w->m_label.c_str(), waited, step.tries, w->m_load_watch.limits().tries);
        w->m_host.report("reloaded " + w->m_label + " (no load in " + std::to_string(waited) +
                         " s)");
        webkit_web_view_stop_loading(w->m_view);
        webkit_web_view_load_uri(w->m_view, GtkHost::window_uri(w->m_label).c_str());
        w->watch_load(step.next);
        break;
    case LoadWatch::Verdict::give_up:
        std::fprintf(stderr,
                     "gtk host: the page of window %s did not load after %d more tries; leaving "
                     "it blank\n",
                     w->m_label.c_str(), step.tries);
        w->m_host.report("not loaded " + w->m_label + " (no load after " +
                         std::to_string(step.tries) + " reloads)");
        break;
    }
    return G_SOURCE_REMOVE;
}

void PageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED) w->m_connected = false;
    // Watched on until the page says hello (page_message).
    if (event == WEBKIT_LOAD_FINISHED) w->m_host.report("loaded " + w->m_label);
}

gboolean PageWindow::on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* w = static_cast<PageWindow*>(self);
    w->m_connected = false;
    // The page process ends with the display too: nothing to draw on, nothing to reload.
    if (!w->m_host.display_alive()) {
        w->stop_watching_load();
        return FALSE;
    }
    w->m_host.report("ended " + w->m_label);
    // A page that keeps ending is left blank rather than restarted forever.
    if (++w->m_crashes > k_max_reloads) {
        std::fprintf(stderr, "gtk host: the page of window %s ended again; not reloading it\n",
                     w->m_label.c_str());
        w->stop_watching_load();
        return FALSE;
    }
    std::fprintf(stderr, "gtk host: the page of window %s ended; reloading it\n",
                 w->m_label.c_str());
    w->load();
    return FALSE;
}

} // namespace framework::gtk
