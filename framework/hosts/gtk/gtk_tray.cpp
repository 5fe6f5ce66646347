// The tray icon as a desktop indicator. Its menu is built from the framework's tray model and
// rebuilt only when the items' ids or kinds change; texts and enabled states are updated in place.
#include <utility>

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <libayatana-appindicator/app-indicator.h>

#include "gtk_internal.hpp"

namespace framework::gtk {

// The pixels go from raw RGBA to a pixbuf, then to PNG bytes in memory, and only then to disk. The
// returned TrayIconFile owns the folder, so the path in it is good only as long as that object
// lives. Each failure comes back as text.
std::expected<TrayIconFile, std::string> write_tray_icon(const Icon& icon,
                                                         const std::string& identifier) {
    // Four bytes a pixel: a 32 by 32 icon must hold exactly 4096. The pixbuf below is told rows of
    // width * 4 bytes, so a shorter buffer must not get that far.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return std::unexpected("the icon's pixels do not match its size");
    const std::string prefix = identifier + "-tray-";
    // The folders of runs that ended without removing theirs (killed, or their display lost).
    remove_dead_private_dirs(prefix);
    auto dir = PrivateDir::create(prefix + std::to_string(::getpid()) + "-");
    if (!dir) return std::unexpected(dir.error());
    // g_bytes_new copies the pixels, and the pixbuf holds its own reference to the copy until it
    // is released.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    // Released before the result is looked at, so the failure path below has only the error left
    // to free.
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
    if (!encoded) {
        std::string why = error ? error->message : "not encoded";
        if (error) g_error_free(error);
        return std::unexpected(std::move(why));
    }
    // The length is passed along because PNG data contains zero bytes. The buffer is freed before
    // the result is checked, so both outcomes release it.
    auto written = dir->write("icon.png", std::string_view(png, size));
    g_free(png);
    if (!written) return std::unexpected(written.error());
    return TrayIconFile{std::move(*dir), std::move(*written)};
}

namespace {

// A key for the menu's shape: a normal item "open" followed by a separator without an id gives
// "normal:open;separator:;". Order counts too. Text and enabled state stay out, so changing them
// causes no rebuild.
std::string structure_of(const Json& items) {
    std::string out;
    for (const auto& item : items)
        out += item.value("kind", "") + ":" + item.value("id", "") + ";";
    return out;
}

} // namespace

TrayIcon::~TrayIcon() {
    // First: the display may be lost while the indicator goes, and the process then ends at
    // once, with this tray no longer the host's to clean up.
    remove_icon_file();
    // GTK itself holds the reference to a toplevel window, so the dialog is destroyed, while the
    // indicator and the menu are references this object owns.
    if (m_about) gtk_widget_destroy(m_about);
    if (m_indicator) g_object_unref(m_indicator);
    if (m_menu) g_object_unref(m_menu);
}

void TrayIcon::remove_icon_file() { m_icon.reset(); }

// Brings the indicator in line with the model and can be called repeatedly: the first call that
// finds a tray creates the indicator, later ones reuse it. The icon is written only at that
// creation.
void TrayIcon::sync() {
    AppHandle app = m_host.ctx->handle();
    Tray tray = app.tray();
    if (!tray.exists()) return;
    const Json model = tray.model();
    if (!m_indicator) {
        const auto& manifest = app.manifest();
        if (auto icon = app.default_window_icon()) {
            auto written = write_tray_icon(*icon, manifest.identifier);
            if (written)
                m_icon.emplace(std::move(*written));
            else
                std::fprintf(stderr, "gtk host: tray icon: %s\n", written.error().c_str());
        }
        // Without an icon file the indicator falls back to a themed icon name; the same argument
        // accepts a name or a path.
        auto* indicator = app_indicator_new(manifest.identifier.c_str(),
                                            m_icon ? m_icon->path.c_str() : "dialog-information",
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        m_indicator = indicator;
    }
    auto* indicator = static_cast<AppIndicator*>(m_indicator);
    const Json& items = model["items"];
    if (structure_of(items) != m_structure) build_menu(items);
    // build_menu adds one entry per item, separators included, so index i means the same item in
    // both lists.
    for (std::size_t i = 0; i < items.size() && i < m_items.size(); ++i) {
        const auto& item = items[i];
        GtkWidget* widget = m_items[i].second;
        if (item.value("kind", "") == "separator") continue;
        // The about item keeps the label build_menu gave it, but its enabled state below still
        // follows the model.
        if (item.value("kind", "") == "normal")
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.value("text", "").c_str());
        gtk_widget_set_sensitive(widget, item.value("enabled", true));
    }
    // An indicator has no tooltip; its title is what hosts show on hover.
    const std::string title = model.value("tooltip", "");
    if (title != m_title) {
        m_title = title;
        app_indicator_set_title(indicator, title.c_str());
    }
}

void TrayIcon::build_menu(const Json& items) {
    auto* indicator = static_cast<AppIndicator*>(m_indicator);
    GtkWidget* menu = gtk_menu_new();
    // A new menu's reference is floating; sinking it makes this object an owner, whatever the
    // indicator does with its own.
    g_object_ref_sink(menu);
    m_items.clear();
    const std::string product = m_host.ctx->handle().manifest().product_name;
    for (const auto& item : items) {
        const std::string kind = item.value("kind", "");
        GtkWidget* widget = nullptr;
        std::string id = item.value("id", "");
        if (kind == "separator") {
            widget = gtk_separator_menu_item_new();
        } else if (kind == "about") {
            widget = gtk_menu_item_new_with_label(("About " + product).c_str());
            // Replaces the model's id, so on_item can tell this entry apart and activate finds it
            // under this name.
            id = "__about__";
        } else {
            widget = gtk_menu_item_new_with_label(item.value("text", "").c_str());
        }
        if (kind != "separator") g_signal_connect(widget, "activate", G_CALLBACK(on_item), this);
        // The widget gets its own copy, freed along with it, since the local string ends with this
        // pass of the loop.
        g_object_set_data_full(G_OBJECT(widget), "morvik-id", g_strdup(id.c_str()), g_free);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
        m_items.emplace_back(id, widget);
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The old menu is let go only once the indicator has the new one. The widgets in m_items are
    // plain pointers that live as long as the menu.
    if (m_menu) g_object_unref(m_menu);
    m_menu = menu;
    m_structure = structure_of(items);
}

void TrayIcon::on_item(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<TrayIcon*>(self);
    const char* raw = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "morvik-id"));
    const std::string id = raw ? raw : "";
    AppHandle app = tray->m_host.ctx->handle();
    // What the click brings up is presented with its time (a menu served to the panel over
    // D-Bus carries none here: then the X server's time now, the click's moment).
    tray->m_host.user_event(gtk_get_current_event_time());
    if (id == "__about__") {
        const auto& m = app.manifest();
        // Created on the first click and kept for later ones until the destructor.
        if (!tray->m_about) {
            tray->m_about = gtk_about_dialog_new();
            g_object_set(tray->m_about, "program-name", m.product_name.c_str(), "version",
                         m.version.c_str(), "comments", m.description.c_str(), nullptr);
            // Closed, it is hidden and shown again by the next click.
            g_signal_connect(tray->m_about, "response", G_CALLBACK(gtk_widget_hide), nullptr);
            g_signal_connect(tray->m_about, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete),
                             nullptr);
        }
        gtk_window_present_with_time(GTK_WINDOW(tray->m_about),
                                     tray->m_host.activation_time(tray->m_about));
        return;
    }
    if (auto clicked = app.tray().click(id); !clicked)
        std::fprintf(stderr, "gtk host: tray item %s: %s\n", id.c_str(), clicked.error().c_str());
}

// Goes through the same "activate" signal as a real click, so on_item runs before this returns.
// True means the item was found and enabled, not that the app's click succeeded.
bool TrayIcon::activate(const std::string& id) {
    for (auto& [item_id, widget] : m_items) {
        if (item_id != id) continue;
        if (!gtk_widget_get_sensitive(widget)) return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        // Leaves the loop at once: a click that led to a rebuild would have cleared m_items.
        return true;
    }
    return false;
}

// Reads text and enabled state back from the widgets rather than the model, so it tells what the
// menu really holds.
Json TrayIcon::describe() const {
    Json items = Json::array();
    for (const auto& [id, widget] : m_items) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) continue;
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        items.push_back({{"id", id},
                         {"text", text ? text : ""},
                         {"enabled", gtk_widget_get_sensitive(widget) == TRUE}});
    }
    return {{"created", m_indicator != nullptr}, {"title", m_title}, {"items", items}};
}

} // namespace framework::gtk
