// Hotkey records into shortcuts, rebinding against a system that refuses some, and presses.
#include "shell/hotkeys.hpp"

#include <gtest/gtest.h>

#include "shell/lib.hpp"
#include "shell/settings_cmds.hpp"
#include "shell_support.hpp"

namespace {

using framework::Json;
using framework::Shortcut;
using morvik_lib::config::Hotkey;
namespace mods = framework::mods;

const Shortcut k_ctrl_a{mods::k_ctrl, "KeyA"};
// The popup's default, bound when the settings name no hotkey.
const Shortcut k_default_popup{mods::k_ctrl | mods::k_alt, "Space"};
// The reminders window's default, bound when the settings name no hotkey for it.
const Shortcut k_super_alt_r{mods::k_super | mods::k_alt, "KeyR"};
const Shortcut k_alt_b{mods::k_alt, "KeyB"};
constexpr const char* k_unavailable = "that shortcut is unavailable (already in use)";

TEST(ShortcutFrom, AcceptsTheW3CNamesAndRefusesModifierBeforeKey) {
    // Modifiers become bits, so their order in the record does not matter: alt then super equals
    // super then alt. An empty list gives 0, and a bare F5 is a valid shortcut.
    const std::vector<std::pair<Hotkey, Shortcut>> accepted = {
        {{{"ctrl", "ctrl"}, "KeyA"}, k_ctrl_a},
        {{{"alt", "super"}, "KeyR"}, k_super_alt_r},
        {{{}, "F5"}, {0, "F5"}},
        {{{"shift"}, "NumpadParenLeft"}, {mods::k_shift, "NumpadParenLeft"}},
        {{{"ctrl"}, "IntlYen"}, {mods::k_ctrl, "IntlYen"}},
        {{{"ctrl"}, "Digit0"}, {mods::k_ctrl, "Digit0"}},
        {{{"ctrl"}, "F24"}, {mods::k_ctrl, "F24"}},
        {{{"super"}, "BrowserBack"}, {mods::k_super, "BrowserBack"}},
    };
    for (const auto& [hotkey, want] : accepted)
        EXPECT_EQ(morvik_lib::shortcut_from(hotkey), want) << hotkey.code;

    // Modifiers are checked before the key, so cmd with x, both unknown, reports cmd. Names are
    // case-sensitive, the function keys end at F24, and digits go by Digit0 rather than Key1.
    const std::vector<std::pair<Hotkey, std::string>> refused = {
        {{{"Ctrl"}, "KeyA"}, "unknown modifier: Ctrl"},
        {{{"ctrl", "meta"}, "KeyA"}, "unknown modifier: meta"},
        {{{"cmd"}, "x"}, "unknown modifier: cmd"},
        {{{"ctrl"}, "keya"}, "unknown key: keya"},
        {{{"ctrl"}, "A"}, "unknown key: A"},
        {{{"ctrl"}, "F25"}, "unknown key: F25"},
        {{{"ctrl"}, "Key1"}, "unknown key: Key1"},
        {{{"ctrl"}, ""}, "unknown key: "},
    };
    for (const auto& [hotkey, text] : refused)
        EXPECT_EQ(morvik_lib::shortcut_from(hotkey).error(), text) << text;
}

// Starts the app with settings that name no hotkey, so both bindings begin at their defaults. The
// home is declared before the app and therefore outlives it.
class Rebind : public ::testing::Test {
protected:
    void SetUp() override {
        // Written before the start, which reads it. With onboarding done, no popup opens by
        // itself, so a visible window later comes from a press.
        shell_support::write_file(m_home.file("config.json"), R"({"version":2,"onboarded":true})");
        ASSERT_EQ(m_app.start(), 0);
    }
    framework::AppHandle app() const { return m_app.handle(); }
    morvik_lib::HotkeyBindings::Bound bound() const {
        // What the app remembers as bound; registered() asks the shortcut registry instead. The
        // two differ while a capture has let the shortcuts go.
        return app().state<morvik_lib::HotkeyBindings>()->get();
    }
    bool registered(const Shortcut& s) const { return app().global_shortcut()->is_registered(s); }
    bool popup_visible() const { return app().window("main")->is_visible().value_or(false); }
    // Needs a registered shortcut, as the press itself is asserted. The pump lets the work it set
    // off finish before the caller looks at the windows.
    void press(const Shortcut& s,
               framework::ShortcutState state = framework::ShortcutState::pressed) {
        ASSERT_TRUE(app().global_shortcut()->press(s, state));
        m_app.host->pump();
    }

    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(Rebind, EqualShortcutTouchesNoRegistration) {
    const auto before = app().global_shortcut()->registered();
    // The doubled alt folds into the same bits, so this record equals the bound default and the
    // list of registrations must stay as it was.
    EXPECT_TRUE(morvik_lib::rebind_hotkey(app(), Hotkey{{"alt", "ctrl", "alt"}, "Space"}));
    EXPECT_EQ(app().global_shortcut()->registered(), before);
    EXPECT_EQ(bound().popup, k_default_popup);
}

TEST_F(Rebind, RefusedShortcutKeepsTheOldOneWorking) {
    // Plays another program that already owns Alt+B.
    app().global_shortcut()->set_held_elsewhere({k_alt_b});
    // Told by its kind, which the page reads, and by its text.
    for (const auto& refused :
         {morvik_lib::rebind_hotkey(app(), Hotkey{{"alt"}, "KeyB"}),
          morvik_lib::rebind_reminder_hotkey(app(), Hotkey{{"alt"}, "KeyB"})}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, morvik_lib::ErrorKind::in_use);
        EXPECT_EQ(refused.error(), k_unavailable);
    }
    EXPECT_EQ(bound().popup, k_default_popup);
    EXPECT_EQ(bound().reminder, k_super_alt_r);
    EXPECT_TRUE(registered(k_default_popup));
    // Being registered is not enough: the old shortcut must still run its action after the
    // refusal.
    press(k_default_popup);
    EXPECT_TRUE(popup_visible());
}

TEST_F(Rebind, NewShortcutReplacesTheOld) {
    ASSERT_TRUE(morvik_lib::rebind_hotkey(app(), Hotkey{{"alt"}, "KeyB"}));
    EXPECT_EQ(bound().popup, k_alt_b);
    EXPECT_TRUE(registered(k_alt_b));
    EXPECT_FALSE(registered(k_default_popup));
    press(k_alt_b);
    EXPECT_TRUE(popup_visible());

    const Shortcut f5{0, "F5"};
    // A shortcut without modifiers can be bound too.
    ASSERT_TRUE(morvik_lib::rebind_reminder_hotkey(app(), Hotkey{{}, "F5"}));
    EXPECT_EQ(bound().reminder, f5);
    EXPECT_FALSE(registered(k_super_alt_r));
    press(f5);
    EXPECT_TRUE(app().window("reminder")->is_visible().value_or(false));
}

TEST_F(Rebind, RecordErrorsComeFirstAndReachTheCommand) {
    // A record that cannot be read is refused for its own fault, before any registration is tried.
    EXPECT_EQ(morvik_lib::rebind_hotkey(app(), Hotkey{{"cmd"}, "x"}).error(),
              "unknown modifier: cmd");
    EXPECT_EQ(
        m_app.invoke("rebind_reminder_hotkey", {{"hotkey", {{"mods", {"ctrl"}}, {"code", "keya"}}}})
            .error(),
        "unknown key: keya");
    EXPECT_EQ(m_app.invoke("rebind_hotkey", {{"hotkey", {{"mods", {"alt"}}, {"code", "KeyB"}}}}),
              Json(nullptr));
    EXPECT_EQ(bound().popup, k_alt_b);
    // A string in place of the record, a record without its code, and no argument at all: each
    // error must name the argument.
    for (const Json& bad :
         {Json{{"hotkey", "alt+KeyB"}}, Json{{"hotkey", {{"mods", {"alt"}}}}}, Json::object()}) {
        auto r = m_app.invoke("rebind_hotkey", bad);
        ASSERT_FALSE(r) << bad.dump();
        EXPECT_NE(r.error().text.find("\"hotkey\""), std::string::npos) << r.error();
    }
}

TEST_F(Rebind, PressesOnlyActAndThePopupWinsATie) {
    // Only the pressed state acts; a release leaves the popup hidden.
    press(k_default_popup, framework::ShortcutState::released);
    EXPECT_FALSE(popup_visible());
    // Both bindings on one shortcut: the popup's action runs, not the reminders window.
    app().state<morvik_lib::HotkeyBindings>()->set_reminder(k_default_popup);
    press(k_default_popup);
    EXPECT_TRUE(popup_visible());
    // A failed query counts as visible here, so it cannot pass for a hidden window.
    EXPECT_FALSE(app().window("reminder")->is_visible().value_or(true));
}

TEST_F(Rebind, ACaptureLetsTheShortcutsGoAndTakesThemBack) {
    // While suspended, both bindings are remembered but neither is registered, so a press finds no
    // shortcut to act on.
    ASSERT_EQ(m_app.invoke("suspend_hotkeys", {{"on", true}}), Json(nullptr));
    EXPECT_FALSE(registered(k_default_popup));
    EXPECT_FALSE(registered(k_super_alt_r));
    EXPECT_FALSE(app().global_shortcut()->press(k_super_alt_r, framework::ShortcutState::pressed));
    // The reminders' own shortcut is still the app's: refused for the popup.
    auto own = morvik_lib::rebind_hotkey(app(), Hotkey{{"super", "alt"}, "KeyR"});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, morvik_lib::ErrorKind::in_use);
    // A new one is recorded, and let go like the others until the capture ends.
    ASSERT_TRUE(morvik_lib::rebind_hotkey(app(), Hotkey{{"alt"}, "KeyB"}));
    EXPECT_EQ(bound().popup, k_alt_b);
    EXPECT_FALSE(registered(k_alt_b));
    // What comes back is the binding as it stands now: Alt+B, recorded during the capture, and not
    // the default that was let go when it began.
    ASSERT_EQ(m_app.invoke("suspend_hotkeys", {{"on", false}}), Json(nullptr));
    EXPECT_TRUE(registered(k_alt_b));
    EXPECT_TRUE(registered(k_super_alt_r));
    EXPECT_FALSE(registered(k_default_popup));
    // A window that goes while its capture listens: restoring the stored ones takes them back.
    ASSERT_TRUE(morvik_lib::suspend_hotkeys(app(), true));
    // The rebind to Alt+B was never saved and the settings file names no hotkey, so restoring goes
    // back to the defaults and also ends the suspension.
    morvik_lib::restore_saved_hotkeys(app());
    EXPECT_TRUE(registered(k_default_popup));
    EXPECT_TRUE(registered(k_super_alt_r));
    EXPECT_FALSE(m_app.invoke("suspend_hotkeys", Json::object()));
}

TEST(RebindWithoutState, AnswersStateMissing) {
    shell_support::TempConfigHome home;
    shell_support::HeadlessApp app; // built, setup not run
    // The bindings are put in place by the setup, so both calls must answer with an error when it
    // has not run.
    EXPECT_EQ(morvik_lib::rebind_hotkey(app.handle(), Hotkey{{"alt"}, "KeyB"}).error(),
              "hotkey state missing");
    EXPECT_EQ(morvik_lib::rebind_reminder_hotkey(app.handle(), Hotkey{{"alt"}, "KeyB"}).error(),
              "hotkey state missing");
}

} // namespace
