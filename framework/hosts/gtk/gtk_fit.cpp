// Fitting a window into a work area.
#include "gtk_fit.hpp"

#include <algorithm>

namespace framework::gtk {

namespace {

Rect fitted_size(const Rect& window, const Rect& area) {
    // A window larger than the area gets the area's size: all of it stays reachable, and the
    // pages scroll within what they get.
    return {window.x, window.y, std::clamp(window.width, 1, std::max(1, area.width)),
            std::clamp(window.height, 1, std::max(1, area.height))};
}

} // namespace

Rect fit_into(const Rect& window, const Rect& area) {
    Rect out = fitted_size(window, area);
    out.x = std::clamp(out.x, area.x, std::max(area.x, area.x + area.width - out.width));
    out.y = std::clamp(out.y, area.y, std::max(area.y, area.y + area.height - out.height));
    return out;
}

Rect centre_in(const Rect& window, const Rect& area) {
    Rect out = fitted_size(window, area);
    out.x = area.x + std::max(0, area.width - out.width) / 2;
    out.y = area.y + std::max(0, area.height - out.height) / 2;
    return out;
}

} // namespace framework::gtk
