/*
 * Shows, hides and places the popup, opens the settings and logs windows, and starts two system
 * settings panes. toggle_or_show_popup records the chat app in front, picks an anchor point, finds
 * the display holding it, centres the popup there and hands over to show_popup, which emits the
 * event for the page. suggest_reply takes the same path without the placing. In both, the app in
 * front is read before the popup is shown, because showing it moves the focus. The settings and
 * logs windows share open_window, which returns failures to its caller.
 */
#include "shell/windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "base/config.hpp"
#include "base/logbuf.hpp"
#include "base/system_panes.hpp"
#include "conversations/chat_apps.hpp"
#include "platform/process.hpp"
#include "shell/lib.hpp"

namespace morvik_lib {
namespace {

constexpr const char* k_set_position_failed = "set_position failed: {}";
constexpr const char* k_settings_missing = "settings window not found";
constexpr const char* k_logs_missing = "logs window not found";
constexpr const char* k_accessibility_spawn_failed = "open_accessibility_pane: spawn failed: {}";
constexpr const char* k_notifications_spawn_failed = "open_notification_settings: spawn failed: {}";

const std::string k_log_target = "morvik_lib";

// Saturates at the range; a value that is not a number becomes 0.
int to_i32(double v) {
    // NaN needs its own case: clamp would pass it through, and converting it to int is undefined.
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // Clamped before the cast, since converting a double outside the range of int is undefined.
    return static_cast<int>(std::clamp(v, lo, hi));
}

// The left and top edges belong to the display, the right and bottom ones do not, so a point on
// the border of two adjoining displays matches only one of them.
bool contains(const platform::display::Display& d, const windows::Anchor& a) {
    if (a.space == windows::Anchor::Space::physical) {
        return d.x <= a.at.x && a.at.x < d.x + d.width && d.y <= a.at.y && a.at.y < d.y + d.height;
    }
    // Displays are stored in physical pixels, so a points anchor needs them divided by the scale:
    // at scale 2, a display from x 3000 with width 2000 covers points 1500 up to, but not
    // including, 2500.
    const double s = d.scale;
    return d.x / s <= a.at.x && a.at.x < d.x / s + d.width / s && d.y / s <= a.at.y &&
           a.at.y < d.y / s + d.height / s;
}

// The displays and the pointer to place the popup with: the framework's (the host's real
// screen, physical pixels with each display's scale factor) when its host has a screen, else
// the simulated desktop's.
struct Screen {
    std::vector<platform::display::Display> displays;
    std::optional<ax::Point> pointer;
};

Screen screen(const framework::AppHandle& app) {
    Screen out;
    const auto monitors = app.available_monitors();
    // The fallback replaces displays and pointer together, so the two always come from the same
    // source and share one coordinate system.
    if (monitors.empty()) {
        out.displays = platform::display::displays();
        out.pointer = platform::display::pointer_physical();
        return out;
    }
    for (const auto& m : monitors) {
        out.displays.push_back({static_cast<double>(m.position.x),
                                static_cast<double>(m.position.y),
                                static_cast<double>(m.size.width),
                                static_cast<double>(m.size.height), m.scale_factor});
    }
    if (auto at = app.cursor_position())
        out.pointer = ax::Point{static_cast<double>(at->x), static_cast<double>(at->y)};
    return out;
}

// `failure` is a format string known only at run time, so the compiler cannot check it; it must
// take exactly one text. The failure is logged and not returned, so callers cannot tell.
void open_pane(const char* link, const char* failure) {
    if (auto started = platform::process::spawn({"open", link}); !started) {
        logbuf::error(k_log_target, fmt::runtime(failure), started.error().text);
    }
}

// Shows and focuses the window `label`, then runs `before_event` and emits `event`.
std::expected<void, std::string> open_window(const framework::AppHandle& app,
                                             const std::string& label, const char* missing,
                                             const std::string& event,
                                             const std::function<void()>& before_event = {}) {
    auto window = app.window(label);
    if (!window) return std::unexpected(std::string(missing));
    // An error here or from set_focus returns early: neither `before_event` nor the event follows,
    // though after a failed focus the window may already be showing.
    if (auto r = window->show(); !r) return r;
    if (auto r = window->set_focus(); !r) return r;
    if (before_event) before_event();
    app.emit(event, nullptr);
    return {};
}

} // namespace

namespace windows {

// Takes the first display that contains the anchor and centres the popup on it; the anchor chooses
// the display, not the spot. The result is in physical pixels. None when no display contains the
// anchor.
std::optional<framework::PhysicalPosition>
popup_position(std::span<const platform::display::Display> displays, const Anchor& anchor) {
    auto found = std::ranges::find_if(displays, [&](const auto& d) { return contains(d, anchor); });
    if (found == displays.end()) return std::nullopt;
    const auto& d = *found;
    // The popup's size is in points and is scaled to this display's pixels before centring.
    const double w = k_popup_width * d.scale;
    const double h = k_popup_height * d.scale;
    // x is rounded before it is kept inside the display, y after: the two edges differ on purpose.
    double x = std::round(d.x + (d.width - w) / 2);
    // The inner max keeps the upper bound from falling below d.x, which clamp requires. A popup
    // 400 wide on a display 300 wide at x 0 starts at -50, gets the bounds 0 and 0, and lands at
    // 0.
    x = std::clamp(x, d.x, std::max(d.x, d.x + d.width - w));
    double y = d.y + (d.height - h) / 2;
    // min runs before max so that the top edge wins: with height 400 on a display 300 high at y 0,
    // -50 becomes -100 and then 0, which keeps the popup's top visible.
    y = std::max(std::min(y, d.y + d.height - h), d.y);
    y = std::round(y);
    return framework::PhysicalPosition{to_i32(x), to_i32(y)};
}

// The table's order decides: the first chat app that reports a centre is taken and the rest are
// not asked.
std::optional<Frontmost> detect_frontmost() {
    for (const auto& app : chat_apps::all()) {
        if (auto center = app.frontmost()) return Frontmost{std::string(app.id), *center};
    }
    return std::nullopt;
}

std::vector<dispatch::Command> commands() {
    using framework::AppHandle;
    using framework::CommandResult;
    using framework::Invoke;
    using framework::Json;
    return {
        dispatch::sync("open_settings",
                       [](const AppHandle& app, const Invoke&) -> CommandResult {
                           if (auto r = open_settings(app); !r) return std::unexpected(r.error());
                           return Json(nullptr);
                       }),
        dispatch::sync("open_accessibility_settings",
                       [](const AppHandle&, const Invoke&) -> CommandResult {
                           // The reply is null even when the pane could not be started; that
                           // failure goes only to the log.
                           open_accessibility_pane();
                           return Json(nullptr);
                       }),
        dispatch::sync("open_notification_settings",
                       [](const AppHandle&, const Invoke&) -> CommandResult {
                           open_notification_settings();
                           return Json(nullptr);
                       }),
    };
}

} // namespace windows

void show_popup(const framework::AppHandle& app, const std::string& trigger, ShowEvent event) {
    auto main = app.window("main");
    if (!main) return;
    auto visible = main->is_visible();
    // Decided from the state before show, which would make the window visible and hide the
    // difference. A failed visibility query counts as hidden, so the page is told once too often
    // rather than not at all.
    const bool emit = event == ShowEvent::forced || !visible || !*visible;
    (void)main->show();
    (void)main->set_focus();
    if (!emit) return;
    // The trigger is stored before the event goes out, so code that reacts to the event finds it
    // already set.
    if (auto unheard = app.state<UnheardShow>()) unheard->set(trigger);
    app.emit("popup-shown", to_json(PopupShown{trigger}));
}

std::optional<windows::Frontmost> remember_frontmost(const framework::AppHandle& app) {
    auto front = windows::detect_frontmost();
    if (auto detected = app.state<DetectedSource>()) {
        // An empty result is stored too, so a chat app detected earlier does not linger as the
        // source.
        detected->set(front ? std::optional<std::string>(front->source) : std::nullopt);
    }
    return front;
}

void suggest_reply(const framework::AppHandle& app) {
    (void)remember_frontmost(app);
    show_popup(app, "tray", ShowEvent::when_hidden);
}

void toggle_or_show_popup(const framework::AppHandle& app) {
    auto main = app.window("main");
    if (!main) return;
    // A failed query counts as not visible or not focused, so the code below shows the popup
    // rather than hiding it.
    const bool visible = main->is_visible().value_or(false);
    const bool focused = main->is_focused().value_or(false);
    // Only a popup that is both visible and focused is hidden. One that is visible behind another
    // window is brought forward instead.
    if (visible && focused) {
        (void)main->hide();
        return;
    }
    const std::string trigger = config::load(app).onboarded ? "hotkey" : "system";

    const auto front = remember_frontmost(app);

    const Screen on = screen(app);
    std::optional<windows::Anchor> anchor;
    // The chat app's centre is used only for a hidden popup, and it is in points. In the other
    // cases the pointer, in physical pixels, chooses the display. With neither, or with a point on
    // no display, the popup keeps its position and is still shown.
    if (front && !visible) {
        anchor = windows::Anchor{windows::Anchor::Space::points, front->center};
    } else if (on.pointer) {
        anchor = windows::Anchor{windows::Anchor::Space::physical, *on.pointer};
    }
    if (anchor) {
        if (auto at = windows::popup_position(on.displays, *anchor)) {
            // A refused move is only logged, because a popup in the wrong place is better than
            // none.
            if (auto moved = main->set_position(*at); !moved) {
                logbuf::warn(k_log_target, k_set_position_failed, moved.error());
            }
        }
    }
    // A popup brought back from behind another window is a new show for its page too.
    show_popup(app, trigger, visible ? ShowEvent::forced : ShowEvent::when_hidden);
}

std::expected<void, std::string> open_settings(const framework::AppHandle& app) {
    return open_window(app, "settings", k_settings_missing, "settings-shown");
}

std::expected<void, std::string> open_logs(const framework::AppHandle& app) {
    // The log buffer is told that the window is visible before "logs-shown" is emitted, and only
    // after show and focus have succeeded.
    return open_window(app, "logs", k_logs_missing, "logs-shown",
                       [] { logbuf::set_logs_window_visible(true); });
}

// A missing window is an error here, while hiding one that exists returns whatever hide reports.
std::expected<void, std::string> close_logs(const framework::AppHandle& app) {
    auto window = app.window("logs");
    if (!window) return std::unexpected(std::string(k_logs_missing));
    return window->hide();
}

void open_accessibility_pane() {
    open_pane(system_panes::k_accessibility_link, k_accessibility_spawn_failed);
}

void open_notification_settings() {
    open_pane(system_panes::k_notifications_link, k_notifications_spawn_failed);
}

} // namespace morvik_lib
