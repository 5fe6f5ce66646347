// Where the desktop host puts a window on a monitor's work area.
#include <gtest/gtest.h>

#include <ostream>

#include "gtk/gtk_fit.hpp"

namespace framework::gtk {
// Found by the test framework beside the type it prints.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << r.x << ',' << r.y << ' ' << r.width << 'x' << r.height;
}
} // namespace framework::gtk

namespace {

using framework::gtk::Rect;

// A work area below a 32 px panel on a second monitor, right of a 1280 px one.
constexpr Rect k_area{1280, 32, 800, 568};

TEST(GtkFit, WindowsComeInsideTheirWorkArea) {
    struct Case {
        const char* what;
        Rect window;
        Rect area;
        Rect fitted;
    };
    const Case cases[] = {
        {"inside", {1400, 100, 300, 200}, k_area, {1400, 100, 300, 200}},
        {"filling it", k_area, k_area, k_area},
        {"off the left edge", {1000, 100, 300, 200}, k_area, {1280, 100, 300, 200}},
        {"off the right edge", {1900, 100, 300, 200}, k_area, {1780, 100, 300, 200}},
        {"off the top edge, under the panel", {1400, 10, 300, 200}, k_area, {1400, 32, 300, 200}},
        {"off the bottom edge", {1400, 500, 300, 200}, k_area, {1400, 400, 300, 200}},
        {"past two edges", {2000, 700, 300, 200}, k_area, {1780, 400, 300, 200}},
        {"wholly off the area", {-3000, -3000, 300, 200}, k_area, {1280, 32, 300, 200}},
        {"taller than the area", {1400, 100, 300, 620}, k_area, {1400, 32, 300, 568}},
        {"wider than the area", {1200, 100, 900, 200}, k_area, {1280, 100, 800, 200}},
        // The popup at 640 x 620 where the screen went from 1600 x 1200 to 640 x 480.
        {"larger than the area", {480, 290, 640, 620}, {0, 0, 640, 480}, {0, 0, 640, 480}},
        {"zero-size area", {480, 290, 640, 620}, {100, 50, 0, 0}, {100, 50, 1, 1}},
        {"area of no height", {480, 290, 640, 620}, {0, 0, 800, 0}, {160, 0, 640, 1}},
        {"zero-size window", {10, 10, 0, 0}, k_area, {1280, 32, 1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::gtk::fit_into(c.window, c.area), c.fitted) << c.what;
}

TEST(GtkFit, CentredWindowsAreFittedFirst) {
    struct Case {
        const char* what;
        Rect window;
        Rect area;
        Rect centred;
    };
    const Case cases[] = {
        {"smaller than the area", {0, 0, 640, 620}, {0, 0, 1600, 1200}, {480, 290, 640, 620}},
        {"taller than the area", {0, 0, 640, 620}, {0, 0, 800, 600}, {80, 0, 640, 600}},
        {"larger than the area", {5000, 5000, 640, 620}, {0, 0, 640, 480}, {0, 0, 640, 480}},
        {"on a monitor with an origin", {0, 0, 300, 200}, k_area, {1530, 216, 300, 200}},
        {"zero-size area", {0, 0, 640, 620}, {100, 50, 0, 0}, {100, 50, 1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::gtk::centre_in(c.window, c.area), c.centred) << c.what;
}

} // namespace
