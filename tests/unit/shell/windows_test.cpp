// The popup's toggle, detection and placement on simulated desktops, and the other windows.
#include "shell/windows.hpp"

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "platform/desktop.hpp"
#include "shell/lib.hpp"
#include "shell_support.hpp"

namespace {

using framework::Json;
using framework::PhysicalPosition;
using morvik_lib::windows::Anchor;
using platform::display::Display;

TEST(PopupPosition, CentresOnTheDisplayHoldingTheAnchorAndKeepsInside) {
    struct Case {
        std::vector<Display> displays;
        Anchor anchor;
        // Empty when no display holds the anchor; the popup then has no computed place.
        std::optional<PhysicalPosition> want;
    };
    const Anchor::Space px = Anchor::Space::physical;
    const Anchor::Space pt = Anchor::Space::points;
    // The expected values follow from a popup of 640 x 620 points multiplied by the display's
    // scale. At scale 1.25 that is 800 x 775 pixels, so on 2560 x 1440 the corner is (2560 - 800)
    // / 2 = 880 and (1440 - 775) / 2 = 332.5, rounded to 333. Halves round away from zero: in the
    // first row -1366 + 362.5 = -1003.5 becomes -1004. Where the popup is larger than the display
    // the offset would be negative, and the display's own edge is used.
    const std::vector<Case> cases = {
        {{{-1366, 0, 1365, 768, 1}}, {px, {-1000, 10}}, PhysicalPosition{-1004, 74}},
        {{{0, 0, 2880, 1800, 2}}, {px, {10, 10}}, PhysicalPosition{800, 280}},
        {{{0, 0, 2560, 1440, 1.5}}, {px, {10, 10}}, PhysicalPosition{800, 255}},
        // Shorter and narrower than the popup: the top and left edges lie on the display's.
        {{{100, 50, 600, 500, 1}}, {px, {100, 50}}, PhysicalPosition{100, 50}},
        // Half-open bounds: the right edge belongs to the next display.
        {{{0, 0, 1000, 1000, 1}, {1000, 0, 2000, 1000, 1}},
         {px, {1000, 5}},
         PhysicalPosition{1680, 190}},
        // A window centre in points is tested against each display divided by its own scale.
        {{{0, 0, 2880, 1800, 2}, {2880, 0, 1920, 1080, 1}},
         {pt, {1439, 899}},
         PhysicalPosition{800, 280}},
        {{{0, 0, 2880, 1800, 2}, {2880, 0, 1920, 1080, 1}},
         {pt, {3400, 400}},
         PhysicalPosition{3520, 230}},
        {{{0, 0, 2880, 1800, 2}}, {pt, {1440, 10}}, std::nullopt},
        {{}, {px, {0, 0}}, std::nullopt},
        // Scales and sizes of common screens: centred, inside.
        {{{0, 0, 1280, 800, 1}}, {px, {5, 5}}, PhysicalPosition{320, 90}},
        {{{0, 0, 3840, 2160, 2}}, {px, {5, 5}}, PhysicalPosition{1280, 460}},
        {{{0, 0, 2560, 1440, 1.25}}, {px, {5, 5}}, PhysicalPosition{880, 333}},
        {{{0, 0, 3000, 2000, 1.75}}, {px, {5, 5}}, PhysicalPosition{940, 458}},
        // 1920 x 1080 at scale 2 (960 x 540 points): the 1280 x 1240 popup is taller than the
        // display; its top edge lies on the display's, so its top bar is on screen.
        {{{0, 0, 1920, 1080, 2}}, {px, {5, 5}}, PhysicalPosition{320, 0}},
        {{{0, 0, 1920, 1080, 2}}, {pt, {480, 270}}, PhysicalPosition{320, 0}},
        // Narrower and lower than the popup at scale 2: the top-left corner on the display's.
        {{{0, 0, 1024, 600, 2}}, {px, {5, 5}}, PhysicalPosition{0, 0}},
        // The same on a display right of and below the main one, and on one left of and above.
        {{{0, 0, 1920, 1080, 1}, {1920, 1080, 1024, 600, 2}},
         {px, {2000, 1100}},
         PhysicalPosition{1920, 1080}},
        {{{0, 0, 1920, 1080, 1}, {-1024, -600, 1024, 600, 1}},
         {px, {-1, -1}},
         PhysicalPosition{-832, -600}},
        {{{0, 0, 1920, 1080, 1}, {-1024, -600, 1024, 600, 1}},
         {pt, {-1000, -10}},
         PhysicalPosition{-832, -600}},
        // Mixed scales: the same point lands on the display whose points hold it.
        {{{0, 0, 1920, 1080, 2}, {1920, 0, 1920, 1080, 1}},
         {pt, {959, 10}},
         PhysicalPosition{320, 0}},
        {{{0, 0, 1920, 1080, 2}, {1920, 0, 1920, 1080, 1}}, {pt, {961, 10}}, std::nullopt},
        {{{0, 0, 1920, 1080, 2}, {1920, 0, 1920, 1080, 1}},
         {pt, {1921, 10}},
         PhysicalPosition{2560, 230}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto got = morvik_lib::windows::popup_position(cases[i].displays, cases[i].anchor);
        // Stops at a row where one side has a position and the other has none, so the reads below
        // never touch an empty optional. The index names the failing row.
        ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << i;
        if (got) {
            EXPECT_EQ(got->x, cases[i].want->x) << i;
            EXPECT_EQ(got->y, cases[i].want->y) << i;
        }
    }
}

// Two displays (a scaled one and a plain one to its right), the pointer on the first.
Json scene(const Json& processes, const Json& frontmost, const Json& apps, bool open_url = true) {
    // The popup's place tells which display was chosen: centred on the first it lies at (800,
    // 280), on the second at (3520, 230). With open_url false the desktop reports that it cannot
    // open links, which the settings pane test uses to make the open fail.
    return Json{{"format", "simdesk/1"},
                {"processes", processes},
                {"frontmost", frontmost},
                {"apps", apps},
                {"pointer", {{"x", 100}, {"y", 100}}},
                {"displays",
                 Json::array({{{"x", 0}, {"y", 0}, {"w", 2880}, {"h", 1800}, {"scale", 2}},
                              {{"x", 2880}, {"y", 0}, {"w", 1920}, {"h", 1080}, {"scale", 1}}})},
                {"openUrl", {{"available", open_url}}}};
}

// The window's centre is (3000 + 400, 100 + 300) = (3400, 400) in points. The first display is
// only 1440 points wide, so the centre falls on the second, away from the pointer, and a popup
// placed by the app can be told from one placed by the pointer.
Json app_on_second_display(int pid) {
    return Json{
        {"pid", pid},
        {"windows", Json::array({{{"frame", {{"x", 3000}, {"y", 100}, {"w", 800}, {"h", 600}}}}})}};
}

// Fixture that runs the started application against a simulated desktop which a test may swap at
// any time. The config home is declared before the application so that it exists first and is
// removed last.
class Windows : public ::testing::Test {
protected:
    // Config and desktop come before the app starts, since that runs setup. The listeners are
    // added afterwards, and the popup is hidden so that tests begin with it closed. An empty scene
    // is used here; tests install their own later.
    void start(bool onboarded) {
        shell_support::write_file(
            m_home.file("config.json"),
            Json{{"version", 2}, {"onboarded", onboarded}, {"launchAtLogin", false}}.dump());
        install(scene(Json::array(), nullptr, Json::array()));
        ASSERT_EQ(m_app.start(), 0);
        // Two windows listen to the same events, so that a test can check that an event reached
        // both and not just the popup.
        for (const char* label : {"main", "settings"}) {
            ASSERT_TRUE(m_app.host->listen(label, "popup-shown"));
            ASSERT_TRUE(m_app.host->listen(label, "settings-shown"));
            ASSERT_TRUE(m_app.host->listen(label, "logs-shown"));
        }
        (void)main().hide();
        m_app.host->pump();
    }
    // Replaces the desktop for the whole program and keeps it in m_desk, so opened_urls reads the
    // journal of the latest one. A new desktop starts with an empty journal, which drops links
    // opened earlier. If the scene is refused, the previous desktop stays installed.
    void install(const Json& s) {
        m_desk = std::make_shared<platform::sim::Desktop>();
        auto loaded = m_desk->load_scene(s.dump());
        ASSERT_TRUE(loaded) << loaded.error();
        platform::install(m_desk);
    }
    framework::Window main() const { return *m_app.handle().window("main"); }
    // Presses the default shortcut, which applies because start writes no hotkey into the config.
    // The pump lets work queued for the main thread finish before the test checks the result.
    void press_popup_hotkey() {
        ASSERT_TRUE(m_app.handle().global_shortcut()->press(
            {framework::mods::k_ctrl | framework::mods::k_alt, "Space"},
            framework::ShortcutState::pressed));
        m_app.host->pump();
    }
    // Payloads in the order received since start began to listen. Nothing clears them, so tests
    // that press more than once compare counts before and after.
    std::vector<Json> events(const std::string& name, const std::string& label = "main") const {
        std::vector<Json> out;
        for (const auto& e : m_app.host->events(label)) {
            if (e.value("event", "") == name) out.push_back(e["payload"]);
        }
        return out;
    }
    // The links the current desktop was asked to open, in order, read from its journal.
    std::vector<std::string> opened_urls() const {
        std::vector<std::string> out;
        const auto report = m_desk->report();
        for (const auto& line : report["journal"]) {
            if (line.value("ev", "") == "openUrl") out.push_back(line.value("url", ""));
        }
        return out;
    }

    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
    std::shared_ptr<platform::sim::Desktop> m_desk;
};

TEST_F(Windows, HotkeyDetectsTheAppInFrontAndPlacesThePopup) {
    start(true);
    // The starting states in which the hotkey shows the popup. A visible popup that has the focus
    // is hidden instead and has a test of its own.
    enum class Before { hidden, visible_unfocused };
    struct Case {
        std::string name;
        Json processes, frontmost, apps;
        Before before;
        Json source;
        PhysicalPosition at;
    };
    const Json slack = {{"pid", 101}, {"name", "Slack"}};
    const Json whatsapp_root = {{"pid", 103}, {"name", "WhatsApp.Root"}};
    const Json whatsapp = {{"pid", 104}, {"name", "WhatsApp"}};
    const PhysicalPosition on_second{3520, 230};
    const PhysicalPosition under_pointer{800, 280};
    // The app in front decides the source, whatever else runs: Slack running with nothing in front
    // gives null, and WhatsApp in front wins although Slack is listed first. WhatsApp.Root counts
    // as whatsapp. The second row differs in its place: a popup already visible goes to the
    // pointer's display, even though Slack is detected and its window is on the other one.
    const std::vector<Case> cases = {
        {"slack in front", Json::array({slack}), 101, Json::array({app_on_second_display(101)}),
         Before::hidden, "slack", on_second},
        {"visible, not focused", Json::array({slack}), 101,
         Json::array({app_on_second_display(101)}), Before::visible_unfocused, "slack",
         under_pointer},
        {"nothing in front", Json::array({slack}), nullptr,
         Json::array({app_on_second_display(101)}), Before::hidden, nullptr, under_pointer},
        {"only WhatsApp.Root", Json::array({whatsapp_root}), 103,
         Json::array({app_on_second_display(103)}), Before::hidden, "whatsapp", on_second},
        {"WhatsApp in front of Slack", Json::array({slack, whatsapp}), 104,
         Json::array({app_on_second_display(101), app_on_second_display(104)}), Before::hidden,
         "whatsapp", on_second},
    };
    for (const auto& c : cases) {
        install(scene(c.processes, c.frontmost, c.apps));
        // A value from an earlier detection that no row expects, so a press that failed to detect
        // anew would show up, also where the result should be null.
        m_app.handle().state<morvik_lib::DetectedSource>()->set("zalo");
        (void)main().set_position({1, 1});
        // Giving the focus to the settings window leaves the popup visible but unfocused. With the
        // focus still on it, the press would hide it.
        if (c.before == Before::visible_unfocused) {
            (void)main().show();
            (void)m_app.handle().window("settings")->set_focus();
        } else {
            (void)main().hide();
        }
        const auto shown_before = events("popup-shown").size();
        press_popup_hotkey();
        EXPECT_EQ(m_app.invoke("get_detected_source"), framework::CommandResult(c.source))
            << c.name;
        const auto pos = main().outer_position();
        EXPECT_EQ(pos->x, c.at.x) << c.name;
        EXPECT_EQ(pos->y, c.at.y) << c.name;
        EXPECT_TRUE(main().is_visible().value_or(false)) << c.name;
        EXPECT_TRUE(main().is_focused().value_or(false)) << c.name;
        const auto shown = events("popup-shown");
        // Exactly one more event for each press: neither a missing show nor a doubled one passes.
        ASSERT_EQ(shown.size(), shown_before + 1) << c.name;
        EXPECT_EQ(shown.back(), Json({{"trigger", "hotkey"}})) << c.name;
    }
}

// A host with a screen of its own (the desktop host): the popup is placed on its displays, at
// their scale, around its pointer or the app in front, not on the simulated desktop's.
TEST_F(Windows, HotkeyPlacesThePopupOnTheHostsOwnDisplays) {
    start(true);
    const Json slack = {{"pid", 101}, {"name", "Slack"}};
    // Slack's window centre in points: (400, 400).
    const Json slack_app = {
        {"pid", 101},
        {"windows", Json::array({{{"frame", {{"x", 0}, {"y", 100}, {"w", 800}, {"h", 600}}}}})}};
    struct Case {
        std::string name;
        // Position, size in pixels and scale of each monitor the host reports. The scene's own
        // displays stay as they are, so a placement that used them would give other numbers.
        std::vector<framework::Monitor> monitors;
        std::optional<PhysicalPosition> pointer;
        Json frontmost;
        PhysicalPosition at;
    };
    // At scale 2 the popup takes 1280 x 1240 pixels. On 1920 x 1080 that gives x = 320 and a top
    // edge of 0, as it is too tall to centre. On the second display, at scale 1, it gives 1920 +
    // (1280 - 640) / 2 = 2240 and (800 - 620) / 2 = 90. In the Slack row there is no pointer, so
    // the window centre (400, 400) in points alone finds the monitor.
    const std::vector<Case> cases = {
        {"pointer, 1920 x 1080 at 2",
         {{{0, 0}, {1920, 1080}, 2.0}},
         PhysicalPosition{100, 100},
         nullptr,
         {320, 0}},
        {"pointer on the second display",
         {{{0, 0}, {1920, 1080}, 2.0}, {{1920, 0}, {1280, 800}, 1.0}},
         PhysicalPosition{2000, 700},
         nullptr,
         {2240, 90}},
        {"slack in front, 3840 x 2160 at 2",
         {{{0, 0}, {3840, 2160}, 2.0}},
         std::nullopt,
         101,
         {1280, 460}},
        // No pointer and nothing in front: the popup stays where it was.
        {"no pointer", {{{0, 0}, {1920, 1080}, 2.0}}, std::nullopt, nullptr, {1, 1}},
    };
    for (const auto& c : cases) {
        install(scene(Json::array({slack}), c.frontmost, Json::array({slack_app})));
        // Set for each row before the press, as the hotkey handler looks up monitors and pointer
        // when it runs. The position (1, 1) set below is the mark for a popup that was not moved.
        m_app.host->set_screen(c.monitors, c.pointer);
        (void)main().hide();
        (void)main().set_position({1, 1});
        press_popup_hotkey();
        const auto pos = main().outer_position();
        EXPECT_EQ(pos->x, c.at.x) << c.name;
        EXPECT_EQ(pos->y, c.at.y) << c.name;
        EXPECT_TRUE(main().is_focused().value_or(false)) << c.name;
    }
    m_app.host->set_screen({}, std::nullopt);
}

// A show made before the popup view listened is kept for it until the page takes it; asking for
// the detected app takes nothing, and a show taken is not handed over again.
TEST_F(Windows, AShowNobodyHeardIsTakenOnce) {
    start(true);
    install(scene(Json::array({{{"pid", 101}, {"name", "Slack"}}}), 101,
                  Json::array({app_on_second_display(101)})));
    (void)m_app.invoke("take_missed_show"); // what the start left
    (void)main().hide();
    press_popup_hotkey();
    // The first call returns the trigger and clears it, so the second returns null.
    EXPECT_EQ(m_app.invoke("take_missed_show"), Json("hotkey"));
    EXPECT_EQ(m_app.invoke("take_missed_show"), Json(nullptr));

    (void)main().hide();
    press_popup_hotkey();
    // Asked between the show and the taking, to prove that reading the source leaves the kept show
    // in place.
    EXPECT_EQ(m_app.invoke("get_detected_source"), Json("slack"));
    EXPECT_EQ(m_app.invoke("take_missed_show"), Json("hotkey"));
    EXPECT_EQ(m_app.invoke("take_missed_show"), Json(nullptr));
}

TEST_F(Windows, HotkeyHidesAVisibleFocusedPopup) {
    start(true);
    install(scene(Json::array({{{"pid", 101}, {"name", "Slack"}}}), 101,
                  Json::array({app_on_second_display(101)})));
    // Slack is in front, so a press that ran the detection would replace this value. It must
    // survive, since hiding the popup detects nothing and sends no event.
    m_app.handle().state<morvik_lib::DetectedSource>()->set("zalo");
    (void)main().show();
    (void)main().set_focus();
    press_popup_hotkey();
    // Falls back to true, so a failed query fails the check and does not pass for a hidden window.
    EXPECT_FALSE(main().is_visible().value_or(true));
    EXPECT_EQ(m_app.invoke("get_detected_source"), Json("zalo"));
    EXPECT_TRUE(events("popup-shown").empty());
}

TEST_F(Windows, UnfinishedOnboardingShowsThePopupWithTriggerSystem) {
    start(false);
    const auto before = events("popup-shown").size(); // setup's own "system" event
    // The same press as in the other tests, but with onboarding unfinished the trigger becomes
    // "system" where it would be "hotkey".
    press_popup_hotkey();
    const auto shown = events("popup-shown");
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back(), Json({{"trigger", "system"}}));
}

TEST_F(Windows, ShowPopupEmitsOnlyWhenHiddenOrForced) {
    start(true);
    // start left the popup hidden, so this call shows it and sends the event.
    morvik_lib::show_popup(m_app.handle(), "tray", morvik_lib::ShowEvent::when_hidden);
    m_app.host->pump();
    (void)m_app.handle().window("settings")->set_focus();
    // The popup is now visible but lost the focus to the settings window. The call brings the
    // focus back without a second event.
    morvik_lib::show_popup(m_app.handle(), "tray", morvik_lib::ShowEvent::when_hidden);
    m_app.host->pump();
    EXPECT_TRUE(main().is_focused().value_or(false));
    // Forced sends the event although the popup is already visible, so the list below holds "tray"
    // once and then "system".
    morvik_lib::show_popup(m_app.handle(), "system", morvik_lib::ShowEvent::forced);
    m_app.host->pump();
    EXPECT_EQ(events("popup-shown"),
              (std::vector<Json>{{{"trigger", "tray"}}, {{"trigger", "system"}}}));
}

TEST_F(Windows, SettingsAndLogsWindowsTellEveryWindow) {
    start(true);
    EXPECT_EQ(m_app.invoke("open_settings"), Json(nullptr));
    EXPECT_TRUE(m_app.handle().window("settings")->is_focused().value_or(false));
    for (const char* label : {"main", "settings"})
        EXPECT_EQ(events("settings-shown", label).size(), 1u) << label;

    // The flag belongs to the log buffer, not to the fixture, so another test may have left it on.
    // Clearing it first makes the log-line below depend on open_logs turning it on.
    morvik_lib::logbuf::set_logs_window_visible(false);
    ASSERT_TRUE(m_app.host->listen("main", "log-line"));
    ASSERT_TRUE(morvik_lib::open_logs(m_app.handle()));
    m_app.host->pump();
    EXPECT_TRUE(m_app.handle().window("logs")->is_visible().value_or(false));
    EXPECT_EQ(events("logs-shown").size(), 1u);
    // The shown window gets each record as it is logged.
    morvik_lib::logbuf::warn("windows_test", "while the logs show");
    // Checked without a pump in between: the record reaches the window as part of the logging
    // call.
    EXPECT_EQ(events("log-line").size(), 1u);
    // Puts the flag back, as it would outlive this test's application.
    morvik_lib::logbuf::set_logs_window_visible(false);
}

TEST_F(Windows, SystemSettingsPanesOpenTheirLinksAndOnlyLogAFailure) {
    start(true);
    // A fresh desktop, so the journal holds the two links opened below and nothing from the start.
    install(scene(Json::array(), nullptr, Json::array()));
    EXPECT_EQ(m_app.invoke("open_accessibility_settings"), Json(nullptr));
    EXPECT_EQ(m_app.invoke("open_notification_settings"), Json(nullptr));
    EXPECT_EQ(opened_urls(),
              (std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                  "x-apple.systempreferences:com.apple.preference.notifications"}));

    // The same scene with link opening unavailable. Both commands still answer null, so the caller
    // is not told of the failure; it appears in the log alone.
    install(scene(Json::array(), nullptr, Json::array(), false));
    EXPECT_EQ(m_app.invoke("open_accessibility_settings"), Json(nullptr));
    EXPECT_EQ(m_app.invoke("open_notification_settings"), Json(nullptr));
    std::vector<std::string> logged;
    // Keeps the operation's name and cuts the reason: "open_accessibility_pane: spawn ..." becomes
    // "open_accessibility_pane". Without that marker find returns npos and the whole message is
    // kept, so the comparison fails and prints it. The list must hold exactly two entries, so the
    // successful opens above may not have logged an error.
    for (const auto& e : morvik_lib::logbuf::get_logs()) {
        if (e.level == "ERROR" && e.target == "morvik_lib")
            logged.push_back(e.msg.substr(0, e.msg.find(": spawn")));
    }
    EXPECT_EQ(logged,
              (std::vector<std::string>{"open_accessibility_pane", "open_notification_settings"}));
}

} // namespace
