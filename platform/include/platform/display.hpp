#pragma once
// Displays and the pointer as the webview framework reports them: physical pixels.
#include <optional>
#include <vector>

#include "platform/ax.hpp"

namespace platform::display {

struct Display {
    double x = 0; // physical pixels, origin top-left of the main display
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1; // physical pixels per point
};

// In the framework's order (the first is the main display).
std::vector<Display> displays();
// The pointer in physical pixels: its point position times the scale of the display that holds
// it (scale 1 when none does).
std::optional<ax::Point> pointer_physical();

} // namespace platform::display
