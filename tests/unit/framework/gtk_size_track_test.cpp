// A window's sizes as the desktop host learns them, fed in the orders a busy machine brings.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "gtk/gtk_size_track.hpp"

namespace framework::gtk {
// Found by the test framework beside the type it prints.
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << 'x' << s.height; }
} // namespace framework::gtk

namespace {

using framework::gtk::Rect;
using framework::gtk::Screen;
using framework::gtk::Size;
using framework::gtk::SizeTrack;

constexpr Size k_declared{620, 620};

// One step: the host asks a size (its request goes out at a serial or later), or a configure
// event made at a serial reports one, and whether the user made it.
struct Ask {
    Size size;
    SizeTrack::Serial serial;
};
struct Configure {
    Size size;
    SizeTrack::Serial serial;
    bool users;
};
using Step = std::variant<Ask, Configure>;

TEST(GtkSizeTrack, OnlyAChangeTheHostDidNotCauseIsTheUsers) {
    struct Case {
        std::string what;
        std::vector<Step> steps;
        std::optional<Size> user;
        bool settled;
        Size fit = {620, 381}; // where the host fits the window meanwhile
    };
    const std::vector<Case> cases = {
        {"the host's resize answered",
         {Ask{{620, 381}, 10}, Configure{{620, 381}, 12, false}},
         {},
         true},
        {"a move, and the window manager's second word",
         {Ask{{620, 381}, 10}, Configure{{620, 381}, 12, false}, Configure{{620, 381}, 13, false},
          Configure{k_declared, 14, true}, Configure{k_declared, 15, false}},
         k_declared,
         true},
        // The screen changes while the host's own resize is on its way: neither the size the
        // window still has nor the one it then gets is the user's.
        {"the host's resize in flight when the screen changes",
         {Ask{{620, 581}, 10}, Ask{{620, 381}, 20}, Configure{{620, 581}, 15, false},
          Configure{{620, 381}, 25, false}},
         {},
         true},
        // Two requests GTK folded into one: the latest answers both.
        {"only the latest of two requests answered",
         {Ask{{620, 581}, 10}, Ask{{620, 381}, 20}, Configure{{620, 381}, 25, false}},
         {},
         true},
        // The user's resize reaches the host after it asked for its own fit: it is the user's
        // all the same (the X server made it before it took in the request), and the host's
        // answer after it is the host's.
        {"the user's resize reported late",
         {Ask{{620, 381}, 20}, Configure{{400, 300}, 18, true}, Configure{{620, 381}, 25, false}},
         Size{400, 300},
         true},
        // The host fits the window at the user's size: that size stays the user's, however
        // many fits follow (the host's own request for it is no reason to forget it).
        {"fits at the user's size",
         {Configure{{400, 300}, 5, true}, Ask{{400, 300}, 10}, Ask{{400, 290}, 20},
          Configure{{400, 290}, 25, false}, Ask{{400, 300}, 30}, Configure{{400, 300}, 35, false}},
         Size{400, 300},
         true},
        // The window manager shrinks the window into the smaller screen before the host's own
        // fit reaches it, a pixel off the host's; then it answers the host with that size.
        {"the window manager's own fit on a smaller screen",
         {Ask{{620, 383}, 20}, Configure{{620, 381}, 18, false}, Configure{{620, 381}, 25, false}},
         {},
         true,
         {620, 383}},
        // The window manager gives the size asked before the host's request went out: that
        // request waits no more, and the user's resize after it is theirs.
        {"the size asked, given before the request went out, then the user",
         {Ask{{620, 381}, 20}, Configure{{620, 381}, 18, false}, Configure{{400, 300}, 25, true}},
         Size{400, 300},
         true},
        {"the window manager's constraint of a request, then the user",
         {Ask{{620, 700}, 10}, Configure{{620, 600}, 12, false}, Configure{{500, 300}, 14, true}},
         Size{500, 300},
         true,
         {620, 600}},
        // A request the window manager refused, answered with the size the window had: the
        // user's resize after it is theirs.
        {"a refused request, then the user",
         {Ask{{620, 381}, 10}, Configure{k_declared, 12, false}, Configure{{400, 300}, 14, true}},
         Size{400, 300},
         true},
        {"another size than asked ends only the oldest request",
         {Ask{{620, 581}, 10}, Ask{{620, 381}, 20}, Configure{{620, 590}, 25, false},
          Configure{{620, 381}, 30, false}},
         {},
         true},
        // Asked for the size it has while another request is on its way, GTK sends nothing:
        // nothing waits for that answer once the other one came.
        {"asked for the size it has",
         {Ask{{620, 381}, 10}, Ask{k_declared, 12}, Configure{{620, 381}, 15, false}},
         {},
         true},
        {"a request not answered yet", {Ask{{620, 381}, 10}}, {}, false},
        {"the user's size, the host's request still out",
         {Ask{{620, 381}, 20}, Configure{{400, 300}, 18, true}},
         Size{400, 300},
         false},
    };
    for (const auto& c : cases) {
        SizeTrack track(k_declared);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (const auto* ask = std::get_if<Ask>(&c.steps[i])) {
                track.asked(ask->size, ask->serial);
            } else {
                const auto& configure = std::get<Configure>(c.steps[i]);
                EXPECT_EQ(track.configured(configure.size, configure.serial, c.fit),
                          configure.users)
                    << c.what << ", step " << i;
                EXPECT_EQ(track.reported(), configure.size) << c.what << ", step " << i;
            }
        }
        EXPECT_EQ(track.user(), c.user) << c.what;
        EXPECT_EQ(track.settled(), c.settled) << c.what;
    }
}

TEST(GtkSizeTrack, TheAppsNewSizeReplacesTheUsers) {
    SizeTrack track(k_declared);
    ASSERT_TRUE(track.configured({400, 300}, 1, k_declared));
    track.forget_user();
    EXPECT_EQ(track.user(), std::nullopt);
    // The next change of the user's is theirs again.
    EXPECT_TRUE(track.configured({500, 300}, 2, k_declared));
    EXPECT_EQ(track.user(), (Size{500, 300}));
}

TEST(GtkSizeTrack, TheOldestRequestGoesOnceTooManyWait) {
    SizeTrack track(k_declared);
    const int n = static_cast<int>(SizeTrack::k_max_pending);
    for (int i = 0; i <= n; ++i)
        track.asked({100 + i, 100}, 10 + static_cast<SizeTrack::Serial>(i));
    // The first request was dropped: an event made before the second cannot answer it.
    EXPECT_TRUE(track.configured({100, 100}, 10, k_declared));
    EXPECT_FALSE(track.configured({100 + n, 100}, 100, k_declared));
    EXPECT_TRUE(track.settled());
}

TEST(GtkSizeTrack, AWindowIsFittedAgainWheneverItsMonitorChanges) {
    const Screen large{{0, 0, 800, 600}, {0, 0, 800, 600}};
    // xrandr's change reaches the host before the window manager's new work area.
    const Screen monitors_only{{0, 0, 640, 400}, {0, 0, 640, 400}};
    const Screen panel_after{{0, 0, 640, 400}, {0, 24, 640, 376}};
    struct Case {
        std::string what;
        std::optional<Screen> fitted;
        Screen now;
        Size outer;
        bool wants;
    };
    const std::vector<Case> cases = {
        {"never fitted", {}, large, {620, 600}, true},
        {"the same monitor, inside it", large, large, {620, 600}, false},
        {"the monitor shrank", large, monitors_only, {620, 400}, true},
        {"the work area came after the monitors", monitors_only, panel_after, {620, 376}, true},
        {"settled on the new work area", panel_after, panel_after, {620, 376}, false},
        {"taller than the work area it was fitted on", panel_after, panel_after, {620, 400}, true},
        {"wider than the work area it was fitted on", panel_after, panel_after, {641, 300}, true},
    };
    for (const auto& c : cases) {
        SizeTrack track(k_declared);
        if (c.fitted) track.fitted(*c.fitted);
        EXPECT_EQ(track.wants_fit(c.now, c.outer), c.wants) << c.what;
    }
}

} // namespace
