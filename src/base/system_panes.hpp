#pragma once
// The system's links to its settings panes, which the shell opens with `open`.

namespace morvik_lib::system_panes {

// The system's link to the Accessibility privacy pane; also offered by channel statuses.
inline constexpr const char* k_accessibility_link =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr const char* k_notifications_link =
    "x-apple.systempreferences:com.apple.preference.notifications";

} // namespace morvik_lib::system_panes
