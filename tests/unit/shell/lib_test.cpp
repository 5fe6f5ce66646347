/*
 * Starts the whole app on a headless host and checks what a user or a page would meet: the
 * windows, shortcuts and state a start brings up, what closing a window does, and how commands
 * answer by name. A test writes its settings files before the start, which reads them, and listens
 * before the events it wants to count. The command tests share a start with onboarding already
 * finished. The last case runs the same start-up behind the web host on its own thread and talks
 * to it over a websocket.
 */
#include "shell/lib.hpp"

#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/logbuf.hpp"
#include "conversations/channel.hpp"
#include "platform/desktop.hpp"
#include "reminders/action_items.hpp"
#include "reminders/active_convos.hpp"
#include "reminders/reminder_state.hpp"
#include "shell/hotkeys.hpp"
#include "shell_support.hpp"
#include "web/web_host.hpp"

namespace {

using framework::Json;
using framework::Shortcut;
using shell_support::read_file;
using shell_support::write_file;
namespace mods = framework::mods;

// The two defaults, bound when the settings name no hotkey or one that cannot be read.
const Shortcut k_default_popup{mods::k_ctrl | mods::k_alt, "Space"};
const Shortcut k_super_alt_r{mods::k_super | mods::k_alt, "KeyR"};

// Leaves the start to each test, so that settings, listeners and shortcuts held elsewhere can be
// arranged first. The home is declared before the app and therefore outlives it.
class Shell : public ::testing::Test {
protected:
    void write_config(const std::string& text) { write_file(m_home.file("config.json"), text); }
    // Level and target must match in full, the message only at its start, since the reason for the
    // failure follows it.
    bool warned(const std::string& start) const {
        for (const auto& e : morvik_lib::logbuf::get_logs()) {
            if (e.msg.starts_with(start) && e.level == "WARN" && e.target == "morvik_lib")
                return true;
        }
        return false;
    }
    // Gives the payloads of the popup-shown events recorded for the main window, in order. Only
    // events sent after the test called listen for that name are there, so the moment of listening
    // decides what is counted.
    std::vector<Json> popup_events() const {
        std::vector<Json> out;
        for (const auto& e : m_app.host->events("main")) {
            if (e.value("event", "") == "popup-shown") out.push_back(e["payload"]);
        }
        return out;
    }
    // A failed query counts as hidden; checks that expect a hidden window therefore rely on the
    // query working.
    bool visible(const std::string& label) const {
        return m_app.handle().window(label)->is_visible().value_or(false);
    }
    // The press must find a registered shortcut. The pump then lets its work finish before windows
    // or events are looked at.
    void press(const Shortcut& s,
               framework::ShortcutState state = framework::ShortcutState::pressed) {
        ASSERT_TRUE(m_app.handle().global_shortcut()->press(s, state));
        m_app.host->pump();
    }

    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(Shell, FirstStartShowsTheOnboardingPopupAndCreatesTheState) {
    write_file(
        m_home.file("action_items.json"),
        R"([{"id":3,"description":"a","source":"slack:x","assigner":"","detectedAt":0,"status":"done","deferredCount":0},
                   {"id":7,"description":"b","source":"slack:x","assigner":"","detectedAt":0,"status":"pending","deferredCount":0}])");
    // No onboarded key, so the start has to show the onboarding. The time 7pm is not in a form the
    // settings accept: it falls back to 17:30 below, while enabled keeps its stored value.
    write_config(R"({"version":2,"reminder":{"enabled":true,"time":"7pm"}})");
    // Has to come before the start, whose own popup event is the one being counted.
    ASSERT_TRUE(m_app.host->listen("main", "popup-shown"));
    ASSERT_EQ(m_app.start(), 0);
    m_app.host->pump();
    auto app = m_app.handle();

    // Compared as a whole list, so a second show during the start would fail as well.
    EXPECT_EQ(popup_events(), std::vector<Json>{Json({{"trigger", "system"}})});
    EXPECT_TRUE(visible("main"));
    EXPECT_TRUE(app.window("main")->is_focused().value_or(false));
    for (const char* hidden : {"settings", "reminder", "logs"})
        EXPECT_FALSE(visible(hidden)) << hidden;
    EXPECT_TRUE(app.accessory_policy());
    // Tests a single bit and lets others be set; a failed read counts as 0 and so fails.
    EXPECT_TRUE(app.window("main")->collection_behavior().value_or(0) & 2u);
    // The settings say nothing about launching at login, so this is the default; the next test
    // turns it off.
    EXPECT_TRUE(app.autostart()->is_enabled().value_or(false)) << shell_support::logged_warnings();

    ASSERT_TRUE(app.state<morvik_lib::HotkeyBindings>());
    auto bound = app.state<morvik_lib::HotkeyBindings>()->get();
    EXPECT_EQ(bound.popup, k_default_popup);
    EXPECT_EQ(bound.reminder, k_super_alt_r);
    EXPECT_TRUE(app.global_shortcut()->is_registered(k_default_popup));
    EXPECT_TRUE(app.global_shortcut()->is_registered(k_super_alt_r));
    ASSERT_TRUE(app.state<morvik_lib::GenerationCounter>());
    // Nothing has been generated yet, so the first begin_generation will answer 1.
    EXPECT_EQ(app.state<morvik_lib::GenerationCounter>()->current(), 0u);
    ASSERT_TRUE(app.state<morvik_lib::DetectedSource>());
    EXPECT_FALSE(app.state<morvik_lib::DetectedSource>()->get());
    ASSERT_TRUE(app.state<morvik_lib::action_items::ActionItemStore>());
    // One past the highest stored id, 7, and not one past the number of items, which would give 3
    // and in time hand out 7 again. The finished item counts like the pending one.
    EXPECT_EQ(app.state<morvik_lib::action_items::ActionItemStore>()->next_id(), 8u);
    EXPECT_TRUE(app.state<morvik_lib::active_convos::ActiveConversations>());
    auto runtime = app.state<morvik_lib::reminder_state::ReminderRuntime>();
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(runtime->enabled());
    EXPECT_EQ(runtime->time(), (morvik_lib::config::HourMinute{17, 30}));
}

TEST_F(Shell, FinishedOnboardingShowsNothingAtStart) {
    write_config(R"({"version":2,"onboarded":true,"launchAtLogin":false})");
    ASSERT_TRUE(m_app.host->listen("main", "popup-shown"));
    ASSERT_EQ(m_app.start(), 0);
    m_app.host->pump();
    // All four windows exist from the start and only stay hidden; nothing is created on first use.
    for (const char* label : {"main", "settings", "reminder", "logs"})
        EXPECT_FALSE(visible(label)) << label;
    EXPECT_TRUE(popup_events().empty());
    // A failed query counts as enabled here, so it cannot pass for the stored false.
    EXPECT_FALSE(m_app.handle().autostart()->is_enabled().value_or(true));
}

TEST_F(Shell, UnknownStoredHotkeyFallsBackToTheDefaultAndStaysStored) {
    // Ctrl with a capital is not a known modifier, which makes the whole record unusable, its
    // valid KeyB included.
    const std::string text =
        R"({"version":2,"onboarded":true,"hotkey":{"mods":["Ctrl"],"code":"KeyB"}})";
    write_config(text);
    ASSERT_EQ(m_app.start(), 0);
    EXPECT_EQ(m_app.handle().state<morvik_lib::HotkeyBindings>()->get().popup, k_default_popup);
    // Compared byte for byte: the fallback lives in memory only, and the start must not write the
    // default over what the user stored.
    EXPECT_EQ(read_file(m_home.file("config.json")), text);
}

TEST_F(Shell, PopupShortcutHeldElsewhereStopsSetup) {
    // With no settings file the popup's default is wanted, and it is already taken. Unlike the
    // reminders' shortcut in the next test, this one is required, so the setup fails.
    m_app.handle().global_shortcut()->set_held_elsewhere({k_default_popup});
    // The reason is only printed, so the capture has to surround the start.
    testing::internal::CaptureStderr();
    const int code = m_app.start();
    const auto printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(code, 0);
    EXPECT_NE(printed.find("Failed to setup app: register hotkey: "), std::string::npos) << printed;
}

TEST_F(Shell, ReminderShortcutHeldElsewhereOnlyWarns) {
    m_app.handle().global_shortcut()->set_held_elsewhere({k_super_alt_r});
    ASSERT_EQ(m_app.start(), 0);
    EXPECT_TRUE(warned("register reminder hotkey (non-fatal): "));
    // The binding is remembered although its registration failed, so bound and registered have to
    // be asked separately.
    EXPECT_EQ(m_app.handle().state<morvik_lib::HotkeyBindings>()->get().reminder, k_super_alt_r);
    EXPECT_FALSE(m_app.handle().global_shortcut()->is_registered(k_super_alt_r));
}

TEST_F(Shell, ClosingAWindowHidesIt) {
    ASSERT_EQ(m_app.start(), 0);
    // Listening makes the main window's log-line events countable at the end of the test.
    ASSERT_TRUE(m_app.host->listen("main", "log-line"));
    // Turns on the sending of records as if the logs window were open; closing that window in the
    // loop has to turn it off again.
    morvik_lib::logbuf::set_logs_window_visible(true);
    for (const char* label : {"main", "settings", "reminder", "logs"}) {
        // Shown first, so that being hidden afterwards is the work of the close request.
        ASSERT_TRUE(m_app.handle().window(label)->show());
        m_app.host->context().window_event({label, framework::WindowEventKind::close_requested});
        m_app.host->pump();
        EXPECT_FALSE(visible(label)) << label;
        // The window is kept, not destroyed, so it can be shown again later.
        EXPECT_TRUE(m_app.handle().window(label).has_value());
    }
    // The closed logs window gets no more records.
    const auto sent = m_app.host->events("main").size();
    morvik_lib::logbuf::warn("lib_test", "after the logs window closed");
    // Had the flag stayed on, the warning above would have added one log-line event.
    EXPECT_EQ(m_app.host->events("main").size(), sent);
}

// A hotkey captured in the settings window is registered at once; closing that window without
// a save brings back the stored ones (the default for one that names no key), while closing any
// other window leaves the captured ones.
TEST_F(Shell, ClosingSettingsBringsBackTheStoredHotkeys) {
    // Nope is no key name, so the reminders' stored record stands for its default, while the
    // popup's Alt+B is usable.
    write_config(R"({"version":2,"onboarded":true,"hotkey":{"mods":["alt"],"code":"KeyB"},)"
                 R"("reminderHotkey":{"mods":["super"],"code":"Nope"}})");
    ASSERT_EQ(m_app.start(), 0);
    const Shortcut stored{mods::k_alt, "KeyB"};
    const Shortcut captured{mods::k_ctrl | mods::k_shift, "KeyK"};
    const Shortcut captured_reminder{mods::k_super, "KeyJ"};
    const auto handle = m_app.handle();
    const auto* shortcuts = handle.global_shortcut();
    // Reads the bindings anew at each call, as a pair that can be compared in one step.
    const auto bound = [&] {
        const auto b = handle.state<morvik_lib::HotkeyBindings>()->get();
        return std::pair{b.popup, b.reminder};
    };
    const auto close = [&](const char* label) {
        m_app.host->context().window_event({label, framework::WindowEventKind::close_requested});
        m_app.host->pump();
    };
    // Both rebinds change the live registration only; the settings file still holds the old
    // records, which is what a close can go back to.
    ASSERT_TRUE(morvik_lib::rebind_hotkey(handle, {{"ctrl", "shift"}, "KeyK"}));
    ASSERT_TRUE(morvik_lib::rebind_reminder_hotkey(handle, {{"super"}, "KeyJ"}));
    for (const char* label : {"main", "reminder", "logs"}) {
        close(label);
        EXPECT_EQ(bound(), std::pair(captured, captured_reminder)) << label;
    }
    close("settings");
    // The popup returns to the stored Alt+B and the reminders to Super+Alt+R, the default for the
    // unreadable record.
    EXPECT_EQ(bound(), std::pair(stored, k_super_alt_r));
    EXPECT_TRUE(shortcuts->is_registered(stored));
    EXPECT_TRUE(shortcuts->is_registered(k_super_alt_r));
    // The captured shortcuts must also be let go, or they would stay taken without any binding.
    EXPECT_FALSE(shortcuts->is_registered(captured));
    EXPECT_FALSE(shortcuts->is_registered(captured_reminder));
}

TEST_F(Shell, ReminderShortcutOpensTheWindowOnceOnboarded) {
    write_config(R"({"version":2,"onboarded":true})");
    ASSERT_TRUE(m_app.host->listen("main", "reminder-shown"));
    ASSERT_EQ(m_app.start(), 0);
    // A release alone must not open the window; the single event at the end confirms that it sent
    // nothing either.
    press(k_super_alt_r, framework::ShortcutState::released);
    EXPECT_FALSE(visible("reminder"));
    press(k_super_alt_r);
    EXPECT_TRUE(visible("reminder"));
    EXPECT_EQ(m_app.event_names(), std::vector<std::string>{"reminder-shown"});
}

TEST_F(Shell, ReminderShortcutShowsOnboardingFirst) {
    ASSERT_EQ(m_app.start(), 0);
    // Without a settings file the start has already shown the onboarding popup. It is hidden, and
    // listening starts only now, so the one event counted below comes from the press.
    ASSERT_TRUE(m_app.handle().window("main")->hide());
    ASSERT_TRUE(m_app.host->listen("main", "popup-shown"));
    press(k_super_alt_r);
    EXPECT_FALSE(visible("reminder"));
    EXPECT_EQ(popup_events(), std::vector<Json>{Json({{"trigger", "system"}})});
}

// Adds a finished onboarding and a completed start, so the tests begin with the commands ready and
// no window shown.
class Dispatcher : public Shell {
protected:
    void SetUp() override {
        write_config(R"({"version":2,"onboarded":true})");
        ASSERT_EQ(m_app.start(), 0);
    }
};

TEST_F(Dispatcher, GenerationCounter) {
    // A cancel also raises the counter, though it answers null: 1, then 2 by the cancel, then 3.
    EXPECT_EQ(m_app.invoke("begin_generation"), Json(1));
    EXPECT_EQ(m_app.invoke("cancel_generation"), Json(nullptr));
    EXPECT_EQ(m_app.invoke("begin_generation"), Json(3));
}

TEST_F(Dispatcher, EveryNameItHoldsAnswers) {
    // One row for each command, with arguments of the right shape. The rows run from top to bottom
    // against one app, so order counts: load_config must come before save_config overwrites the
    // settings with defaults, and the generation 0 given to read_thread_full and ai_action is
    // outdated by then, since begin and cancel have moved the counter to 2.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"load_config", Json::object()},
        {"config_problem", Json::object()},
        {"set_last_source", {{"source", "sim"}}},
        {"get_detected_source", Json::object()},
        {"take_missed_show", Json::object()},
        {"open_onboarding", Json::object()},
        {"is_windows", Json::object()},
        {"ax_permission", Json::object()},
        {"get_logs", Json::object()},
        {"get_logs_since", {{"after", 0}}},
        {"clear_logs", Json::object()},
        {"close_logs", Json::object()},
        {"begin_generation", Json::object()},
        {"cancel_generation", Json::object()},
        {"list_reminders", Json::object()},
        {"action_items_problem", Json::object()},
        {"reminder_check_problem", Json::object()},
        {"complete_reminder", {{"id", 5}}},
        {"defer_reminder", {{"id", 5}}},
        {"dismiss_reminder", {{"id", 5}}},
        {"open_reminder", Json::object()},
        {"close_reminder", Json::object()},
        {"notify_reminder", {{"title", "t"}, {"body", "b"}, {"viewLabel", "v"}}},
        {"open_conversation", {{"source", "sim:design"}}},
        {"save_config", {{"config", morvik_lib::config::to_json(morvik_lib::config::Config{})}}},
        {"rebind_hotkey", {{"hotkey", {{"mods", {"ctrl"}}, {"code", "KeyB"}}}}},
        {"rebind_reminder_hotkey", {{"hotkey", {{"mods", {"super", "alt"}}, {"code", "KeyT"}}}}},
        {"suspend_hotkeys", {{"on", false}}},
        {"open_settings", Json::object()},
        {"open_accessibility_settings", Json::object()},
        {"open_notification_settings", Json::object()},
        {"list_channels", Json::object()},
        {"channel_status", {{"app", "sim"}}},
        {"read_conversation", {{"app", "sim"}, {"scope", "auto"}}},
        {"read_thread_full",
         {{"app", "sim"}, {"generation", 0}, {"onProgress", {{"__channel__", 1}}}}},
        {"insert_text", {{"app", "sim"}, {"text", "hi"}, {"scope", "channel"}, {"group", false}}},
        {"capture_whatsapp_name", Json::object()},
        // 127.0.0.2 is refused by the endpoint rule before any connection.
        {"ai_health", {{"endpoint", "http://127.0.0.2:1"}}},
        {"ai_action",
         {{"generation", 0},
          {"endpoint", "http://127.0.0.2:1"},
          {"model", "m"},
          {"action", "evaluate"},
          {"messages", Json::array()},
          {"scope", "auto"},
          {"input", ""},
          {"draft", ""},
          {"analysis", ""},
          {"language", "auto"},
          {"currentUser", nullptr},
          {"onChunk", {{"__channel__", 2}}}}},
    };
    std::set<std::string> held;
    for (const auto& c : morvik_lib::dispatch::all_commands())
        held.insert(c.name);
    std::set<std::string> called;
    for (const auto& [name, args] : calls)
        called.insert(name);
    // Equal in both directions: a command without a row fails, and so does a row whose command is
    // gone. Adding a command therefore means adding a row.
    EXPECT_EQ(held, called);

    // Exact answers for the commands whose result is fixed here. Id 5 is not found because no
    // action items were stored, and sim:design is refused as a source.
    const std::vector<std::pair<std::string, framework::CommandResult>> expected = {
        {"list_channels", morvik_lib::channel::list_channels()},
        {"load_config", morvik_lib::config::to_json([] {
             // Everything but onboarded is a default, because the stored file gave only the
             // version and that flag.
             morvik_lib::config::Config c;
             c.onboarded = true;
             return c;
         }())},
        {"config_problem", Json(nullptr)},
        {"get_detected_source", Json(nullptr)},
        {"is_windows", Json(false)},
        {"clear_logs", Json(nullptr)},
        {"list_reminders", Json::array()},
        {"action_items_problem", Json(nullptr)},
        {"reminder_check_problem", Json(nullptr)},
        {"complete_reminder",
         std::unexpected(framework::Error(framework::ErrorKind::not_found, "reminder not found"))},
        {"open_reminder", Json(nullptr)},
        {"notify_reminder", Json(nullptr)},
        {"open_conversation",
         std::unexpected(framework::Error(framework::ErrorKind::bad_argument, "bad_source"))},
    };
    for (const auto& [name, args] : calls) {
        auto answer = m_app.invoke(name, args);
        // The least asked of each command is to be known. Any other error passes here, as a
        // refused endpoint must.
        EXPECT_NE(answer,
                  framework::CommandResult(std::unexpected(framework::unknown_command_error(name))))
            << name;
        // Names that are not in this list get no closer check.
        for (const auto& [n, want] : expected) {
            if (n == name) {
                EXPECT_EQ(answer, want) << name;
            }
        }
    }
    // The notice is posted from a thread of its own; let it land while the app still exists.
    auto* notes = m_app.handle().notification();
    // Exactly one notice, the one from notify_reminder, so no other row may have posted any.
    EXPECT_TRUE(shell_support::eventually(*m_app.host, [&] { return notes->list().size() == 1; }));
}

TEST_F(Dispatcher, AxPermissionAsksTheDesktop) {
    // Both values are tried, so an answer that never asks the desktop would fail one of them.
    for (bool trusted : {false, true}) {
        auto desk = std::make_shared<platform::sim::Desktop>();
        ASSERT_TRUE(desk->load_scene(Json{{"format", "simdesk/1"}, {"trusted", trusted}}.dump()));
        platform::install(desk);
        EXPECT_EQ(m_app.invoke("ax_permission"), Json(trusted));
    }
    // The installed desktop is shared by the whole process, so a fresh one replaces the trusted
    // scene before other tests run.
    platform::install(std::make_shared<platform::sim::Desktop>());
}

TEST_F(Dispatcher, NamesMatchExactly) {
    // Close misses in case, a trailing space or newline, and extra characters: nothing is trimmed,
    // folded or matched by prefix.
    for (const char* name :
         {"Begin_generation", "begin_generation ", "begin_generationx", "Read_conversation",
          "save_config\n", "ai_action2", "open_conversation_"}) {
        auto r = m_app.invoke(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), framework::unknown_command_error(name)) << name;
    }
}

TEST_F(Dispatcher, IllTypedArgumentsAreRefusedBeforeTheBody) {
    // Each row gives the command, its arguments and the key the error must name. after has to be a
    // whole number of at least 0, so -1, the text 5, 1.5 and a missing value are all refused.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"get_logs_since", {{"after", -1}}, "\"after\""},
        {"get_logs_since", {{"after", "5"}}, "\"after\""},
        {"get_logs_since", {{"after", 1.5}}, "\"after\""},
        {"get_logs_since", Json::object(), "\"after\""},
        {"set_last_source", {{"source", 5}}, "\"source\""},
        {"notify_reminder", {{"title", "t"}, {"body", "b"}}, "\"viewLabel\""},
    };
    for (const auto& [name, args, key] : cases) {
        auto r = m_app.invoke(name, args);
        ASSERT_FALSE(r) << name << args.dump();
        EXPECT_NE(r.error().text.find(name), std::string::npos) << r.error();
        EXPECT_NE(r.error().text.find(key), std::string::npos) << r.error();
    }
    // The last row had a title and a body and lacked only viewLabel; a command that started before
    // checking its arguments would have asked for a notice.
    EXPECT_EQ(m_app.handle().notification()->list().size(), 0u);
}

// End to end: the real start-up behind the web host, spoken to as a page would.
TEST(ShellOverWebHost, LoadConfigThenTwoGenerations) {
    namespace beast = boost::beast;
    using boost::asio::ip::tcp;
    shell_support::TempConfigHome home;
    std::ostringstream printed;
    // Port 0 lets the system pick a free one, which is read back through port() below. The host
    // writes its output into the stream, which is declared first and so outlives it.
    auto host =
        std::make_shared<framework::WebHost>(framework::WebHostOptions{.port = 0, .out = &printed});
    auto manifest = morvik_lib::manifest::build();
    ASSERT_TRUE(manifest);
    auto app = morvik_lib::build_app(host, std::move(*manifest));
    ASSERT_TRUE(app) << app.error();
    // Starts at a value that is not success, so the 0 checked at the end can only come from run.
    // It is read after the join, when the thread no longer writes it.
    int code = -1;
    // run blocks until the app exits, so it needs a thread of its own while this one plays the
    // page.
    std::thread loop([&] { code = app->run(); });

    boost::asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), host->port()));
    const std::string authority = "127.0.0.1:" + std::to_string(host->port());
    // The pages' token opens a page's connection only as the window's cookie.
    const std::string origin = "http://" + authority;
    const std::string cookie = host->cookie_name() + "=" + host->token();
    // The decorator edits the upgrade request, so it has to be set before the handshake sends it.
    ws.set_option(
        beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
            req.set(beast::http::field::origin, origin);
            req.set(beast::http::field::cookie, cookie);
        }));
    beast::error_code ec;
    // The query names the window this connection speaks for.
    ws.handshake(authority, "/ipc?window=main", ec);
    ASSERT_FALSE(ec) << ec.message();
    // Sends one command and waits for its answer. Frames of another kind, such as events, may
    // arrive in between and are skipped; with one request open at a time, the id need not be
    // matched here.
    auto invoke = [&](int id, const std::string& cmd) {
        ws.write(boost::asio::buffer(
            Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", Json::object()}}.dump()));
        for (;;) {
            // A new buffer for each frame, because read appends to what the buffer already holds
            // and two frames together would not parse.
            beast::flat_buffer buffer;
            ws.read(buffer);
            auto frame = Json::parse(beast::buffers_to_string(buffer.data()));
            if (frame.value("kind", "") == "answer") return frame;
        }
    };
    // No settings file was written, so the answer carries the defaults. The whole frame is
    // compared, including the id sent back.
    EXPECT_EQ(invoke(1, "load_config"),
              (Json{{"kind", "answer"},
                    {"id", 1},
                    {"ok", true},
                    {"value", morvik_lib::config::to_json(morvik_lib::config::Config{})}}));
    // The counter lives in the app and not in the request: without a cancel in between, the two
    // calls answer 1 and 2.
    EXPECT_EQ(invoke(2, "begin_generation")["value"], 1);
    EXPECT_EQ(invoke(3, "begin_generation")["value"], 2);
    // With an error code passed in, a failing close does not throw past the join below.
    ws.close(beast::websocket::close_code::normal, ec);

    // Has to come before the join: run returns only once the app is told to exit, and it hands
    // back the code given here.
    app->handle().exit(0);
    loop.join();
    EXPECT_EQ(code, 0);
}

} // namespace
