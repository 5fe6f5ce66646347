#pragma once
// The popup and the windows the shell shows: which chat app is in front, where the popup goes,
// and the events that tell the interface a window came up. Also the system-settings panes.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "conversations/ax.hpp"
#include "framework/app.hpp"
#include "platform/display.hpp"

namespace morvik_lib::windows {

// The popup's size in points; placement scales it by the chosen display's factor.
inline constexpr double k_popup_width = 640;
inline constexpr double k_popup_height = 620;

// What the popup is centred on: the pointer (physical pixels) or a window centre (points).
struct Anchor {
    enum class Space { physical, points };
    Space space = Space::physical;
    ax::Point at;
};

// The popup's top-left corner on the first display holding the anchor, kept inside it; none
// when no display holds it.
std::optional<framework::PhysicalPosition>
popup_position(std::span<const platform::display::Display> displays, const Anchor& anchor);

struct Frontmost {
    std::string source; // the channel id
    ax::Point center;   // the app's focused window, in points
};
// The first channel, in registry order, whose app is frontmost.
std::optional<Frontmost> detect_frontmost();

// open_settings, open_accessibility_settings and open_notification_settings.
std::vector<dispatch::Command> commands();

} // namespace morvik_lib::windows

namespace morvik_lib {

// Whether "popup-shown" goes out when the popup is already visible.
enum class ShowEvent { when_hidden, forced };
// Shows and focuses "main"; emits "popup-shown" when it was hidden (or its visibility is
// unknown) or when the event is forced.
void show_popup(const framework::AppHandle& app, const std::string& trigger, ShowEvent event);
// Finds the chat app in front and keeps it (or none) for the page's `get_detected_source`.
std::optional<windows::Frontmost> remember_frontmost(const framework::AppHandle& app);
// The tray's Suggest Reply: the app in front is found as a hotkey press finds it, so the popup
// picks the same app whichever way it came, and the one of an earlier press is not reused.
void suggest_reply(const framework::AppHandle& app);
// One press of the popup hotkey: hides a visible, focused popup; otherwise detects the chat app
// in front, places the popup and shows it.
void toggle_or_show_popup(const framework::AppHandle& app);

std::expected<void, std::string> open_settings(const framework::AppHandle& app);
std::expected<void, std::string> open_logs(const framework::AppHandle& app);
std::expected<void, std::string> close_logs(const framework::AppHandle& app);
// Start `open` with the pane's link and do not wait; a failed start is only logged.
void open_accessibility_pane();
void open_notification_settings();

} // namespace morvik_lib
