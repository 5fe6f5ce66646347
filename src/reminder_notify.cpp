/*
 * Posts a notification from a detached thread and brings a click on it back to the main thread.
 * The texts are escaped before the thread starts, and the thread owns copies of what it needs,
 * since the caller's references may be gone by then. Failures are logged and not reported to the
 * caller.
 */
#include "reminder_notify.hpp"

#include <system_error>
#include <thread>

#include "logbuf.hpp"
#include "reminder_cmds.hpp"

namespace morvik_lib::reminder_notify {
namespace {

const std::string k_log_target = "morvik_lib::reminder_notify";

void show_and_wait(const framework::AppHandle& app, const framework::Notification& notice,
                   const TapHandler& on_tap) {
    auto* plugin = app.notification();
    if (!plugin) {
        logbuf::warn(k_log_target, "[notify] show notification failed: {}", "no notification plugin");
        return;
    }
    // The handler holds its own copies, so it does not depend on this call's references when the
    // response comes.
    auto shown = plugin->show(notice, [app, on_tap](framework::NotificationResponse response) {
        if (response == framework::NotificationResponse::dismissed) return;
        app.run_on_main_thread([app, on_tap] { on_tap(app); });
    });
    if (!shown) logbuf::warn(k_log_target, "[notify] show notification failed: {}", shown.error());
}

} // namespace

// One pass over the input, so the & of an entity just written is not escaped again: "a<b" gives
// "a&lt;b".
std::string escape_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

void show_clickable_notification(const framework::AppHandle& app, const std::string& title,
                                 const std::string& body, const std::string& view_label,
                                 TapHandler on_tap) {
    framework::Notification notice{escape_markup(title), escape_markup(body), view_label};
    try {
        std::thread([app, notice = std::move(notice), on_tap = std::move(on_tap)] {
            show_and_wait(app, notice, on_tap);
        }).detach();
    } catch (const std::system_error& e) {
        // The thread constructor throws when no thread can be started; the notice is then dropped
        // with a warning.
        logbuf::warn(k_log_target, "[notify] show notification failed: {}", e.what());
    }
}

void open_reminder_on_tap(const framework::AppHandle& app) {
    if (auto opened = reminder_cmds::open_reminder(app); !opened) {
        logbuf::warn(k_log_target, "[notify] open reminder on tap failed: {}", opened.error());
    }
}

} // namespace morvik_lib::reminder_notify
