// The IPC protocol through the headless host: answers, channels, events, permissions, bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "headless/headless_host.hpp"

using namespace framework;

namespace {

// "main" may do everything, "settings" only core work, "logs" nothing.
Manifest test_manifest() {
    Manifest m;
    m.product_name = "Test";
    m.version = "1.0.0";
    m.identifier = "dev.test.app";
    // The windows differ in their label alone, which is also the key that permissions are looked
    // up by.
    for (const char* label : {"main", "settings", "reminder", "logs"}) {
        WindowConfig w;
        w.label = label;
        m.windows.push_back(w);
    }
    // The grants are per window label. Since "logs" has no entry at all, it serves as the window
    // whose framework calls are refused.
    m.permissions["main"] = {perm::k_core_default, perm::k_window_hide,
                             perm::k_notification_default, perm::k_opener_default};
    m.permissions["settings"] = {perm::k_core_default};
    m.permissions["reminder"] = {perm::k_core_default};
    return m;
}

// Runs a whole app on a headless host for each test. The host plays the pages: it sends their
// frames and records what comes back, while table answers the program's own commands. A test
// therefore checks both the result of a call and the frames that carried it.
class IpcTest : public ::testing::Test {
protected:
    // The host is shared with the app, so the tests keep their own handle on it. The command
    // lambda captures this, which holds because the fixture outlives its app. The run has to
    // return 0 before a test may call a command.
    void SetUp() override {
        auto built = Builder()
                         .plugin(OpenerSpec{})
                         .plugin(NotificationSpec{})
                         .command_table([this](const Invoke& call, Responder respond) {
                             table(call, respond);
                         })
                         .build(test_manifest(), host);
        ASSERT_TRUE(built) << built.error();
        app.emplace(std::move(*built));
        ASSERT_EQ(app->run(), 0);
    }

    // Answers the program's commands in three ways: echo at once, held when the test chooses, and
    // stream from a worker thread. Any other name is refused with the framework's own wording for
    // an unknown command.
    void table(const Invoke& call, const Responder& respond) {
        if (call.command() == "echo") return respond(call.args());
        // Keeps the responder and the channel beyond the call, so that a test decides what happens
        // between the command's arrival and its answer. Without a usable onChunk argument the
        // channel kept is a default one.
        if (call.command() == "held") {
            held = respond;
            held_channel = call.channel("onChunk").value_or(Channel{});
            return;
        }
        if (call.command() == "stream") {
            auto channel = call.channel("onChunk");
            // A missing or ill-formed channel is answered with the reader's own error, which the
            // bad-frame test expects word for word.
            if (!channel) return respond(std::unexpected(channel.error()));
            // Sends and answers from a worker thread, as an async body does.
            app->handle().runtime().spawn([channel = *channel, respond] {
                for (int i = 0; i < 3; ++i)
                    channel.send("piece " + std::to_string(i));
                // Answers only after the last piece. The channel and the responder were captured
                // by copy, because the references given to table may be gone by the time the
                // worker runs.
                respond(Json("done"));
            });
            return;
        }
        respond(std::unexpected(unknown_command_error(call.command())));
    }

    std::size_t answers(const std::string& label) {
        std::size_t n = 0;
        for (const auto& f : host->frames(label))
            n += f["kind"] == "answer";
        return n;
    }

    std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
    std::optional<App> app;
    Responder held;
    Channel held_channel;
};

// The frames are checked in the order the page received them: three channel messages with index 0
// to 2, then the answer, which makes four. An answer that overtook a piece would shift the kinds.
TEST_F(IpcTest, ChannelMessagesSentBeforeTheAnswerArriveBeforeItInOrder) {
    auto result = host->invoke("main", "stream", {{"onChunk", {{"__channel__", 4}}}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "done");
    const auto frames = host->frames("main");
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i]["kind"], "channel");
        EXPECT_EQ(frames[i]["channel"], 4);
        EXPECT_EQ(frames[i]["index"], i);
        EXPECT_EQ(frames[i]["message"], "piece " + std::to_string(i));
    }
    EXPECT_EQ(frames[3]["kind"], "answer");
    // The host's view by channel holds the same three messages without their frames.
    EXPECT_EQ(host->channel_messages("main", 4),
              (std::vector<Json>{"piece 0", "piece 1", "piece 2"}));
}

// Channel 0 is claimed by a held command, so that a second command naming the same id meets it
// while it is still in use. The later steps go through the ways an id becomes free: an answer, a
// refused call and a reload.
TEST_F(IpcTest, AChannelIdIsTakenUntilItsCommandAnswers) {
    const Json args = {{"onChunk", {{"__channel__", 0}}}};
    host->send("main", Json{{"kind", "invoke"}, {"id", 1}, {"cmd", "held"}, {"args", args}});
    // Lets the held command reach table and claim channel 0 before the next call tries it; send,
    // unlike invoke, gives no result to wait for.
    host->pump();
    auto busy = host->invoke("main", "stream", args);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "stream: channel 0 is already in use on this page");

    // Answered: the id is free again, and the old command's late sends go nowhere.
    held(Json("done"));
    // This send comes after the answer, so it must not show up among the messages of whichever
    // command takes channel 0 next.
    held_channel.send("too late");
    ASSERT_TRUE(host->invoke("main", "stream", args));
    ASSERT_TRUE(host->invoke("main", "stream", args));
    // Two runs of three pieces make 6. A seventh message would mean that the late send got through
    // or that the refused call had sent something.
    EXPECT_EQ(host->channel_messages("main", 0).size(), 6u); // two runs of three pieces

    // A call refused half-way frees the ids it had already taken.
    auto twice = host->invoke("main", "stream",
                              {{"a", {{"__channel__", 7}}}, {"onChunk", {{"__channel__", 7}}}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "stream: channel 7 is already in use on this page");
    // Channel 7 was claimed for one argument and then refused for the other. Had the refused call
    // kept its claim, this call would fail as busy.
    EXPECT_TRUE(host->invoke("main", "stream", {{"onChunk", {{"__channel__", 7}}}}));

    // A reloaded page starts its ids afresh.
    host->send("main", Json{{"kind", "invoke"}, {"id", 2}, {"cmd", "held"}, {"args", args}});
    host->pump();
    // Command 2 is still unanswered and holds channel 0. Connecting the page anew must release it,
    // or the next call would be refused.
    host->context().page_connected("main");
    EXPECT_TRUE(host->invoke("main", "stream", args));
}

TEST_F(IpcTest, FrameworkCommandWithoutPermissionIsRefusedAndDoesNothing) {
    auto logs = app->handle().window("logs");
    ASSERT_TRUE(logs);
    // Shown first, so that being visible after the refusal proves that the hide did not run.
    ASSERT_TRUE(logs->show());
    auto refused = host->invoke("logs", "fw:window.hide");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "fw:window.hide: permission \"window.hide\" is not granted to window \"logs\"");
    EXPECT_EQ(logs->is_visible(), true);

    // The same command from a window that holds the grant does hide it, so the refusal above comes
    // from the permission and not from the command.
    auto main = app->handle().window("main");
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(host->invoke("main", "fw:window.hide"));
    EXPECT_EQ(main->is_visible(), false);
}

// A page's hide for a lost focus leaves a window that has the focus again; any other hides.
TEST_F(IpcTest, HideUnlessFocusedLeavesTheWindowThatHasTheFocus) {
    auto main = app->handle().window("main");
    auto settings = app->handle().window("settings");
    // Each case gives the state before the hide, its arguments, and whether the window is then
    // visible and still marked as hidden on the condition of having no focus.
    struct Case {
        const char* what;
        bool focused;
        Json args;
        bool visible_then;
        bool conditional_then;
    };
    const Case cases[] = {
        {"focused, unless focused", true, {{"unlessFocused", true}}, true, false},
        {"focus elsewhere, unless focused", false, {{"unlessFocused", true}}, false, true},
        {"focused, a plain hide", true, Json::object(), false, false},
        {"focused, unlessFocused false", true, {{"unlessFocused", false}}, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(main->show());
        ASSERT_TRUE(settings->show());
        // Focus is set after both windows are shown, so each case starts from a known owner of the
        // focus whatever the case before it left behind.
        ASSERT_TRUE((c.focused ? main : settings)->set_focus());
        auto hid = host->invoke("main", "fw:window.hide", c.args);
        ASSERT_TRUE(hid) << c.what << ": " << hid.error();
        auto now = main->snapshot();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->visible, c.visible_then) << c.what;
        // A hidden window cannot keep the focus. In the third case main starts focused but ends
        // hidden, so true and false give false; only the first case leaves it focused.
        EXPECT_EQ(now->focused, c.focused && c.visible_then) << c.what;
        // The mark stays only when a conditional hide took effect, as in the second case. A hide
        // that was skipped, or a plain one, leaves it false.
        EXPECT_EQ(now->hide_unless_focused, c.conditional_then) << c.what;
        EXPECT_EQ(settings->is_visible(), true) << c.what;
    }
    // A show ends the condition of the hide before it.
    ASSERT_TRUE(main->show());
    EXPECT_EQ(main->snapshot()->hide_unless_focused, false);

    // A string is not taken as a boolean. The call is refused before anything is hidden, so the
    // window just shown is still visible below.
    auto refused = host->invoke("main", "fw:window.hide", {{"unlessFocused", "yes"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "fw:window.hide: argument \"unlessFocused\" must be a boolean");
    EXPECT_EQ(main->is_visible(), true);
}

TEST_F(IpcTest, UnknownCommandsAreRefusedByName) {
    auto program = host->invoke("main", "no_such_command");
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error(), "unknown command: no_such_command");
    // Names that begin with fw: are looked up among the framework's commands and have their own
    // error text; they do not fall through to the program's table.
    auto fw = host->invoke("main", "fw:window.fly");
    ASSERT_FALSE(fw);
    EXPECT_EQ(fw.error(), "unknown framework command: fw:window.fly");
}

TEST_F(IpcTest, EventsReachEveryListeningWindowAndNoOther) {
    ASSERT_TRUE(host->listen("main", "popup-shown"));
    ASSERT_TRUE(host->listen("settings", "popup-shown"));
    ASSERT_TRUE(host->listen("reminder", "other-event"));
    ASSERT_TRUE(host->listen("main", "popup-shown")); // a second listener of one page
    // Main listens twice but counts once, since the count is of pages: main and settings make 2.
    EXPECT_EQ(app->handle().listener_count("popup-shown"), 2u);
    // The count of pages it reached, which its sender may ignore.
    EXPECT_EQ(app->handle().emit("popup-shown", {{"trigger", "hotkey"}}), 2u);
    EXPECT_EQ(app->handle().emit("nobody-listens", nullptr), 0u);
    for (const char* label : {"main", "settings"}) {
        auto events = host->events(label);
        // Exactly one event each, although main has two listeners: the native side sends one frame
        // per page.
        ASSERT_EQ(events.size(), 1u) << label;
        EXPECT_EQ(events[0]["event"], "popup-shown");
        EXPECT_EQ(events[0]["payload"], (Json{{"trigger", "hotkey"}}));
    }
    EXPECT_TRUE(host->events("reminder").empty());
    EXPECT_TRUE(host->events("logs").empty());

    // A page's broadcast goes the same way, to the sender too when it listens.
    ASSERT_TRUE(
        host->invoke("settings", "fw:event.emit", {{"event", "popup-shown"}, {"payload", 7}}));
    // Main is given the broadcast as a listener, with the payload exactly as the sender gave it,
    // here a bare number.
    EXPECT_EQ(host->events("main").back()["payload"], 7);
    // Settings now has two: the first emit and its own broadcast.
    EXPECT_EQ(host->events("settings").size(), 2u);
    EXPECT_TRUE(host->events("reminder").empty());
}

// Three pages listen to the same event and each stops in a different way: by unlistening with the
// id it was given, by reloading and by closing. The count must then be zero and an emit must reach
// nobody.
TEST_F(IpcTest, UnlistenReloadAndAClosedPageStopEvents) {
    auto id = host->listen("main", "tick");
    ASSERT_TRUE(id);
    ASSERT_TRUE(host->listen("settings", "tick"));
    ASSERT_TRUE(host->listen("reminder", "tick"));
    ASSERT_TRUE(host->invoke("main", "fw:event.unlisten", {{"event", "tick"}, {"id", *id}}));
    host->context().page_connected("settings");
    host->context().page_closed("reminder");
    EXPECT_EQ(app->handle().listener_count("tick"), 0u);
    EXPECT_EQ(app->handle().emit("tick", nullptr), 0u);
    EXPECT_TRUE(host->events("main").empty());
    EXPECT_TRUE(host->events("settings").empty());
    EXPECT_TRUE(host->events("reminder").empty());
    // Closing a page ends its listeners but does not bar its label: a new listen counts again, and
    // the emit reaches 1 page.
    ASSERT_TRUE(host->listen("reminder", "tick")); // a new page listens again
    EXPECT_EQ(app->handle().emit("tick", nullptr), 1u);
}

TEST_F(IpcTest, AReloadedPageGetsNothingMeantForTheOldOne) {
    host->send("main", {{"kind", "invoke"},
                        {"id", 1},
                        {"cmd", "held"},
                        {"args", {{"onChunk", {{"__channel__", 0}}}}}});
    // Makes sure the command has arrived and its channel was kept; a default channel here would
    // make the sends below prove nothing.
    ASSERT_TRUE(held_channel.valid());
    held_channel.send("before");
    host->context().page_connected("main");
    held_channel.send("after");
    held(Json("late"));
    const auto frames = host->frames("main");
    // Of three sends only the one before the reload is there. Neither the later message nor the
    // late answer may reach the new page, whose ids start afresh and could match the old ones.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["message"], "before");
}

TEST_F(IpcTest, BadFramesAreAnsweredWhenTheyCarryAnIdElseDropped) {
    // The text alone is k_max_frame_bytes long, so the JSON around it pushes the frame over the
    // limit. The id stands before the long text, and the refusal is still expected to be answered.
    const std::string huge = "{\"kind\":\"invoke\",\"id\":11,\"cmd\":\"echo\",\"args\":{\"t\":\"" +
                             std::string(k_max_frame_bytes, 'x') + "\"}}";
    // The 600 arrays lie inside two objects, which makes 602 levels, past the limit of 512. The
    // brackets balance, so depth is the only fault.
    std::string deep = "{\"id\":12,\"kind\":\"invoke\",\"cmd\":\"echo\",\"args\":{\"a\":";
    deep += std::string(600, '[') + std::string(600, ']') + "}}";
    struct Case {
        // The error is a part to look for in the answer, not the whole text.
        std::string frame;
        std::optional<std::string> error; // none: nothing comes back
    };
    // The first four frames have no usable number as id, so there is no call to answer and nothing
    // comes back. Each of the others has one and gets exactly one failed answer, even where the
    // JSON breaks off after the id.
    const std::vector<Case> cases{
        {"not json", std::nullopt},
        {"[1,2]", std::nullopt},
        {"{\"kind\":\"invoke\",\"id\":\"x\",\"cmd\":\"echo\"}", std::nullopt},
        {"{\"kind\":\"invoke\",\"cmd\":\"echo\"}", std::nullopt},
        {"{\"kind\":\"invoke\",\"id\":5,\"cmd\":\"echo\",\"args\":{", "invalid JSON"},
        {"{\"kind\":\"bogus\",\"id\":6}", "unknown frame kind \"bogus\""},
        {"{\"id\":7,\"cmd\":\"echo\"}", "frame needs a \"kind\" string"},
        {"{\"kind\":\"invoke\",\"id\":8,\"cmd\":\"echo\",\"args\":[1]}",
         "echo: args must be an object"},
        {"{\"kind\":\"invoke\",\"id\":9,\"cmd\":\"echo\",\"args\":{\"a\":1,\"a\":2}}",
         "duplicate key \"a\""},
        {"{\"kind\":\"invoke\",\"id\":10,\"args\":{}}", "invoke frame needs a \"cmd\" string"},
        {huge, "frame too large"},
        {deep, "nesting deeper than 512 levels"},
        {"{\"kind\":\"invoke\",\"id\":13,\"cmd\":\"stream\",\"args\":{\"onChunk\":{\"__channel__\":"
         "-1}}}",
         "stream: argument \"onChunk\" is not a valid channel reference"},
        {"{\"kind\":\"invoke\",\"id\":14,\"cmd\":\"stream\",\"args\":{}}",
         "stream: missing argument \"onChunk\""},
    };
    for (const auto& c : cases) {
        // Frames pile up across the cases, so each case is judged by how many it adds: none or
        // one.
        const auto before = host->frames("main").size();
        host->send_text("main", c.frame);
        host->pump();
        const auto after = host->frames("main");
        if (!c.error) {
            EXPECT_EQ(after.size(), before) << c.frame.substr(0, 80);
            continue;
        }
        ASSERT_EQ(after.size(), before + 1) << c.frame.substr(0, 80);
        EXPECT_EQ(after.back()["ok"], false);
        EXPECT_NE(after.back()["error"].get<std::string>().find(*c.error), std::string::npos)
            << after.back()["error"];
    }
    // Nothing above harmed the other windows or the sender.
    EXPECT_EQ(host->invoke("settings", "echo", {{"a", 1}}), (Json{{"a", 1}}));
    // The page that sent all the bad frames can still make an ordinary call.
    EXPECT_EQ(host->invoke("main", "echo", {{"b", 2}}), (Json{{"b", 2}}));
}

TEST_F(IpcTest, FrameworkPluginCommandsWork) {
    EXPECT_EQ(host->invoke("main", "fw:notification.permission_state"), "granted");
    auto id = host->invoke("main", "fw:notification.notify", {{"title", "Hi"}, {"body", "there"}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(app->handle().notification()->list()[0]["title"], "Hi");
    ASSERT_TRUE(host->invoke("main", "fw:opener.open_url", {{"url", "https://example.org/"}}));
    // The headless opener keeps a list of what it was asked to open, so the test can read it back.
    EXPECT_EQ(app->handle().opener()->opened(), (Json{"https://example.org/"}));
    auto bad = host->invoke("main", "fw:opener.open_url", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(bad);
    // The refused file address was not added: the list still holds just the web address from
    // before.
    EXPECT_EQ(app->handle().opener()->opened().size(), 1u);
    auto missing = host->invoke("main", "fw:opener.open_url", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "fw:opener.open_url: missing argument \"url\"");
}

// The command body takes its responder and returns without using it. When the last copy goes away
// the call is answered with an error that names the command; otherwise the page would wait
// forever.
TEST(IpcDropTest, ABodyThatLosesItsResponderStillAnswers) {
    auto host = std::make_shared<HeadlessHost>();
    auto built =
        Builder().command_table([](const Invoke&, Responder) {}).build(test_manifest(), host);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->run(), 0);
    auto result = host->invoke("main", "forgetful");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "forgetful: the command ended without an answer");
}

// Calls the argument readers directly, without a host, against one set of arguments that has a
// value of each JSON type. The command's name appears in the expected texts because each error
// must name both the command and the key.
TEST(InvokeArgsTest, ReadersRefuseMissingAndIllTypedArgumentsNamingCommandAndKey) {
    const Invoke call("get_logs_since",
                      {{"after", 5},
                       {"neg", -1},
                       {"f", 1.5},
                       {"s", "x"},
                       {"b", true},
                       {"o", Json::object()},
                       {"a", Json::array()},
                       {"n", nullptr}},
                      "main", {});
    using Reader = std::function<std::expected<Json, std::string>(const std::string&)>;
    // Brings the readers' different result types to one, a JSON value or an error, so that a
    // single table can hold the cases for them all.
    auto wrap = [](auto result) -> std::expected<Json, std::string> {
        if (!result) return std::unexpected(result.error());
        // An optional string needs a second unwrapping, and an empty one becomes null. The choice
        // is made at compile time because the inner unwrapping would not compile for a bool or a
        // number.
        if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, std::optional<std::string>>)
            return *result ? Json(**result) : Json(nullptr);
        else
            return Json(*result);
    };
    // The cases below point to these reader objects, so they are named variables that live as long
    // as the table.
    const Reader u64 = [&](const std::string& k) { return wrap(call.u64_arg(k)); };
    const Reader str = [&](const std::string& k) { return wrap(call.string_arg(k)); };
    const Reader opt = [&](const std::string& k) { return wrap(call.optional_string_arg(k)); };
    const Reader boolean = [&](const std::string& k) { return wrap(call.bool_arg(k)); };
    const Reader obj = [&](const std::string& k) { return wrap(call.object_arg(k)); };
    const Reader arr = [&](const std::string& k) { return wrap(call.array_arg(k)); };
    const Reader any = [&](const std::string& k) { return wrap(call.any_arg(k)); };
    struct Case {
        const Reader* reader;
        std::string key;
        std::expected<Json, std::string> expected;
    };
    // Builds the expected type error; for neg it gives: get_logs_since: argument "neg" must be an
    // unsigned integer.
    const auto must = [](const char* key, const char* what) {
        return std::unexpected(std::string("get_logs_since: argument \"") + key + "\" must be " +
                               what);
    };
    // Null and missing are not the same: the optional string reader gives null for both, the any
    // reader accepts null but refuses a missing key, and the string reader refuses null as a wrong
    // type.
    const std::vector<Case> cases{
        {&u64, "after", Json(5)},
        {&u64, "missing",
         std::unexpected(std::string("get_logs_since: missing argument \"missing\""))},
        {&u64, "neg", must("neg", "an unsigned integer")},
        {&u64, "f", must("f", "an unsigned integer")},
        {&u64, "s", must("s", "an unsigned integer")},
        {&str, "s", Json("x")},
        {&str, "after", must("after", "a string")},
        {&str, "n", must("n", "a string")},
        {&opt, "n", Json(nullptr)},
        {&opt, "missing", Json(nullptr)},
        {&opt, "s", Json("x")},
        {&opt, "b", must("b", "a string or null")},
        {&boolean, "b", Json(true)},
        {&boolean, "after", must("after", "a boolean")},
        {&obj, "o", Json::object()},
        {&obj, "a", must("a", "an object")},
        {&arr, "a", Json::array()},
        {&arr, "o", must("o", "an array")},
        {&any, "n", Json(nullptr)},
        {&any, "missing",
         std::unexpected(std::string("get_logs_since: missing argument \"missing\""))},
    };
    for (const auto& c : cases)
        EXPECT_EQ((*c.reader)(c.key), c.expected) << c.key;
    // Checked apart from the table, since a channel is not a JSON value that wrap could return.
    EXPECT_EQ(call.channel("s").error(), "get_logs_since: argument \"s\" must be a channel");
}

} // namespace

// The page keeps the kinds' names for its type checks (`ui/src/bridge/bridge.ts`): they must be
// the wire's, in the same order, or a kind the native side sends would be one the page lacks.
TEST(ErrorKinds, ThePagesListIsTheWires) {
    // Reads the page's source from the source tree. If the file cannot be opened the text is
    // empty, and the search below fails the test.
    std::ifstream in(std::string(MORVIK_SOURCE_DIR) + "/ui/src/bridge/bridge.ts");
    const std::string page{std::istreambuf_iterator<char>(in), {}};
    std::smatch list;
    // Captures what stands between the brackets of the list. The match refers into page, so page
    // must stay alive and unchanged while it is used.
    ASSERT_TRUE(std::regex_search(page, list, std::regex(R"(k_error_kinds = \[([^\]]*)\])")));
    std::vector<std::string> names;
    // Both body and the pattern below are named objects because the iterators keep referring to
    // them throughout the loop.
    const std::string body = list[1];
    const std::regex name(R"('([a-z_]+)')");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    // Comparing whole vectors checks the number of names and their order as well as the spelling.
    EXPECT_EQ(names, std::vector<std::string>(std::begin(k_kind_names), std::end(k_kind_names)));
}
