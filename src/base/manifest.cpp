// The manifest is data; the only computed part is the icon's picture.
#include "base/manifest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "morvik_ui/assets.hpp"

namespace morvik_lib::manifest {

namespace {

namespace perm = framework::perm;

// Common settings for the windows of `build`: they start hidden and centred, and a caller changes
// what differs on the returned copy. The label is also the key under which `build` files
// permissions.
framework::WindowConfig window(const char* label, const char* title, double width, double height) {
    framework::WindowConfig w;
    w.label = label;
    w.title = title;
    w.width = width;
    w.height = height;
    w.visible = false;
    w.center = true;
    w.focus = true;
    return w;
}

// Fraction of the pixel (x, y) inside a shape, sampled on a 4 x 4 grid.
template <typename Inside>
double coverage(int x, int y, Inside inside) {
    // The samples sit at offsets 0.125, 0.375, 0.625 and 0.875 on both axes, so the result is a
    // multiple of 1/16. Eight hits give 0.5, which softens the edge.
    int hits = 0;
    for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
            if (inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0)) ++hits;
    return hits / 16.0;
}

bool in_rounded_square(double px, double py, double lo, double hi, double r) {
    // Clamping gives the nearest point of the inner square, and the distance to it rounds the
    // corners. With lo 1, hi 31 and r 7, (2,2) clamps to (8,8): 36 + 36 = 72 exceeds 49, so it is
    // outside. std::clamp needs lo + r <= hi - r.
    const double cx = std::clamp(px, lo + r, hi - r);
    const double cy = std::clamp(py, lo + r, hi - r);
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
}

// A white speech bubble: an ellipse with a tail at its lower left.
bool in_bubble(double px, double py) {
    const double ex = (px - 16.0) / 9.5;
    const double ey = (py - 14.5) / 7.5;
    if (ex * ex + ey * ey <= 1.0) return true;
    // Tail: the triangle (9,19) (14,20) (8,25).
    auto side = [](double ax, double ay, double bx, double by, double x, double y) {
        // Cross product: its sign tells on which side of the line from a to b the point lies.
        return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
    };
    const double d1 = side(9, 19, 14, 20, px, py);
    const double d2 = side(14, 20, 8, 25, px, py);
    const double d3 = side(8, 25, 9, 19, px, py);
    // Equal signs on all three sides mean inside; accepting both signs makes the corner order
    // irrelevant. (10,21) gives 9, 14 and 8, so it is in the tail.
    return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
}

} // namespace

framework::Icon window_icon() {
    framework::Icon icon;
    icon.width = k_icon_side;
    icon.height = k_icon_side;
    icon.rgba.resize(static_cast<std::size_t>(k_icon_side) * k_icon_side * 4);
    for (int y = 0; y < k_icon_side; ++y) {
        for (int x = 0; x < k_icon_side; ++x) {
            // The bounds 1, 31 and 7, like the bubble's coordinates and the 31.0 below, are
            // written for a side of 32 and must change together with `k_icon_side`.
            const double tile = coverage(
                x, y, [](double px, double py) { return in_rounded_square(px, py, 1, 31, 7); });
            const double bubble = coverage(x, y, in_bubble);
            // Violet to blue from top to bottom, the bubble white on top of it.
            const double t = y / 31.0;
            // The gradient runs from (118, 86, 230) in row 0 to (58, 126, 220) in row 31. Blending
            // with 255 keeps each channel within 0 to 255, so the narrowing below loses nothing.
            const double r = (1 - bubble) * (118 - 60 * t) + bubble * 255;
            const double g = (1 - bubble) * (86 + 40 * t) + bubble * 255;
            const double b = (1 - bubble) * (230 - 10 * t) + bubble * 255;
            std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * k_icon_side + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(r));
            p[1] = static_cast<std::uint8_t>(std::lround(g));
            p[2] = static_cast<std::uint8_t>(std::lround(b));
            // Only the tile sets the alpha; the colour is not multiplied by it.
            p[3] = static_cast<std::uint8_t>(std::lround(255 * tile));
        }
    }
    return icon;
}

std::expected<framework::Manifest, std::string> build() {
    framework::Manifest m;
    m.product_name = "Morvik";
    m.version = "0.1.0";
    m.description = "Morvik — local AI reply assistant for Slack";
    m.identifier = k_identifier;

    // The changes to `main` must come before `m.windows` is filled, because the list takes a copy.
    auto main = window("main", "Morvik", 640, 620);
    main.resizable = false;
    main.decorations = false;
    main.transparent = true;
    main.title_hidden = true;
    main.skip_taskbar = true;
    m.windows = {main, window("settings", "Morvik Settings", 620, 620),
                 window("reminder", "Morvik Reminders", 420, 560),
                 window("logs", "Morvik Logs", 700, 560)};

    // The logs window holds no permission: it may use the program's own commands only.
    const std::set<std::string> page_permissions = {
        perm::k_core_default,         perm::k_window_hide,    perm::k_window_start_dragging,
        perm::k_notification_default, perm::k_opener_default, perm::k_shortcut_manage};
    // These labels must match the ones given to `window` above, or the permissions are filed under
    // a name no window has.
    for (const char* label : {"main", "settings", "reminder"})
        m.permissions[label] = page_permissions;

    m.window_icon = window_icon();
    m.assets = morvik_ui::assets();
    // Without the start page the build fails with a message instead of returning a manifest.
    if (!m.assets.contains("/index.html"))
        return std::unexpected("the embedded interface files have no /index.html");
    return m;
}

} // namespace morvik_lib::manifest
