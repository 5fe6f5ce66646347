// save_config: its steps in order, and what a failing step leaves behind.
#include "shell/settings_cmds.hpp"

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "read_only_folder.hpp"
#include "reminders/reminder_state.hpp"
#include "shell/hotkeys.hpp"
#include "shell/lib.hpp"
#include "shell_support.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using framework::Shortcut;
using morvik_lib::config::Config;
using morvik_lib::config::Hotkey;
using morvik_lib::reminder_state::ReminderRuntime;
namespace mods = framework::mods;

// The fixture binds Ctrl+A and Super+Alt+R, while Alt+B and F5 are what edited() asks for, so a
// check can tell the bindings held before a save from those the save wanted.
const Shortcut k_ctrl_a{mods::k_ctrl, "KeyA"};
const Shortcut k_default_popup{mods::k_ctrl | mods::k_alt, "Space"};
const Shortcut k_super_alt_r{mods::k_super | mods::k_alt, "KeyR"};
const Shortcut k_alt_b{mods::k_alt, "KeyB"};
const Shortcut k_f5{0, "F5"};

// The application built but not started, with only the state save_config reaches, so no
// background task competes for the scheduler's wake.
class SaveConfig : public ::testing::Test {
protected:
    // The bindings record and the shortcut registrations are set up separately and must agree,
    // because a rebind is checked against both: what bound() reports and what global_shortcut()
    // has registered.
    void SetUp() override {
        morvik_lib::logbuf::install();
        app().manage(std::make_shared<morvik_lib::HotkeyBindings>(k_ctrl_a, k_super_alt_r));
        app().manage(m_runtime);
        auto* shortcuts = app().global_shortcut();
        ASSERT_TRUE(shortcuts->register_shortcut(k_ctrl_a));
        ASSERT_TRUE(shortcuts->register_shortcut(k_super_alt_r));
    }
    framework::AppHandle app() const { return m_app.handle(); }
    morvik_lib::HotkeyBindings::Bound bound() const {
        return app().state<morvik_lib::HotkeyBindings>()->get();
    }
    fs::path autostart_entry() const {
        return m_home.root() / "autostart" / "dev.morvik.assistant.desktop";
    }
    // These values differ from the fixture's bindings and from the runtime's starting state (off,
    // 17:30), so a step of save_config that ran shows up in the matching check.
    static Config edited() {
        Config c;
        c.hotkey = Hotkey{{"alt"}, "KeyB"};
        c.reminder_hotkey = Hotkey{{}, "F5"};
        c.reminder = {true, "08:15"};
        c.launch_at_login = true;
        return c;
    }
    // Covers what comes after the shortcuts in a save: no settings file, the runtime still off at
    // 17:30 with no wake pending, and no login item. The zero wait polls for a wake without
    // blocking.
    void expect_nothing_applied_after_rebind() const {
        EXPECT_FALSE(fs::exists(m_home.file("config.json")));
        EXPECT_FALSE(m_runtime->enabled());
        EXPECT_EQ(m_runtime->time(), (morvik_lib::config::HourMinute{17, 30}));
        EXPECT_FALSE(m_runtime->wait_wake_for(std::chrono::milliseconds(0)));
        EXPECT_FALSE(fs::exists(autostart_entry()));
    }

    // Members are built in this order and destroyed in reverse, so the temporary config home
    // exists before the app is built and outlives it.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
    // The test keeps a share of the same runtime object that SetUp hands to the app, so it sees
    // directly what a save applies. Reminders start off at the fallback time, which the checks
    // expect to be 17:30.
    std::shared_ptr<ReminderRuntime> m_runtime =
        std::make_shared<ReminderRuntime>(false, ReminderRuntime::k_fallback_time);
};

TEST_F(SaveConfig, HeldPopupShortcutFailsBeforeAnythingElse) {
    // edited() wants Alt+B for the popup, so holding it elsewhere makes the rebind itself fail.
    // Ctrl+A must then still be both recorded and registered, not released in favour of a shortcut
    // that could not be had.
    app().global_shortcut()->set_held_elsewhere({k_alt_b});
    EXPECT_EQ(morvik_lib::save_config(app(), edited()).error(),
              "that shortcut is unavailable (already in use)");
    EXPECT_EQ(bound().popup, k_ctrl_a);
    EXPECT_EQ(bound().reminder, k_super_alt_r);
    EXPECT_TRUE(app().global_shortcut()->is_registered(k_ctrl_a));
    expect_nothing_applied_after_rebind();
}

// The window binds a captured hotkey at once; a save that fails at any step leaves bound what
// the file holds, so no shortcut works that the settings do not say.
TEST(SaveConfigFailure, BindsTheStoredShortcutsAgain) {
    morvik_lib::logbuf::install();
    const Shortcut k_shift_s{mods::k_shift, "KeyS"};
    struct Case {
        const char* name;
        bool stored;    // a settings file holding Shift+S for the popup
        bool read_only; // the settings folder takes no file during the save
        bool full_disk; // the disk is full during the save
        // Makes the save fail.
        std::function<void(Config&, framework::AppHandle&, const fs::path& file)> fault;
        std::string error; // the start of the save's error
    };
    // For the cases whose failure comes from the file system: the record stays valid, so the save
    // gets as far as the write before it fails.
    const auto nothing = [](Config&, framework::AppHandle&, const fs::path&) {};
    const std::vector<Case> cases = {
        {"a refused endpoint", true, false, false,
         [](Config& c, auto&, const auto&) { c.endpoint = "http://127.0.0.2:1234"; },
         "endpoint must be localhost: http://127.0.0.2:1234"},
        {"a refused reminder time", true, false, false,
         [](Config& c, auto&, const auto&) { c.reminder.time = "24:00"; },
         "invalid reminder time: 24:00"},
        {"a reminder shortcut held elsewhere, after the popup's was bound", true, false, false,
         [](Config&, framework::AppHandle& app, const auto&) {
             // Only F5 is held, and Alt+B is already the popup's by this point, so the save fails
             // on the second shortcut and has to put the first one back as well.
             app.global_shortcut()->set_held_elsewhere({k_f5});
         },
         "that shortcut is unavailable (already in use)"},
        {"a full disk", true, false, true, nothing, "write config: "},
        {"a full disk, no stored file (the defaults)", false, false, true, nothing,
         "write config: "},
        {"a write into a read-only folder", true, true, false, nothing, "write config: "},
    };
    // The placeholder for a missing file lets one comparison cover both outcomes: a stored file
    // must keep its text, and where there was none the failed save must not create one.
    const auto stored_text = [](const fs::path& file) {
        return fs::is_regular_file(file) ? shell_support::read_file(file) : "(no file)";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The home and the app are made afresh for each case, so held shortcuts, bindings and
        // files do not carry over to the next.
        shell_support::TempConfigHome home;
        const fs::path file = home.file("config.json");
        if (c.stored) {
            Config stored;
            stored.hotkey = Hotkey{{"shift"}, "KeyS"};
            shell_support::write_file(file, *morvik_lib::config::render_pretty(stored));
        }
        // Without a file the defaults count as stored, so the popup to return to is Ctrl+Alt+Space
        // instead of Shift+S. The reminder shortcut is Super+Alt+R in both situations, since the
        // stored file leaves it at its default.
        const Shortcut stored_popup = c.stored ? k_shift_s : k_default_popup;
        shell_support::HeadlessApp running;
        auto app = running.handle();
        auto* shortcuts = app.global_shortcut();
        app.manage(std::make_shared<morvik_lib::HotkeyBindings>(stored_popup, k_super_alt_r));
        ASSERT_TRUE(shortcuts->register_shortcut(stored_popup));
        ASSERT_TRUE(shortcuts->register_shortcut(k_super_alt_r));
        // What the window did when the hotkey was captured.
        ASSERT_TRUE(morvik_lib::rebind_hotkey(app, Hotkey{{"alt"}, "KeyB"}));

        Config edited;
        edited.hotkey = Hotkey{{"alt"}, "KeyB"};
        edited.reminder_hotkey = Hotkey{{}, "F5"};
        c.fault(edited, app, file);
        // Taken after the fault is set up and before the folder or disk is restricted, so the
        // comparison at the end sees just what the save did.
        const std::string before = stored_text(file);
        // Declared after home, so on each way out of the loop body, including the skip below, the
        // folder is released before home is destroyed.
        std::optional<ReadOnlyFolder> read_only;
        if (c.read_only) read_only.emplace(home.dir());
        // Folder permissions do not stop a root user from writing. Where the restriction does not
        // hold, the save would succeed, so the case is skipped with a note.
        if (read_only && !read_only->holds()) {
            std::fprintf(stderr, "note: no read-only folder here for uid %d; case skipped\n",
                         static_cast<int>(::geteuid()));
            continue;
        }
        // The limit of 16 bytes is less than the rendered settings need, so the write starts and
        // then fails. It is set just before the save and lifted right after it, to keep other
        // writes out of its reach.
        std::optional<shell_support::FileSizeLimit> full;
        if (c.full_disk) full.emplace(16);
        auto r = morvik_lib::save_config(app, edited);
        full.reset();
        read_only.reset();
        ASSERT_FALSE(r);
        // Only the start is compared, because a write error goes on with the path and the system's
        // reason.
        EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
        const auto bound = app.state<morvik_lib::HotkeyBindings>()->get();
        EXPECT_EQ(bound.popup, stored_popup);
        EXPECT_EQ(bound.reminder, k_super_alt_r);
        // The record and the registrations could drift apart, so both are checked: the stored pair
        // must work again, and Alt+B and F5 must have been let go.
        EXPECT_TRUE(shortcuts->is_registered(stored_popup));
        EXPECT_TRUE(shortcuts->is_registered(k_super_alt_r));
        EXPECT_FALSE(shortcuts->is_registered(k_alt_b));
        EXPECT_FALSE(shortcuts->is_registered(k_f5));
        EXPECT_EQ(stored_text(file), before);
    }
}

TEST_F(SaveConfig, FailedWriteLeavesRuntimeAndLoginItemAlone) {
    // Declared outside the block so that the result outlives the size limit, which ends at the
    // closing brace before the checks run.
    morvik_lib::Result<void> r;
    {
        shell_support::FileSizeLimit full(16); // the disk is full after 16 bytes
        r = morvik_lib::save_config(app(), edited());
    }
    ASSERT_FALSE(r);
    // The path in the error shows that the write goes to a temporary file beside config.json. What
    // follows "tmp." is left open, and the ending is the system's text for exceeding a file size
    // limit.
    EXPECT_TRUE(
        r.error().text.starts_with("write config: " + m_home.file("config.json.tmp.").string()))
        << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(": File too large")) << r.error().text;
    EXPECT_FALSE(m_runtime->enabled());
    EXPECT_FALSE(m_runtime->wait_wake_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(SaveConfig, WakesTheSchedulerOnceWhenFlagOrTimeChanged) {
    struct Case {
        bool enabled;
        std::string time;
        bool wake;
    };
    // The base is off at 17:30. Turning reminders on wakes the scheduler, and so does a new time
    // while they stay off. Times are compared as parsed: "017:30" equals 17:30 and gives no wake,
    // while "7:30" is 07:30 and does.
    const std::vector<Case> cases = {
        {true, "17:30", true},   {true, "08:00", true},    {false, "08:00", true},
        {false, "17:30", false}, {false, "017:30", false}, {false, "7:30", true},
    };
    for (const auto& c : cases) {
        Config base;
        // Puts the runtime back to the defaults for each case. Any wake still pending is then used
        // up, so the one looked for below can come only from the save.
        m_runtime->apply(base);
        (void)m_runtime->wait_wake_for(std::chrono::milliseconds(0));
        Config next;
        next.reminder = {c.enabled, c.time};
        ASSERT_TRUE(morvik_lib::save_config(app(), next)) << c.time;
        EXPECT_EQ(m_runtime->enabled(), c.enabled);
        EXPECT_EQ(m_runtime->wait_wake_for(std::chrono::milliseconds(0)), c.wake)
            << c.enabled << " " << c.time;
        // Taking a wake clears it, so a second poll that finds nothing shows that one save leaves
        // at most one wake.
        EXPECT_FALSE(m_runtime->wait_wake_for(std::chrono::milliseconds(0)));
    }
}

// Each save that turns reminders off is counted, so a detection begun before it stops even
// when they are turned on again before it looks.
TEST_F(SaveConfig, CountsEachTurnOffOfTheReminders) {
    // Only a change from on to off counts. The first save finds reminders already off and stays at
    // 0, the fourth raises the count to 1, the fifth repeats "off" and adds nothing, and the last
    // makes it 2.
    const std::vector<std::pair<bool, std::uint64_t>> saves = {
        {false, 0}, {true, 0}, {true, 0}, {false, 1}, {false, 1}, {true, 1}, {false, 2}};
    for (const auto& [enabled, offs] : saves) {
        Config next;
        next.reminder.enabled = enabled;
        ASSERT_TRUE(morvik_lib::save_config(app(), next));
        EXPECT_EQ(m_runtime->times_turned_off(), offs) << enabled;
    }
}

TEST_F(SaveConfig, CommandStoresTheRecordAsReceivedAndAppliesTheLoginItem) {
    Json record = morvik_lib::config::to_json(edited());
    // A record without a version is stored as version 1, and the unknown key does not reach the
    // file: the text below must equal a plain rendering of edited() with that version.
    record.erase("version");
    record["unknownKey"] = 5;
    ASSERT_EQ(m_app.invoke("save_config", {{"config", record}}), Json(nullptr));
    Config stored = edited();
    stored.version = 1;
    EXPECT_EQ(shell_support::read_file(m_home.file("config.json")),
              *morvik_lib::config::render_pretty(stored));
    EXPECT_TRUE(m_runtime->enabled());
    EXPECT_EQ(m_runtime->time(), (morvik_lib::config::HourMinute{8, 15}));
    EXPECT_TRUE(fs::is_regular_file(autostart_entry())) << shell_support::logged_warnings();

    // A record the command cannot accept gives an error naming the "config" argument, not a null
    // result.
    auto refused = m_app.invoke("save_config", {{"config", {{"theme", "Dark"}}}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("\"config\""), std::string::npos) << refused.error();
}

// Whose model server is trusted is the file's alone: a save from a page, which could come from
// anyone who got hold of a window's connection, neither sets nor clears it.
TEST_F(SaveConfig, ASaveKeepsTheStoredTrustedServerUid) {
    struct Case {
        std::optional<std::uint32_t> stored;
        std::optional<std::uint32_t> sent;
    };
    // In turn: a sent id does not fill an empty setting, does not replace 4242, and leaving it out
    // does not clear 4242.
    const Case cases[] = {{std::nullopt, 65534}, {4242, 65534}, {4242, std::nullopt}};
    for (const auto& c : cases) {
        Config on_disk = edited();
        on_disk.trusted_server_uid = c.stored;
        // Rewritten for each case, so the stored id is the case's own and not what the previous
        // save left.
        shell_support::write_file(m_home.file("config.json"),
                                  *morvik_lib::config::render_pretty(on_disk));
        Json record = morvik_lib::config::to_json(edited());
        if (c.sent) record["trustedServerUid"] = *c.sent;
        ASSERT_EQ(m_app.invoke("save_config", {{"config", record}}), Json(nullptr));
        const Config now = morvik_lib::config::load(app());
        EXPECT_EQ(now.trusted_server_uid, c.stored) << c.sent.value_or(0);
        EXPECT_EQ(now.hotkey, edited().hotkey); // the rest of the record is saved
    }
}

TEST_F(SaveConfig, LoginItemFailureOnlyWarns) {
    // A regular file in the place of the autostart folder makes creating that folder fail, while
    // the settings file can still be written.
    shell_support::write_file(m_home.root() / "autostart", "a file where the folder goes");
    const auto saved = morvik_lib::save_config(app(), edited());
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_TRUE(fs::exists(m_home.file("config.json")));
    bool warned = false;
    // The login item's failure does not show in the save's result, so the log is the place to find
    // it. Other entries may be there too, and one match is enough.
    for (const auto& e : morvik_lib::logbuf::get_logs()) {
        warned |= e.level == "WARN" && e.target == "morvik_lib" &&
                  e.msg.starts_with("launch-at-login apply failed (non-fatal): launch-at-login: "
                                    "create autostart dir: ");
    }
    EXPECT_TRUE(warned);
}

// While the app runs, the shortcuts and the reminder runtime follow the settings file as the
// windows read it: a file turned unreadable reads as the defaults, and a mended one as itself.
TEST(FollowSettings, AnUnreadableFileIsFollowedAsTheDefaultsAndAMendedOneAsItself) {
    shell_support::TempConfigHome home;
    Config stored;
    stored.onboarded = true;
    stored.hotkey = Hotkey{{"alt"}, "KeyB"};
    stored.reminder = {true, "08:15"};
    const std::string text = *morvik_lib::config::render_pretty(stored);
    shell_support::write_file(home.file("config.json"), text);
    // The file is written before the app starts, so the runtime and the popup shortcut begin with
    // the stored values, which the assertions confirm before the file is damaged.
    shell_support::HeadlessApp app;
    ASSERT_EQ(app.start(), 0);
    const auto handle = app.handle();
    auto runtime = handle.state<ReminderRuntime>();
    auto bindings = handle.state<morvik_lib::HotkeyBindings>();
    ASSERT_TRUE(runtime && bindings);
    ASSERT_TRUE(runtime->enabled());
    ASSERT_EQ(bindings->get().popup, k_alt_b);

    // The extra characters after the complete object make the text invalid JSON. The checks follow
    // the config_problem call without waiting, so the runtime and bindings must have changed by
    // the time it answers.
    shell_support::write_file(home.file("config.json"), text + ",}");
    auto problem = app.invoke("config_problem");
    ASSERT_TRUE(problem) << problem.error();
    EXPECT_EQ(problem->value("path", ""), home.file("config.json").string());
    EXPECT_TRUE(problem->value("reason", "").starts_with("invalid JSON: ")) << *problem;
    EXPECT_FALSE(runtime->enabled());
    EXPECT_EQ(runtime->time(), (morvik_lib::config::HourMinute{17, 30}));
    EXPECT_EQ(bindings->get().popup, k_default_popup);
    EXPECT_TRUE(handle.global_shortcut()->is_registered(k_default_popup));
    EXPECT_FALSE(handle.global_shortcut()->is_registered(k_alt_b));

    // The same text as at the start: null now means no problem, and the stored reminder time and
    // Alt+B must return without a restart.
    shell_support::write_file(home.file("config.json"), text);
    EXPECT_EQ(app.invoke("config_problem"), Json(nullptr));
    EXPECT_TRUE(runtime->enabled());
    EXPECT_EQ(runtime->time(), (morvik_lib::config::HourMinute{8, 15}));
    EXPECT_EQ(bindings->get().popup, k_alt_b);
}

} // namespace
