#pragma once
// Where a window goes on a monitor's work area; plain arithmetic, no GTK header needed.

namespace framework::gtk {

// A rectangle in one pixel space (GDK's logical pixels in the host).
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// `window` shrunk to at most `area`'s size (at least 1 x 1) and moved the least distance that
// puts it inside `area`; a window already inside is returned as it is. An empty area pins the
// window to its corner.
Rect fit_into(const Rect& window, const Rect& area);

// `window` at its fitted size, centred in `area`.
Rect centre_in(const Rect& window, const Rect& area);

} // namespace framework::gtk
