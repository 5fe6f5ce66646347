// App lifecycle, managed state, manifest checks, windows, tray, plugins and the runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "framework/app.hpp"
#include "headless/headless_host.hpp"

using namespace framework;

namespace {

// The manifest most tests start from. Main sets its size and keeps the default centring; logs
// turns centring off and keeps the default size, so it opens at 0,0 with 800x600, which the window
// model test relies on.
Manifest two_windows() {
    Manifest m;
    m.identifier = "dev.test.app";
    WindowConfig main;
    main.label = "main";
    main.width = 640;
    main.height = 620;
    WindowConfig logs;
    logs.label = "logs";
    logs.center = false;
    m.windows = {main, logs};
    return m;
}

// Opaque white pixels, four bytes each: 32x32 gives the 4096 bytes that the manifest check
// expects, so a test can spoil a valid icon by taking one byte away.
Icon icon(std::uint32_t w, std::uint32_t h) {
    return Icon{w, h, std::vector<std::uint8_t>(w * h * 4, 0xff)};
}

// An app built and already run on a headless host. There, run returns after the start instead of
// blocking, and later work waits until the test calls pump on the host. The event callback holds
// this object's address, so a Running must stay where it was made. The host is declared before the
// app, so this reference to it is released after the app is destroyed.
struct Running {
    std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
    std::optional<App> app;
    std::vector<std::pair<RunEventKind, int>> run_events;

    explicit Running(Builder builder = Builder(), Manifest manifest = two_windows()) {
        auto built = builder.build(std::move(manifest), host);
        // Throwing stops the test with the build error as its message, before it can use an app
        // that does not exist. Tests that expect a refused build call the Builder themselves.
        if (!built) throw std::runtime_error(built.error());
        app.emplace(std::move(*built));
        // The callback stays in use after run returns: events raised by later pumps land in the
        // same list. The list therefore already holds the ready event when a test begins, unless
        // the setup failed.
        run_code = app->run([this](AppHandle, const RunEvent& ev) {
            // The hook runs before the event is recorded, so a test can look at the host's state
            // at the moment of the event.
            if (also) also(ev);
            run_events.emplace_back(ev.kind, ev.code);
        });
    }
    // A test's own hook on run events. It is still empty while the constructor runs, so it can
    // only see events raised after the start.
    std::function<void(const RunEvent&)> also;
    AppHandle handle() const { return app->handle(); }
    // What run answered: 0 after a good start, 1 after a failed setup. The -1 is set before the
    // constructor's body runs, so it does not overwrite the result although it is declared last.
    int run_code = -1;
};

// Waits on a condition, bounded, for work done by other threads.
template <typename F>
bool eventually(F done) {
    // The steady clock does not jump when the system time is changed, so the wait can be neither
    // cut short nor drawn out by that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // at once, and yielding lets the workers run in between.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(AppTest, ManagedStateKeepsTheFirstRegistrationOfEachType) {
    // The builder registers the int 1 before the setup tries to register 2. The second is dropped
    // without an error, while the string, a type not seen before, is taken. A type nobody
    // registered answers null.
    Running r(Builder()
                  .manage(std::make_shared<int>(1))
                  .setup([](AppHandle app) -> std::expected<void, std::string> {
                      app.manage(std::make_shared<int>(2));
                      app.manage(std::make_shared<std::string>("text"));
                      return {};
                  }));
    ASSERT_EQ(r.run_code, 0);
    EXPECT_EQ(*r.handle().state<int>(), 1);
    EXPECT_EQ(*r.handle().state<std::string>(), "text");
    EXPECT_EQ(r.handle().state<double>(), nullptr);
}

TEST(AppTest, ExitRaisesTheExitRequestOnTheMainThreadThenEndsWithTheCode) {
    Running r;
    // Starts at -1 rather than empty, so that finding it empty later proves the hook ran and saw
    // no exit code on the host yet.
    std::optional<int> code_seen_at_request = -1;
    r.also = [&](const RunEvent& ev) {
        if (ev.kind == RunEventKind::exit_requested) code_seen_at_request = r.host->exit_code();
    };
    // Drops the ready event from the start, so that the comparisons below see only what the exit
    // raises.
    r.run_events.clear();
    EXPECT_FALSE(r.handle().exiting());
    // Joining first means the call to exit has returned before the checks, so an empty event list
    // shows that the events were queued and not merely late.
    std::thread([h = r.handle()] { h.exit(3); }).join();
    EXPECT_TRUE(r.run_events.empty()); // nothing runs before the main thread does
    EXPECT_TRUE(r.handle().exiting()); // but long work can stop already
    r.host->pump();
    using K = RunEventKind;
    // One exit raises two events in this order, both with its code: the request first, then the
    // exit itself. The host has its exit code only after the request has been handled.
    EXPECT_EQ(r.run_events, (std::vector<std::pair<K, int>>{{K::exit_requested, 3}, {K::exit, 3}}));
    EXPECT_EQ(code_seen_at_request, std::nullopt);
    EXPECT_EQ(r.host->exit_code(), 3);
}

TEST(AppTest, AnExitInPlaceRaisesTheExitNowUnlessAnExitRaisedItAlready) {
    using K = RunEventKind;
    // What exit_in_place(1) raises when no exit has run yet. A queued exit(0) does not count as
    // run, so the second case expects code 1 as well; in the third the pump has already raised
    // both events with 0 and nothing is added.
    const std::vector<std::pair<K, int>> raised{{K::exit_requested, 1}, {K::exit, 1}};
    // Before it: nothing, an exit still in the queue, an exit the loop ran.
    const struct {
        const char* before;
        bool exit_first;
        bool pumped;
        std::vector<std::pair<K, int>> events;
    } cases[] = {
        {"nothing", false, false, raised},
        {"a queued exit", true, false, raised},
        {"an exit that ran", true, true, {{K::exit_requested, 0}, {K::exit, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        Running r;
        r.run_events.clear();
        if (c.exit_first) r.handle().exit(0);
        if (c.pumped) r.host->pump();
        // On this thread, at once: no pump.
        r.host->context().exit_in_place(1);
        EXPECT_TRUE(r.handle().exiting());
        EXPECT_EQ(r.run_events, c.events);
    }
}

TEST(AppTest, AnEndedAppCountsAsExiting) {
    // Kept outside the block so that the handle outlives the app: it must still answer after
    // Running has been destroyed.
    std::optional<AppHandle> handle;
    {
        Running r;
        handle = r.handle();
        EXPECT_FALSE(handle->exiting());
    }
    EXPECT_TRUE(handle->exiting());
}

TEST(AppTest, RestartRelaunchesWithoutAnExitRequest) {
    Running r;
    // A restart is queued like an exit but is not one: exiting stays false, the host gets no exit
    // code, and the ready event from the start remains the only one recorded.
    r.handle().restart();
    EXPECT_FALSE(r.handle().exiting());
    r.host->pump();
    EXPECT_EQ(r.host->restart_count(), 1);
    EXPECT_EQ(r.host->exit_code(), std::nullopt);
    EXPECT_EQ(r.run_events, (std::vector<std::pair<RunEventKind, int>>{{RunEventKind::ready, 0}}));
}

TEST(AppTest, ASetupFailureEndsWithOneAndSaysWhy) {
    // The capture has to begin before Running is made, because the setup runs, fails and prints
    // inside its constructor.
    testing::internal::CaptureStderr();
    Running r(Builder().setup([](AppHandle) -> std::expected<void, std::string> {
        return std::unexpected(std::string("register hotkey: taken"));
    }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to setup app: register hotkey: taken\n");
    // A failed setup is not a failed build: the app is built, run answers 1, and not even the
    // ready event is raised.
    EXPECT_EQ(r.run_code, 1);
    EXPECT_TRUE(r.run_events.empty());
}

TEST(AppTest, BuildRefusesInvalidManifests) {
    // One way to break a valid manifest and the exact message build must answer with.
    struct Case {
        std::function<void(Manifest&)> spoil;
        std::string error;
    };
    const std::vector<Case> cases{
        {[](Manifest& m) { m.windows[1].label = "main"; }, "duplicate window label \"main\""},
        {[](Manifest& m) { m.windows[1].label = ""; }, "a window has an empty label"},
        {[](Manifest& m) { m.permissions["ghost"] = {perm::k_core_default}; },
         "permissions given to unknown window \"ghost\""},
        {[](Manifest& m) { m.permissions["main"] = {"window.fly"}; },
         "unknown permission \"window.fly\" for window \"main\""},
        {[](Manifest& m) {
             m.window_icon = icon(32, 32);
             m.window_icon->rgba.pop_back();
         },
         "window icon is 32x32 but holds 4095 bytes of RGBA (expected 4096)"},
    };
    for (const auto& c : cases) {
        // A fresh manifest for each case, so that one fault cannot hide or cause the next.
        auto m = two_windows();
        c.spoil(m);
        auto built = Builder().build(m, std::make_shared<HeadlessHost>());
        // Must stop the test here: reading the error of a result that holds a value is undefined.
        ASSERT_FALSE(built) << c.error;
        EXPECT_EQ(built.error(), c.error);
    }
    // Registering a plugin twice is only reported by build; the chained plugin calls have no way
    // to answer with an error.
    auto twice = Builder()
                     .plugin(OpenerSpec{})
                     .plugin(OpenerSpec{})
                     .build(two_windows(), std::make_shared<HeadlessHost>());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "the opener plugin is registered twice");
}

// The host's displays: each window opens at its declared (logical) size on the primary one,
// in physical pixels at that display's scale, centred on it; the display list and the pointer
// are the host's, unchanged.
TEST(AppTest, WindowsOpenAtTheirLogicalSizeOnTheHostsPrimaryDisplay) {
    // The displays given to the host, and the size, position and scale that the 640x620 main
    // window must then have, in physical pixels.
    struct Case {
        std::vector<Monitor> monitors;
        PhysicalSize size;
        PhysicalPosition centred;
        double scale;
    };
    // The first display in the list is the primary one, even when another lies at 0,0. In the
    // third case 640x620 at scale 2 becomes 1280x1240, and x is 1920 + (3840 - 1280) / 2 = 3200.
    // In the first case the window is taller than the display, and y is (1080 - 1240) / 2 = -80:
    // the position is not clamped.
    const std::vector<Case> cases = {
        {{{{0, 0}, {1920, 1080}, 2.0}}, {1280, 1240}, {320, -80}, 2.0},
        {{{{0, 0}, {1280, 800}, 1.0}}, {640, 620}, {320, 90}, 1.0},
        {{{{1920, 0}, {3840, 2160}, 2.0}, {{0, 0}, {1920, 1080}, 1.0}},
         {1280, 1240},
         {3200, 460},
         2.0},
        {{{{-2560, 0}, {2560, 1440}, 1.5}}, {960, 930}, {-1760, 255}, 1.5},
        // A host without a screen: its screen size at scale 1.
        {{}, {640, 620}, {(1920 - 640) / 2, (1080 - 620) / 2}, 1.0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto host = std::make_shared<HeadlessHost>();
        // The displays are set before build, because the windows are already placed when build
        // returns; this test never calls run.
        host->set_screen(c.monitors, PhysicalPosition{7, 9});
        auto built = Builder().build(two_windows(), host);
        ASSERT_TRUE(built) << built.error();
        auto main = built->handle().window("main");
        auto snap = main->snapshot();
        ASSERT_TRUE(snap) << i;
        EXPECT_EQ(snap->scale_factor, c.scale) << i;
        EXPECT_EQ(snap->size.width, c.size.width) << i;
        EXPECT_EQ(snap->size.height, c.size.height) << i;
        EXPECT_EQ(snap->position.x, c.centred.x) << i;
        EXPECT_EQ(snap->position.y, c.centred.y) << i;
        EXPECT_EQ(main->scale_factor(), c.scale) << i;
        // Moved away and centred again: on the same display.
        ASSERT_TRUE(main->set_position({1, 1}));
        ASSERT_TRUE(main->center());
        EXPECT_EQ(main->outer_position()->x, c.centred.x) << i;
        EXPECT_EQ(main->outer_position()->y, c.centred.y) << i;
        const auto monitors = built->handle().available_monitors();
        // Stops on a different count, since the loop below uses one index for both lists.
        ASSERT_EQ(monitors.size(), c.monitors.size()) << i;
        for (std::size_t m = 0; m < monitors.size(); ++m) {
            EXPECT_EQ(monitors[m].position.x, c.monitors[m].position.x) << i;
            EXPECT_EQ(monitors[m].size.height, c.monitors[m].size.height) << i;
            EXPECT_EQ(monitors[m].scale_factor, c.monitors[m].scale_factor) << i;
        }
        EXPECT_EQ(built->handle().cursor_position()->x, 7) << i;
    }
}

TEST(AppTest, WindowsStartHiddenWithTheirDeclaredState) {
    Running r;
    auto main = r.handle().window("main");
    ASSERT_TRUE(main);
    auto snap = main->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->visible);
    EXPECT_FALSE(snap->focused);
    EXPECT_EQ(snap->size.width, 640);
    EXPECT_EQ(snap->size.height, 620);
    // Centred on the host's default screen of 1920 pixels in width: x is 640.
    EXPECT_EQ(snap->position.x, (1920 - 640) / 2);
    EXPECT_EQ(snap->scale_factor, 1.0);
    EXPECT_FALSE(r.handle().window("nope"));

    auto logs = r.handle().window("logs");
    // Adds one bit to whatever is set already. The check below for exactly 2 also shows that the
    // window started with no bits set.
    ASSERT_TRUE(main->set_collection_behavior(*main->collection_behavior() | 2));
    ASSERT_TRUE(logs->show());
    ASSERT_TRUE(logs->set_focus());
    // Focus is held by one window at a time: giving it to main takes it from logs, which stays
    // visible. Main can take it here without having been shown.
    ASSERT_TRUE(main->set_focus());
    EXPECT_EQ(main->collection_behavior(), 2ul);
    EXPECT_EQ(main->is_focused(), true);
    EXPECT_EQ(logs->is_focused(), false);
    EXPECT_EQ(r.host->context().windows_model()["logs"], (Json{{"visible", true},
                                                               {"focused", false},
                                                               {"x", 0},
                                                               {"y", 0},
                                                               {"width", 800},
                                                               {"height", 600}}));
}

TEST(AppTest, WindowEventsReachTheHandlerOnTheMainThread) {
    std::vector<std::pair<std::string, WindowEventKind>> seen;
    Running r(Builder().on_window_event(
        [&](AppHandle, const WindowEvent& ev) { seen.emplace_back(ev.label, ev.kind); }));
    // The events come from another thread, which is joined before the check, so nothing seen by
    // then means they wait for the pump. The pump then hands them over in the order they were
    // raised.
    std::thread([&] {
        r.host->context().window_event({"logs", WindowEventKind::close_requested});
        r.host->context().window_event({"main", WindowEventKind::focused});
    }).join();
    EXPECT_TRUE(seen.empty());
    r.host->pump();
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, WindowEventKind>>{
                  {"logs", WindowEventKind::close_requested}, {"main", WindowEventKind::focused}}));
    // The focused event does more than call the handler: it also updates the state the window
    // reports.
    EXPECT_EQ(r.handle().window("main")->is_focused(), true);
}

TEST(AppTest, ConfigDirFollowsXdgThenHome) {
    Running r;
    // Copies the value, because the pointer from getenv may no longer be valid once the variable
    // is set again.
    auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto xdg = saved("XDG_CONFIG_HOME");
    const auto home = saved("HOME");
    setenv("HOME", "/tmp/home", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(r.handle().config_dir(), std::filesystem::path("/tmp/xdg/dev.test.app"));
    // A relative XDG_CONFIG_HOME is ignored rather than joined to the current folder, so the
    // result falls back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(r.handle().config_dir(), std::filesystem::path("/tmp/home/.config/dev.test.app"));
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(r.handle().config_dir().error(), "neither XDG_CONFIG_HOME nor HOME is set");
    // The environment belongs to the whole process, so later tests would see these changes. Both
    // variables are unset at this point, so one that was not set before needs nothing more.
    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", xdg}, std::pair{"HOME", home}})
        if (value) setenv(name, value->c_str(), 1);
}

TEST(TrayTest, ModelChangesAndClicks) {
    Running r;
    std::vector<std::string> clicked;
    auto tray = r.handle().tray();
    TrayConfig cfg{
        .icon = icon(2, 2),
        .icon_as_template = false,
        .tooltip = "Idle",
        .menu = {MenuItem{"suggest", "Suggest", true, "CmdOrCtrl+Shift+KeyS", MenuItemKind::normal},
                 MenuItem{"", "", true, std::nullopt, MenuItemKind::separator},
                 MenuItem{"quit", "Quit", true, "CmdOrCtrl+Q", MenuItemKind::normal}},
        .menu_on_left_click = true,
        .on_menu_click = [&](const std::string& id) { clicked.push_back(id); }};
    // A refused configuration must leave no icon behind: the good one is built with the same tray
    // right after it, and only a second good build is refused.
    auto bad = cfg;
    bad.menu[0].accelerator = "Hyper+S";
    EXPECT_EQ(
        tray.build(bad).error(),
        "tray menu item \"suggest\": invalid accelerator \"Hyper+S\": unknown modifier \"Hyper\"");
    ASSERT_TRUE(tray.build(cfg));
    EXPECT_EQ(tray.build(cfg).error(), "the tray icon already exists");
    // Changes after the build go by item id and show up in the model below. An id that is not in
    // the menu is an error and changes nothing there.
    ASSERT_TRUE(tray.set_tooltip("2 due"));
    ASSERT_TRUE(tray.set_item_text("suggest", "Suggest reply"));
    ASSERT_TRUE(tray.set_item_enabled("quit", false));
    EXPECT_EQ(tray.set_item_text("ghost", "x").error(), "no tray menu item \"ghost\"");
    EXPECT_EQ(tray.model(), (Json{{"icon", {{"width", 2}, {"height", 2}}},
                                  {"tooltip", "2 due"},
                                  {"items",
                                   {{{"id", "suggest"},
                                     {"text", "Suggest reply"},
                                     {"enabled", true},
                                     {"accelerator", "CmdOrCtrl+Shift+KeyS"},
                                     {"kind", "normal"}},
                                    {{"id", ""},
                                     {"text", ""},
                                     {"enabled", true},
                                     {"accelerator", nullptr},
                                     {"kind", "separator"}},
                                    {{"id", "quit"},
                                     {"text", "Quit"},
                                     {"enabled", false},
                                     {"accelerator", "CmdOrCtrl+Q"},
                                     {"kind", "normal"}}}}}));
    // A disabled item refuses the click at once, while a click on an enabled one is accepted now
    // and reaches the callback at the next pump.
    EXPECT_EQ(tray.click("quit").error(), "tray menu item \"quit\" is disabled");
    ASSERT_TRUE(tray.click("suggest"));
    EXPECT_TRUE(clicked.empty());
    r.host->pump();
    EXPECT_EQ(clicked, std::vector<std::string>{"suggest"});
}

TEST(TrayTest, AcceleratorTexts) {
    for (const char* ok : {"CmdOrCtrl+Q", "Control+KeyA", "Alt+Shift+F12", "Super+Digit1", "Cmd+,",
                           "Option+Plus", "Q"})
        EXPECT_TRUE(parse_accelerator(ok)) << ok;
    // The last part is the key and the parts before it must be modifiers, which is why Ctrl+KeyA+B
    // complains about KeyA and not about B. The message quotes the whole text first and then the
    // reason.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"", "no key"},
        {"Ctrl+", "no key"},
        {"Ctrl+Ctrl+A", "modifier \"Ctrl\" given twice"},
        {"Hyper+A", "unknown modifier \"Hyper\""},
        {"Ctrl+F25", "unknown key \"F25\""},
        {"Ctrl+KeyA+B", "unknown modifier \"KeyA\""},
    };
    for (const auto& [text, why] : bad)
        EXPECT_EQ(parse_accelerator(text).error(), "invalid accelerator \"" + text + "\": " + why);
}

TEST(PluginTest, ShortcutsHeldElsewhereOrTakenAreRefusedAndPressesReachTheMainThread) {
    std::vector<std::pair<std::string, ShortcutState>> pressed;
    Running r(Builder().plugin(GlobalShortcutSpec{
        [&](const Shortcut& s, ShortcutState st) { pressed.emplace_back(to_string(s), st); }}));
    auto* shortcuts = r.handle().global_shortcut();
    ASSERT_NE(shortcuts, nullptr);
    const Shortcut popup{mods::k_ctrl, "KeyA"};
    const Shortcut held{mods::k_super | mods::k_alt, "KeyR"};
    // Tells the plugin which shortcuts to treat as held by another application, so that the
    // refusal can be tested without one.
    shortcuts->set_held_elsewhere({held});
    EXPECT_EQ(shortcuts->register_shortcut(held).error(),
              "shortcut alt+super+KeyR is held by another application");
    ASSERT_TRUE(shortcuts->register_shortcut(popup));
    EXPECT_EQ(shortcuts->register_shortcut(popup).error(),
              "shortcut ctrl+KeyA is already registered");
    EXPECT_EQ(shortcuts->registered(), (Json{"ctrl+KeyA"}));
    // Press answers whether the shortcut is registered. The refused one was not kept, so pressing
    // it does nothing, and the handler later sees just the two events of the other, in order.
    EXPECT_FALSE(shortcuts->press(held, ShortcutState::pressed));
    EXPECT_TRUE(shortcuts->press(popup, ShortcutState::pressed));
    EXPECT_TRUE(shortcuts->press(popup, ShortcutState::released));
    EXPECT_TRUE(pressed.empty());
    r.host->pump();
    EXPECT_EQ(pressed,
              (std::vector<std::pair<std::string, ShortcutState>>{
                  {"ctrl+KeyA", ShortcutState::pressed}, {"ctrl+KeyA", ShortcutState::released}}));
    ASSERT_TRUE(shortcuts->unregister(popup));
    EXPECT_FALSE(shortcuts->press(popup, ShortcutState::pressed));
}

TEST(PluginTest, ShortcutTexts) {
    // A shortcut can be given as an object with modifiers and a code, or as one text. The order of
    // the modifiers does not matter: super then alt equals alt then super.
    EXPECT_EQ(shortcut_from_json(Json{{"mods", {"super", "alt"}}, {"code", "KeyR"}}),
              (Shortcut{mods::k_alt | mods::k_super, "KeyR"}));
    EXPECT_EQ(shortcut_from_json("ctrl+shift+F5"), (Shortcut{mods::k_ctrl | mods::k_shift, "F5"}));
    // The text lists the modifiers in a fixed order, alt, ctrl, shift, super, whatever order they
    // were combined in, so equal shortcuts have equal texts.
    EXPECT_EQ(
        to_string(Shortcut{mods::k_super | mods::k_ctrl | mods::k_shift | mods::k_alt, "Digit1"}),
        "alt+ctrl+shift+super+Digit1");
    EXPECT_EQ(shortcut_from_json(Json{{"mods", {"hyper"}}, {"code", "KeyR"}}).error(),
              "unknown modifier: hyper");
    EXPECT_EQ(shortcut_from_json(Json{{"mods", Json::array()}, {"code", "r"}}).error(),
              "unknown key: r");
    for (const char* code :
         {"KeyZ", "Digit0", "F24", "ArrowLeft", "Backquote", "Numpad7", "PageDown", "Space"})
        EXPECT_TRUE(is_key_code(code)) << code;
    // Key codes are matched exactly and with their case: a bare letter, a lower case code, a
    // function key above F24 and a modifier's name are all refused.
    for (const char* code : {"", "A", "Key1", "F25", "Shift", "keya"})
        EXPECT_FALSE(is_key_code(code)) << code;
}

TEST(PluginTest, OpenerOpensOnlyWebMailAndPhoneLinks) {
    Running r(Builder().plugin(OpenerSpec{}));
    auto* opener = r.handle().opener();
    for (const char* ok : {"https://a.test/x?y=1", "http://localhost:1234", "mailto:a@b.test",
                           "tel:+123", "HTTPS://A.TEST"})
        EXPECT_TRUE(opener->open_url(ok)) << ok;
    // Refused for different reasons: a scheme that is not on the list, a space inside, a scheme
    // with nothing after it, and no scheme at all.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://a.test/ x",
                            "https:", "relative/path", ""})
        EXPECT_FALSE(opener->open_url(bad)) << bad;
    // Equals the number of links accepted above, so the refused ones were not recorded either.
    EXPECT_EQ(opener->opened().size(), 5u);
}

TEST(PluginTest, NotificationAnswersRunTheirCallbackOnce) {
    Running r(Builder().plugin(NotificationSpec{}));
    auto* notes = r.handle().notification();
    std::vector<NotificationResponse> answers;
    auto id = notes->show({"Due", "2 items", "View"},
                          [&](NotificationResponse a) { answers.push_back(a); });
    ASSERT_TRUE(id);
    // An unknown answer does not use up the notification: the valid one after it is still
    // accepted, and only then is a further one refused.
    EXPECT_EQ(notes->respond(*id, "wave").error(),
              "unknown notification response \"wave\" (click, action or dismiss)");
    ASSERT_TRUE(notes->respond(*id, "action"));
    EXPECT_EQ(notes->respond(*id, "click").error(), "notification 1 was already answered");
    // Checked without a pump: on this host the callback has run by the time respond returns.
    EXPECT_EQ(answers, std::vector<NotificationResponse>{NotificationResponse::action});
    EXPECT_EQ(notes->list()[0]["answered"], true);
}

// The desktop host's form keeps every notice still unanswered: only answered ones make room.
TEST(PluginTest, NoticeBookTrimsAnsweredNoticesOnlyWhenAsked) {
    NoticeBook book;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(book.add({"t", "b", std::nullopt}, {}), static_cast<std::uint64_t>(i + 1));
    // Refused because this notice was shown without an action. It therefore stays unanswered,
    // which the trims below depend on.
    EXPECT_EQ(book.answer(1, NotificationResponse::action).error(), "notification 1 has no action");
    ASSERT_TRUE(book.answer(3, NotificationResponse::clicked));
    // Asks for at most two notices but lets only answered ones go. Of 1 to 4 only 3 is answered,
    // so three notices stay, above the limit asked for.
    EXPECT_EQ(book.trim(2, 1 << 20, true), std::vector<std::uint64_t>{3});
    // Now unanswered notices may go too, the oldest first: dropping 1 brings 1, 2, 4 down to the
    // two allowed. A trimmed notice is unknown afterwards, not merely answered.
    EXPECT_EQ(book.trim(2, 1 << 20, false), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(book.answer(3, NotificationResponse::clicked).error(), "no notification 3");
    std::vector<std::uint64_t> ids;
    for (const auto& entry : book.list())
        ids.push_back(entry["id"].get<std::uint64_t>());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 4}));
}

TEST(PluginTest, RecordingsKeepOnlyTheNewestEntries) {
    Running r(Builder().plugin(OpenerSpec{}).plugin(NotificationSpec{}));
    auto* opener = r.handle().opener();
    auto* notes = r.handle().notification();
    const std::size_t cap = k_max_recorded_entries;
    // Forty more than the cap, so entries 0 to 39 make room and number 40 becomes the oldest one
    // kept. Notification ids start at 1, so id 1 is among those gone.
    for (std::size_t i = 0; i < cap + 40; ++i) {
        ASSERT_TRUE(opener->open_url("https://a.test/" + std::to_string(i)));
        ASSERT_TRUE(
            notes->show({"n" + std::to_string(i), std::string(1024, 'b'), std::nullopt}, {}));
    }
    const Json opened = opener->opened();
    ASSERT_EQ(opened.size(), cap);
    EXPECT_EQ(opened.front(), "https://a.test/40");
    EXPECT_EQ(opened.back(), "https://a.test/" + std::to_string(cap + 39));
    const Json listed = notes->list();
    ASSERT_EQ(listed.size(), cap);
    EXPECT_EQ(listed.front()["title"], "n40");
    // The newest can still be answered; one that made room is gone.
    EXPECT_TRUE(notes->respond(listed.back()["id"].get<std::uint64_t>(), "click"));
    EXPECT_EQ(notes->respond(1, "click").error(), "no notification 1");
}

// Ends on a whole character: the lead byte of the last one announces exactly the bytes left.
bool ends_whole(std::string_view s) {
    std::size_t start = s.size();
    // Steps back over UTF-8 continuation bytes, whose top two bits are 10, until start is just
    // past a lead byte. For the three bytes of the euro sign, start goes from 3 to 1.
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
        --start;
    // No lead byte was found: only an empty text is whole, not one made of continuation bytes
    // alone.
    if (start == 0) return s.empty();
    const auto lead = static_cast<unsigned char>(s[start - 1]);
    // The lead byte tells the length of its character: 0xE2 means 3, and 0 + 3 equals the size of
    // a whole euro sign. With its last byte cut off the size is 2 and the answer is false.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return start - 1 + len == s.size();
}

TEST(PluginTest, RecordingsKeepTheirBytesUnderTheCap) {
    const std::size_t cap = k_max_recorded_bytes;
    // Texts of `size` bytes made of "€" (three bytes) after a head of 17 + `pad` bytes, so
    // `pad` moves the cap inside a character or between two.
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t size;
        std::size_t pad;
    };
    for (const auto& c : {Case{"many large entries", 40, cap / 8, 0},
                          Case{"one huge entry, a character across the cut", 1, 2 * cap, 1},
                          Case{"one huge entry, the cut between characters", 1, 2 * cap, 2}}) {
        SCOPED_TRACE(c.name);
        Running r(Builder().plugin(OpenerSpec{}).plugin(NotificationSpec{}));
        auto* opener = r.handle().opener();
        auto* notes = r.handle().notification();
        std::string euros;
        // Doubles the text until it is long enough, so its length stays a multiple of three and
        // any cut at such a multiple falls between characters.
        while (euros.size() < c.size)
            euros += euros.empty() ? std::string("\xe2\x82\xac") : euros;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < c.count; ++i) {
            // Taking the index modulo 10 keeps it to one digit, so every head has the same length
            // whatever the count.
            std::string text =
                "https://a.test/" + std::to_string(i % 10) + "/" + std::string(c.pad, 'x');
            // Rounds the missing bytes up to whole characters, so a text ends cleanly and is at
            // most two bytes longer than the size asked for.
            text += euros.substr(0, (c.size - text.size() + 2) / 3 * 3);
            ASSERT_TRUE(opener->open_url(text));
            ASSERT_TRUE(notes->show({"t" + std::to_string(i % 10), text, "View"}, {}));
            texts.push_back(std::move(text));
        }
        const Json opened = opener->opened();
        const Json listed = notes->list();
        std::size_t url_bytes = 0;
        std::size_t notice_bytes = 0;
        for (const auto& u : opened)
            url_bytes += u.get<std::string>().size();
        // A notice counts with its title, body and action together. Each one here was given an
        // action; reading a null as text would throw.
        for (const auto& n : listed)
            notice_bytes += n["title"].get<std::string>().size() +
                            n["body"].get<std::string>().size() +
                            n["action"].get<std::string>().size();
        EXPECT_LE(url_bytes, cap);
        EXPECT_LE(notice_bytes, cap);
        if (c.size <= cap) {
            // The newest whole, and no more of the oldest dropped than the cap asks.
            const std::size_t kept = opened.size();
            // Something must have been dropped: 40 texts of an eighth of the cap are five times
            // too much. It also keeps the index of the newest dropped text, used below, in range.
            ASSERT_LT(kept, c.count);
            for (std::size_t k = 0; k < kept; ++k)
                EXPECT_EQ(opened[k], texts[c.count - kept + k]);
            // Adding back the newest text that was dropped would go over the cap, so no entry was
            // given up without need.
            EXPECT_GT(url_bytes + texts[c.count - kept - 1].size(), cap);
            EXPECT_EQ(listed.back()["body"], texts.back());
        } else {
            // A single entry larger than the cap is shortened, not dropped, so the newest one is
            // still there to look at.
            const auto url = opened.back().get<std::string>();
            const auto body = listed.back()["body"].get<std::string>();
            const auto title = listed.back()["title"].get<std::string>();
            EXPECT_EQ(title, "t0");
            // A link has the whole cap to itself, while a body shares it with the title and the
            // four bytes of the action, which stay whole. Those take 6 bytes, a multiple of three,
            // so link and body are cut at the same kind of place in a character.
            for (const auto& [kept, room] :
                 {std::pair{url, cap}, std::pair{body, cap - title.size() - 4}}) {
                EXPECT_TRUE(texts.back().starts_with(kept));
                EXPECT_TRUE(ends_whole(kept));
                EXPECT_GT(kept.size() + 3, room); // cut at the last boundary under the cap
            }
            EXPECT_EQ(listed.back()["action"], "View");
        }
    }
}

TEST(RuntimeTest, BlockingTasksThatWaitOnEachOtherAllRun) {
    Running r;
    constexpr int k_tasks = 32;
    std::latch all_started(k_tasks);
    std::atomic<int> finished{0};
    // Each task waits until every task has started: a fixed-size pool would never finish.
    for (int i = 0; i < k_tasks; ++i)
        r.handle().runtime().spawn_blocking([&] {
            all_started.arrive_and_wait();
            ++finished;
        });
    // Waiting is also needed for the tasks' sake: they use the latch and the counter by reference,
    // and both are destroyed before the app is. The counter rises after the latch is passed, so at
    // 32 no task still needs either.
    EXPECT_TRUE(eventually([&] { return finished == k_tasks; }));
}

TEST(RuntimeTest, SpawnAndAfterRunOnWorkers) {
    Running r;
    std::atomic<int> ran{0};
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> off_main{true};
    r.handle().runtime().spawn([&] {
        off_main = off_main && std::this_thread::get_id() != main_id;
        // Counted last, so once the test sees 2 both tasks have already stored which thread they
        // ran on.
        ++ran;
    });
    r.handle().runtime().after(std::chrono::milliseconds(1), [&] {
        off_main = off_main && std::this_thread::get_id() != main_id;
        ++ran;
    });
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
    EXPECT_TRUE(off_main);
}

TEST(ClockTest, SetAndAdvanceMoveTheClock) {
    Clock clock;
    const auto target =
        std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + std::chrono::hours(10);
    clock.set(target);
    clock.advance(std::chrono::seconds(60));
    // The clock may run on between setting and reading it, so the test allows a few seconds
    // instead of asking for an exact time.
    const auto drift = clock.now() - (target + std::chrono::seconds(60));
    EXPECT_LT(std::chrono::abs(drift), std::chrono::seconds(5));
    clock.reset();
    // Reset takes back the set and the advance together, leaving no offset.
    EXPECT_EQ(clock.offset_ms(), 0);
}

} // namespace
