// The tray: menu model, tooltip texts, the status poller's pass and the menu handler.
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"
#include "platform/desktop.hpp"
#include "reminders/action_items.hpp"
#include "shell/lib.hpp"
#include "shell_support.hpp"

namespace {

using framework::Json;
using morvik_lib::config::Hotkey;
namespace tray = morvik_lib::tray;

// Builds a simulated desktop from a one-line scene and makes it the installed one. ASSERT_TRUE in
// a helper leaves only the helper: if the scene is refused, nothing is installed and the calling
// test still runs on.
void install_desktop(bool trusted) {
    auto desk = std::make_shared<platform::sim::Desktop>();
    ASSERT_TRUE(desk->load_scene(Json{{"format", "simdesk/1"}, {"trusted", trusted}}.dump()));
    platform::install(desk);
}

TEST(TrayTexts, AcceleratorsAndIdleTooltips) {
    struct Case {
        Hotkey hotkey;
        std::optional<std::string> accel;
        std::string tooltip;
    };
    // An accelerator needs at least one modifier, a key code, and modifiers it knows: F5 alone,
    // ctrl without a code, and ctrl with hyper each give nullopt. The tooltip is more lenient. It
    // shows what it can, skips hyper, shortens KeyA to A but leaves Digit1 whole, and drops the
    // dash when nothing remains. Modifiers keep the order of the hotkey in both texts, so shift
    // then ctrl gives Shift+Control and ⇧⌃.
    const std::vector<Case> cases = {
        {{{"ctrl"}, "KeyA"}, "Control+KeyA", "Morvik — ⌃A"},
        {{{"super", "alt"}, "KeyR"}, "Super+Alt+KeyR", "Morvik — ⌘⌥R"},
        {{{"shift", "ctrl"}, "Digit1"}, "Shift+Control+Digit1", "Morvik — ⇧⌃Digit1"},
        {{{}, "F5"}, std::nullopt, "Morvik — F5"},
        {{{}, ""}, std::nullopt, "Morvik"},
        {{{"ctrl"}, ""}, std::nullopt, "Morvik — ⌃"},
        {{{"ctrl", "hyper"}, "Enter"}, std::nullopt, "Morvik — ⌃Enter"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray::accel_string(c.hotkey), c.accel) << c.tooltip;
        EXPECT_EQ(tray::tooltip_idle(c.hotkey), c.tooltip);
    }
}

TEST(TrayPoll, StepDecidesTextsEnabledStateAndTooltip) {
    struct Case {
        tray::PollInputs in;
        tray::PollEffects want;
    };
    const Hotkey ctrl_a{{"ctrl"}, "KeyA"};
    // The fifth input is the reminder count, and it takes the tooltip over from the hotkey: with 0
    // the text is the idle one, "Morvik — ⌃A", with 1 the same hotkey gives "Morvik — 1
    // reminders". The noun has no singular form. The last row pairs a granted accessibility text
    // with a true flag, so that flag does not follow the accessibility text.
    const std::vector<Case> cases = {
        {{true, true, true, "llama", 0, ctrl_a},
         {"🟢 LLM connected", "🟢 Accessibility granted", false, "Model: llama",
          "Morvik — ⌃A"}},
        {{false, false, false, "", 1, ctrl_a},
         {"🔴 LLM disconnected", "🔴 Grant Accessibility…", true, "Model: ", "Morvik — 1 reminders"}},
        {{false, true, false, "m", 12, {{}, ""}},
         {"🔴 LLM disconnected", "🟢 Accessibility granted", true, "Model: m",
          "Morvik — 12 reminders"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray::poll_step(c.in), c.want) << c.want.tooltip;
}

// Fixture for tests that read the tray back as JSON. The application is built but setup has not
// run, so a test installs a desktop, writes its config if it needs one, and then calls tray::build
// itself or starts the app.
class Tray : public ::testing::Test {
protected:
    // Call this before the tray is built or the app started, so that the stored values are there
    // to be read. write_file creates the folder, which does not exist yet in a fresh config home.
    void write_config(const Json& j) {
        shell_support::write_file(m_home.file("config.json"), j.dump());
    }
    framework::AppHandle app() const { return m_app.handle(); }
    // Asks the tray for its model anew on each call, so a test sees what a poll pass changed since
    // the last look.
    Json items() const { return app().tray().model()["items"]; }
    // Looks an item up by id and returns a copy of the first match, or null when no item has it.
    // Separators and the about item share the empty id, so they cannot be told apart this way.
    Json item(const std::string& id) const {
        for (const auto& it : items()) {
            if (it["id"] == id) return it;
        }
        return nullptr;
    }

    // Must stay declared before m_app: members are constructed in order, so XDG_CONFIG_HOME
    // already points at the fresh folder when the application is built, and the folder is removed
    // after the application is gone.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(Tray, BuildsTheMenuInItsOrder) {
    install_desktop(true);
    ASSERT_TRUE(tray::build(app()));
    // Spells out all five keys, since the test compares whole objects: an item without a shortcut
    // has an accelerator of null, not a missing key.
    auto item_json = [](const char* id, const char* text, bool enabled, Json accel,
                        const char* kind = "normal") {
        return Json{{"id", id},
                    {"text", text},
                    {"enabled", enabled},
                    {"accelerator", accel},
                    {"kind", kind}};
    };
    const Json sep = item_json("", "", true, nullptr, "separator");
    // Arrays compare element by element, so this fixes the order as well as the content. No config
    // file was written, so Control+Alt+Space and the empty model name are the defaults, and the
    // status reads disconnected because no poll pass has run.
    const Json want = Json::array({
        item_json("status", "🔴 LLM disconnected", false, nullptr),
        item_json("accessibility", "🟢 Accessibility granted", false, nullptr),
        sep,
        item_json("suggest", "Suggest Reply", true, "Control+Alt+Space"),
        item_json("reminders", "Reminders…", true, "Super+Alt+KeyR"),
        sep,
        item_json("model", "Model: ", true, nullptr),
        item_json("settings", "Settings…", true, "CmdOrCtrl+,"),
        item_json("", "", true, nullptr, "about"),
        sep,
        item_json("restart", "Restart", true, nullptr),
        item_json("quit", "Quit Morvik", true, "CmdOrCtrl+Q"),
    });
    EXPECT_EQ(items(), want);
    EXPECT_EQ(app().tray().model()["tooltip"], "Morvik — ⌃⌥Space");
    // The parentheses keep the commas inside the braces from being read as separate arguments of
    // the EXPECT_EQ macro.
    EXPECT_EQ(app().tray().model()["icon"], (Json{{"width", 32}, {"height", 32}}));
}

TEST_F(Tray, UntrustedProcessAndRefusedAcceleratorAndStoredModel) {
    install_desktop(false);
    // Comes before the build, whose warning is read back from the log further down.
    morvik_lib::logbuf::install();
    // "Fn" has a modifier beside it, so it becomes the accelerator text "Control+Fn", which the
    // tray then cannot parse. The build must still succeed: the item loses its shortcut, a warning
    // is logged, and the tooltip goes on showing ⌃Fn.
    write_config(
        {{"version", 2}, {"model", "qwen"}, {"hotkey", {{"mods", {"ctrl"}}, {"code", "Fn"}}}});
    ASSERT_TRUE(tray::build(app()));
    EXPECT_EQ(item("accessibility")["text"], "🔴 Grant Accessibility…");
    EXPECT_EQ(item("accessibility")["enabled"], true);
    EXPECT_EQ(item("model")["text"], "Model: qwen");
    EXPECT_EQ(item("suggest")["accelerator"], nullptr);
    EXPECT_EQ(app().tray().model()["tooltip"], "Morvik — ⌃Fn");
    bool warned = false;
    // Searches the whole log, as other records may stand around this one, and compares only the
    // start of the message, leaving the parser's own reason after the colon open.
    for (const auto& e : morvik_lib::logbuf::get_logs()) {
        warned |= e.level == "WARN" && e.target == "morvik_lib::tray" &&
                  e.msg.starts_with(
                      R"(tray: dropping unparseable accelerator "Control+Fn" for "suggest": )");
    }
    EXPECT_TRUE(warned);
}

// Does without the fixture because HeadlessApp builds its own unchanged manifest. Here the icon is
// removed before build_app, which still succeeds; the error comes from tray::build.
TEST(TrayIcon, MissingWindowIconFailsTheBuild) {
    shell_support::TempConfigHome home;
    auto manifest = morvik_lib::manifest::build();
    ASSERT_TRUE(manifest);
    manifest->window_icon.reset();
    auto built =
        morvik_lib::build_app(std::make_shared<framework::HeadlessHost>(), std::move(*manifest));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(tray::build(built->handle()).error(), "missing window icon");
}

TEST_F(Tray, OnePassFollowsTheServerUpThenDown) {
    install_desktop(true);
    auto server = fake_llm::Server::start();
    ASSERT_TRUE(server) << server.error();
    (*server)->set_route("GET", "/v1/models", {fake_llm::models_reply({"m1"})});
    write_config({{"version", 2}, {"endpoint", (*server)->base_url()}, {"model", "m1"}});
    using morvik_lib::action_items::ActionItem;
    using morvik_lib::action_items::Status;
    auto item_of = [](std::uint64_t id, Status status) {
        ActionItem it;
        it.id = id;
        it.description = "send the report";
        it.source = "slack:ops";
        it.status = status;
        return it;
    };
    // One pending and one done item: the tooltip below counts 1, so done items are left out. The
    // store is handed over before the first pass reads it.
    app().manage(std::make_shared<morvik_lib::action_items::ActionItemStore>(
        std::vector<ActionItem>{item_of(1, Status::pending), item_of(2, Status::done)}));
    auto built = tray::build(app());
    ASSERT_TRUE(built);

    // Runs one pass by hand with the result of the build. Its changes are in the model when it
    // returns, so the checks follow without a pump.
    tray::poll_once(app(), *built);
    EXPECT_EQ(item("status")["text"], "🟢 LLM connected");
    EXPECT_EQ(item("status")["enabled"], false);
    EXPECT_EQ(item("model")["text"], "Model: m1");
    EXPECT_EQ(app().tray().model()["tooltip"], "Morvik — 1 reminders");

    (*server)->stop();
    tray::poll_once(app(), *built);
    EXPECT_EQ(item("status")["text"], "🔴 LLM disconnected");
}

TEST_F(Tray, SetupStartsThePoller) {
    install_desktop(true);
    auto server = fake_llm::Server::start();
    ASSERT_TRUE(server) << server.error();
    (*server)->set_route("GET", "/v1/models", {fake_llm::models_reply({"m1"})});
    write_config({{"version", 2},
                  {"onboarded", true},
                  {"launchAtLogin", false},
                  {"endpoint", (*server)->base_url()}});
    ASSERT_EQ(m_app.start(), 0);
    // Here nobody calls poll_once; the status can change only through what setup started. Since
    // that happens in its own time, the test pumps until the text appears, for at most ten
    // seconds.
    EXPECT_TRUE(shell_support::eventually(
        *m_app.host, [&] { return item("status")["text"] == "🟢 LLM connected"; }));
}

class TrayMenu : public Tray {
protected:
    // The desktop and the config must be in place before the app starts, because that runs setup.
    // Listening begins after it, so popup_triggers reports shows from here on, and the popup is
    // hidden so that the first click finds it closed.
    void start(bool onboarded) {
        install_desktop(true);
        write_config({{"version", 2}, {"onboarded", onboarded}, {"launchAtLogin", false}});
        ASSERT_EQ(m_app.start(), 0);
        ASSERT_TRUE(m_app.host->listen("main", "popup-shown"));
        (void)app().window("main")->hide();
        m_app.host->pump();
    }
    // Clicks through the tray as a user would, then pumps so that work queued for the main thread
    // is done before the test looks.
    void click(const std::string& id) {
        ASSERT_TRUE(app().tray().click(id)) << id;
        m_app.host->pump();
    }
    // The label must name an existing window, as the lookup is dereferenced unchecked. A failed
    // visibility query counts as not visible.
    bool visible(const std::string& label) const {
        return app().window(label)->is_visible().value_or(false);
    }
    // Returns the triggers in the order received. The list grows over the whole test and is not
    // reset between clicks.
    std::vector<Json> popup_triggers() const {
        std::vector<Json> out;
        for (const auto& e : m_app.host->events("main")) {
            if (e.value("event", "") == "popup-shown") out.push_back(e["payload"]["trigger"]);
        }
        return out;
    }
};

TEST_F(TrayMenu, QuitExitsWithZeroAndRestartRelaunches) {
    start(true);
    // Restart goes first, so that the unset exit code can be checked before quit sets it.
    click("restart");
    EXPECT_EQ(m_app.host->restart_count(), 1);
    EXPECT_FALSE(m_app.host->exit_code());
    click("quit");
    EXPECT_EQ(m_app.host->exit_code(), 0);
}

TEST_F(TrayMenu, BeforeOnboardingOnlySuggestSkipsTheWizard) {
    start(false);
    // The popup is hidden before each click, so each one has to show it again and adds one
    // trigger. Suggest reports "tray"; the other three lead to the popup with "system" in place of
    // their own windows.
    for (const char* id : {"suggest", "settings", "model", "reminders"}) {
        (void)app().window("main")->hide();
        click(id);
    }
    EXPECT_EQ(popup_triggers(), (std::vector<Json>{"tray", "system", "system", "system"}));
    EXPECT_FALSE(visible("settings"));
    EXPECT_FALSE(visible("reminder"));
}

// What the popup picks comes from the app in front at the click, not from an earlier hotkey
// press: Slack in front is found, and nothing in front is none.
TEST_F(TrayMenu, SuggestReplyFindsTheAppInFrontAsTheHotkeyDoes) {
    start(true);
    const Json slack_app{
        {"pid", 101},
        {"windows", Json::array({{{"frame", {{"x", 10}, {"y", 10}, {"w", 800}, {"h", 600}}}}})}};
    for (const auto& [front, want] :
         std::vector<std::pair<Json, Json>>{{101, "slack"}, {nullptr, nullptr}}) {
        auto desk = std::make_shared<platform::sim::Desktop>();
        const Json scene{{"format", "simdesk/1"},
                         {"trusted", true},
                         {"processes", Json::array({{{"pid", 101}, {"name", "Slack"}}})},
                         {"frontmost", front},
                         {"apps", Json::array({slack_app})}};
        ASSERT_TRUE(desk->load_scene(scene.dump()));
        platform::install(desk);
        // A leftover value that neither case expects: the click has to replace it, with null too
        // when nothing is in front.
        app().state<morvik_lib::DetectedSource>()->set("zalo");
        (void)app().window("main")->hide();
        click("suggest");
        EXPECT_EQ(m_app.invoke("get_detected_source"), framework::CommandResult(want)) << front;
        EXPECT_TRUE(visible("main"));
    }
    EXPECT_EQ(popup_triggers(), (std::vector<Json>{"tray", "tray"}));
}

TEST_F(TrayMenu, AfterOnboardingTheWindowsOpen) {
    start(true);
    click("model");
    EXPECT_TRUE(visible("settings"));
    click("reminders");
    EXPECT_TRUE(visible("reminder"));
    EXPECT_TRUE(popup_triggers().empty());
    // The menu has no item with this id, so the handler is called directly.
    tray::on_menu_click(app(), "logs");
    EXPECT_TRUE(visible("logs"));
}

TEST_F(TrayMenu, AccessibilityOpensThePaneOnlyWhileUntrusted) {
    start(true);
    for (bool trusted : {true, false}) {
        auto desk = std::make_shared<platform::sim::Desktop>();
        ASSERT_TRUE(desk->load_scene(Json{{"format", "simdesk/1"}, {"trusted", trusted}}.dump()));
        platform::install(desk);
        // Called directly because start installs a desktop with trusted set, on which the menu
        // builds this item disabled. The handler must go by the desktop installed now.
        tray::on_menu_click(app(), "accessibility");
        std::size_t opened = 0;
        // Kept in a local so that the journal the loop walks stays alive. Each round has a new
        // desktop, so the count starts from zero.
        const auto report = desk->report();
        for (const auto& line : report["journal"])
            opened += line.value("ev", "") == "openUrl";
        EXPECT_EQ(opened, trusted ? 0u : 1u) << trusted;
    }
}

} // namespace
