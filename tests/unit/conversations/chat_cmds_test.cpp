// The chat-app commands through the real command table on the headless host, against scenes.
#include "conversations/chat_cmds.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "conversations/channel.hpp"
#include "conversations/chat_apps.hpp"
#include "reminders/reminder_loop.hpp"
#include "scene_support.hpp"
#include "shell_support.hpp"

namespace {

using framework::CommandResult;
using framework::Json;
using scene_support::at_id;

// Starts the whole application on a headless host for each test, with a configuration directory of
// its own. Tests load a scene, invoke commands by name with JSON arguments, and then check the
// answer, the scene's state or the messages sent to the main window.
class ChatCommands : public scene_support::SceneTest {
protected:
    // The configuration is written before the start so that the app finds it when it comes up.
    // Waiting for the tick keeps that background work from falling in the middle of a test's own
    // calls.
    void SetUp() override {
        shell_support::write_file(m_home.file("config.json"), R"({"version":2,"onboarded":true})");
        ASSERT_EQ(m_app.start(), 0);
        // The reminder loop's first tick (reminders are off) runs its own clean-up.
        ASSERT_TRUE(shell_support::eventually(
            *m_app.host, [&] { return morvik_lib::reminder_loop::ticks_run(m_app.handle()) > 0; }));
    }
    CommandResult invoke(const std::string& cmd, Json args) {
        return m_app.invoke(cmd, std::move(args));
    }
    // A command that wrongly succeeds yields a fixed text, so the comparison fails with a readable
    // message and `error()` is asked only of a failed result.
    static std::string error_of(const CommandResult& r) { return r ? "(no error)" : r.error(); }
    // The number is the one a test passes as "__channel__" in its arguments. Tests use different
    // numbers to tell their reports apart.
    std::vector<Json> progress(std::uint64_t channel) const {
        return m_app.host->channel_messages("main", channel);
    }

    // Declared before the app, so it is built first and destroyed last: the directory exists for
    // as long as the app does.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(ChatCommands, RefusalsComeInOrderAndTouchNothing) {
    load_fixture("slack_insert.json");
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    // Some cases carry two mistakes to fix the order of the checks. With app "nope" and scope
    // "bogus" the answer names the channel, so the app is looked up before the scope is parsed.
    // Zalo with "channel" shows the other step: the name parses but the app does not offer it, and
    // the error text is the same as for an unknown name.
    const std::vector<Case> cases = {
        {"channel_status", {{"app", "Slack"}}, "Unknown channel: Slack"},
        {"read_conversation", {{"app", "Slack"}, {"scope", "Thread"}}, "Unknown channel: Slack"},
        {"read_conversation", {{"app", " slack"}}, "Unknown channel:  slack"},
        {"read_conversation", {{"app", "slack"}, {"scope", "Thread"}}, "Unsupported scope: Thread"},
        {"read_conversation", {{"app", "slack"}, {"scope", ""}}, "Unsupported scope: "},
        {"read_conversation",
         {{"app", "zalo"}, {"scope", "channel"}},
         "Unsupported scope: channel"},
        {"read_conversation", {{"app", "slack"}, {"scope", "entire"}}, "Unsupported scope: entire"},
        {"insert_text",
         {{"app", "nope"}, {"text", "hi"}, {"scope", "bogus"}},
         "Unknown channel: nope"},
        {"insert_text",
         {{"app", "slack"}, {"text", "hi"}, {"scope", "bogus"}},
         "Unsupported scope: bogus"},
        {"read_conversation", {{"scope", "auto"}}, "read_conversation: missing argument \"app\""},
        {"read_conversation",
         {{"app", nullptr}},
         "read_conversation: argument \"app\" must be a string"},
        {"insert_text",
         {{"app", "slack"}, {"text", "hi"}, {"group", "yes"}},
         "insert_text: argument \"group\" must be a boolean"},
        {"read_thread_full",
         {{"generation", -1}, {"onProgress", {{"__channel__", 1}}}},
         "read_thread_full: argument \"generation\" must be an unsigned integer"},
        {"read_thread_full",
         {{"generation", 1.5}, {"onProgress", {{"__channel__", 2}}}},
         "read_thread_full: argument \"generation\" must be an unsigned integer"},
        {"read_thread_full",
         {{"generation", 1}},
         "read_thread_full: missing argument \"onProgress\""},
    };
    // The arguments are passed as a copy, which leaves the case intact for the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(invoke(c.cmd, c.args)), c.error) << c.cmd << " " << c.args;
    // Checked once after all the cases: no refused command may have searched for a process, set a
    // value, slept or written the clipboard.
    EXPECT_TRUE(since_mark({"pgrep", "set", "sleep", "clipboardWrite"}).empty());
}

TEST_F(ChatCommands, ChannelReadIsNarrowedToTodayAndThreadReadIsWhole) {
    // Moves one message of the channel to the day before, which gives the narrowing to today
    // something to drop. The three messages expected below start with "second from Linh".
    load_fixture("slack_read.json", [](Json& s) {
        at_id(s, "channel-list")["children"][2]["with"]["time"] = "Yesterday at 5:00 PM";
    });
    auto channel = invoke("read_conversation", {{"app", "slack"}, {"scope", "channel"}});
    ASSERT_TRUE(channel) << channel.error();
    ASSERT_EQ((*channel)["messages"].size(), 3u);
    EXPECT_EQ((*channel)["messages"][0]["text"], "second from Linh");
    // The count covers the messages left after narrowing, 3, and the total stays null because a
    // channel read reports none.
    EXPECT_EQ((*channel)["coverage"].dump(), R"({"found":true,"read":3,"total":null})");
    // Record order of the keys.
    std::vector<std::string> keys;
    for (const auto& [k, _] : channel->items())
        keys.push_back(k);
    // The order is compared as well as the names. The full thread read answers with the same keys
    // sorted, so the two commands must not share this expectation.
    EXPECT_EQ(keys, (std::vector<std::string>{"trusted", "pid", "conversation", "kind", "scope",
                                              "messages", "note", "coverage", "currentUser"}));

    // A null scope is accepted for an optional argument, and the answer names the scope that was
    // really read, "thread".
    auto thread = invoke("read_conversation", {{"app", "sim"}, {"scope", nullptr}});
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_EQ((*thread)["scope"], "thread");
    EXPECT_EQ((*thread)["messages"].size(), 7u);
    // The total may exceed what was returned: here 7 messages come back from a thread of 13.
    EXPECT_EQ((*thread)["coverage"]["total"], 13);
}

TEST_F(ChatCommands, StatusAndInsertion) {
    load_fixture("slack_insert.json");
    const std::string default_status =
        R"({"trusted":true,"running":true,"pid":null,"surface":"unknown","note":"","settingsUrl":""})";
    EXPECT_EQ(invoke("channel_status", {{"app", "slack"}})->dump(), default_status);
    EXPECT_EQ(invoke("channel_status", {{"app", "sim"}})->dump(), default_status);

    // A group flag of null and one of true must give the same answer for the Simulator.
    for (const Json& group : {Json(nullptr), Json(true)}) {
        auto r = invoke("insert_text",
                        {{"app", "sim"}, {"text", "On it"}, {"scope", "thread"}, {"group", group}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), R"({"inserted":true,"copied":false,"note":""})");
    }
    // Two insertions of the same text have run by now, and the field holds it once, so an
    // insertion replaces the content instead of adding to it.
    EXPECT_EQ(state()["fields"]["thread-box"], "On it");
    // Insertion does not check the channel's scopes.
    auto entire = invoke("insert_text", {{"app", "slack"}, {"text", "All"}, {"scope", "entire"}});
    // Slack refuses "entire" for a read, yet the insertion succeeds and the text lands in the
    // channel's box, not in the thread's.
    ASSERT_TRUE(entire) << entire.error();
    EXPECT_EQ(state()["fields"]["channel-box"], "All");

    // The same scene with no processes, so each app is looked for and not found.
    load_fixture("slack_insert.json", [](Json& s) { s["processes"] = Json::array(); });
    EXPECT_EQ(error_of(invoke("insert_text", {{"app", "slack"}, {"text", "x"}})),
              "Slack is not running (pgrep -x Slack found nothing). Open Slack Desktop and focus a "
              "thread.");
    // This command answers with a short code, where the insertion above gives a full sentence
    // meant for the user.
    EXPECT_EQ(error_of(invoke("capture_whatsapp_name", Json::object())), "not_running");
}

TEST_F(ChatCommands, ZaloReadsStatusAndInsertsThroughItsChannel) {
    load_fixture("zalo_read.json");
    // A null here means that the argument is left out, not sent as null. Left out or "auto", the
    // read must resolve to "entire", the default scope of Zalo.
    for (const Json& scope : {Json(nullptr), Json("auto")}) {
        Json args = {{"app", "zalo"}};
        if (!scope.is_null()) args["scope"] = scope;
        auto read = invoke("read_conversation", args);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ((*read)["scope"], "entire");
        EXPECT_EQ((*read)["kind"], "group");
        EXPECT_EQ((*read)["currentUser"], "Minh");
        ASSERT_EQ((*read)["messages"].size(), 5u);
        // The author equals the current user checked above, and the message is marked as the
        // user's own. The accented text also has to come through unchanged.
        EXPECT_EQ(
            (*read)["messages"][2].dump(),
            R"({"author":"Minh","time":"09:02","text":"Mình gửi bản mới trước buổi họp","is_self":true,"reactions":[]})");
    }
    EXPECT_EQ(
        invoke("channel_status", {{"app", "zalo"}})->dump(),
        R"({"trusted":true,"running":true,"pid":200,"surface":{"conversation":{"kind":"group"}},)"
        R"("note":"Zalo detected.","settingsUrl":)"
        R"("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"})");
    // The insertion does not look at the channel's scopes.
    auto inserted = invoke(
        "insert_text", {{"app", "zalo"}, {"text", " Ok "}, {"scope", "channel"}, {"group", true}});
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(inserted->dump(), R"({"inserted":true,"copied":false,"note":""})");
    // The blanks around " Ok " are gone, so the text is trimmed on its way into the field.
    EXPECT_EQ(state()["fields"]["box"], "Ok");

    load_fixture("zalo_read.json", [](Json& s) { s["processes"] = Json::array(); });
    EXPECT_EQ(error_of(invoke("insert_text", {{"app", "zalo"}, {"text", "x"}})),
              "Open Zalo and focus a conversation first.");
    // With the app stopped, a read still succeeds and carries the explanation in its note, while
    // the insertion above fails with the same sentence. A caller has to look at the note, not just
    // at success.
    auto stopped = invoke("read_conversation", {{"app", "zalo"}});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["note"], "Open Zalo and focus a conversation first.");
}

TEST_F(ChatCommands, WhatsAppReadsStatusAndInsertsThroughItsChannel) {
    // One message is marked as selected, so the "selected" scope should return that message alone,
    // with a coverage of 1 read and no total.
    load_fixture("whatsapp_chat.json", [](Json& s) { at_id(s, "r2")["with"]["selected"] = true; });
    auto read = invoke("read_conversation", {{"app", "whatsapp"}, {"scope", "selected"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(
        read->dump(),
        R"({"trusted":true,"pid":300,"conversation":"Lan Pham","kind":"dm","scope":"selected","messages":[)"
        R"({"author":"You","time":"6:05 PM","text":"Yes, at the usual place?","is_self":true,"reactions":[]}],)"
        R"("note":"","coverage":{"found":true,"read":1,"total":null},"currentUser":null})");
    // WhatsApp declares auto, selected and entire, so "thread" is refused here, although the
    // insertion further down accepts it.
    EXPECT_EQ(error_of(invoke("read_conversation", {{"app", "whatsapp"}, {"scope", "thread"}})),
              "Unsupported scope: thread");
    EXPECT_EQ(
        invoke("channel_status", {{"app", "whatsapp"}})->dump(),
        R"({"trusted":true,"running":true,"pid":300,"surface":{"conversation":{"kind":"dm"}},)"
        R"("note":"WhatsApp detected.","settingsUrl":)"
        R"("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"})");
    // Neither the scope nor the group flag is looked at.
    auto inserted =
        invoke("insert_text",
               {{"app", "whatsapp"}, {"text", " Ok "}, {"scope", "thread"}, {"group", true}});
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(inserted->dump(), R"({"inserted":true,"copied":false,"note":""})");
    EXPECT_EQ(state()["fields"]["wa-box"], "Ok");

    // The back-end's message reaches the interface word for word.
    load_fixture("whatsapp_chat.json", [](Json& s) { s["apps"][0]["createFails"] = true; });
    // Creating the app's accessibility element is made to fail in the scene. Both the read and the
    // insertion must report it, and in contrast to a stopped Zalo the read is an error, not a
    // note.
    EXPECT_EQ(error_of(invoke("read_conversation", {{"app", "whatsapp"}})),
              "Failed to create AX element for the WhatsApp process");
    EXPECT_EQ(error_of(invoke("insert_text", {{"app", "whatsapp"}, {"text", "x"}})),
              "Failed to create AX element for the WhatsApp process");
}

TEST_F(ChatCommands, FullThreadSendsProgressAndAnswersWithSortedKeys) {
    load_fixture("slack_thread.json");
    // The number ties the read to a generation. The cancel test below shows that a cancelled
    // generation ends such a read early.
    auto generation = invoke("begin_generation", Json::object());
    auto r = invoke(
        "read_thread_full",
        {{"generation", *generation}, {"target", "slack"}, {"onProgress", {{"__channel__", 4}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["messages"].size(), 30u);
    const auto sent = progress(4);
    // The reports go from a rewind that has read 10 of 30 to a play that has read all 30. The
    // exact count holds for this scene, so a change in the step size or in the scene's length
    // alters it.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent.front().dump(), R"({"phase":"rewind","read":10,"total":30})");
    EXPECT_EQ(sent.back().dump(), R"({"phase":"play","read":30,"total":30})");
    std::vector<std::string> keys;
    for (const auto& [k, _] : r->items())
        keys.push_back(k);
    // Alphabetical order, unlike the record order that `read_conversation` keeps. The message
    // below shows that nested objects are sorted too: "is_self" and "reactions" come before "text"
    // and "time".
    EXPECT_EQ(keys, (std::vector<std::string>{"conversation", "coverage", "currentUser", "kind",
                                              "messages", "note", "pid", "scope", "trusted"}));
    EXPECT_EQ(
        (*r)["messages"][0].dump(),
        R"({"author":"Sara","is_self":false,"reactions":[],"text":"reply 0","time":"Today at 9:00 AM"})");
    EXPECT_EQ((*r)["coverage"].dump(), R"({"found":true,"read":30,"total":30})");
}

TEST_F(ChatCommands, FullThreadReadsTheTargetsChannelWhenItStreamsWholeThreads) {
    load_fixture("slack_thread.json");
    for (const auto& app : morvik_lib::chat_apps::all()) {
        // Each app gets a generation of its own, so no read depends on the state left by the one
        // before.
        auto generation = invoke("begin_generation", Json::object());
        auto r = invoke("read_thread_full", {{"generation", *generation},
                                             {"target", app.id},
                                             {"onProgress", {{"__channel__", 5}}}});
        // The expectation follows the spec and not a list of ids, so a new app is covered by its
        // own flag. Slack and the Simulator stream whole threads and read the same 30 messages;
        // Zalo and WhatsApp are refused with the shared text.
        if (app.channel->spec().streams_full) {
            ASSERT_TRUE(r) << app.id << ": " << r.error();
            EXPECT_EQ((*r)["messages"].size(), 30u) << app.id;
        } else {
            EXPECT_EQ(error_of(r), morvik_lib::channel::k_no_whole_thread) << app.id;
        }
    }
    auto generation = invoke("begin_generation", Json::object());
    EXPECT_EQ(error_of(invoke("read_thread_full", {{"generation", *generation},
                                                   {"target", "Slack"},
                                                   {"onProgress", {{"__channel__", 6}}}})),
              "Unknown channel: Slack");
}

TEST_F(ChatCommands, CancelDuringAFullThreadReadReturnsWhatWasCollected) {
    // Real time, scaled: each pass takes about 110 ms, so the read is still running when the
    // first report arrives.
    load_fixture("slack_thread.json", [](Json& s) {
        // The list starts at the bottom, which forces a rewind before the play, and the cancel is
        // meant to fall within that rewind.
        s["clock"] = {{"mode", "real"}, {"scale", 0.2}};
        at_id(s, "thread-list")["description"] = "Thread in #design";
        at_id(s, "thread-list")["virtual"]["start"] = "bottom";
    });
    auto generation = invoke("begin_generation", Json::object());
    // Sent as a raw frame because `invoke` hands back a finished result, and this test has to act
    // while the read is under way. The id 77 identifies the answer later.
    m_app.host->send(
        "main",
        Json{{"kind", "invoke"},
             {"id", 77},
             {"cmd", "read_thread_full"},
             {"args", {{"generation", *generation}, {"onProgress", {{"__channel__", 9}}}}}});
    // Cancelling before the first report could end the read with nothing collected, so the test
    // waits until some progress has arrived.
    ASSERT_TRUE(shell_support::eventually(*m_app.host, [&] { return !progress(9).empty(); }));
    ASSERT_TRUE(invoke("cancel_generation", Json::object()));
    // Taken once the cancel has been answered, as the base for the limit on late reports below.
    const std::size_t sent_at_cancel = progress(9).size();
    std::optional<Json> answer;
    ASSERT_TRUE(shell_support::eventually(*m_app.host, [&] {
        // The window's frames also hold reports and the answers to other commands, so both kind
        // and id must match. The defaults let frames without these keys pass by.
        for (const auto& f : m_app.host->frames("main")) {
            if (f.value("kind", "") == "answer" && f.value("id", 0) == 77) answer = f;
        }
        return answer.has_value();
    }));
    // A cancelled read is a success with a partial result, not an error.
    ASSERT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
    const auto& read = (*answer)["value"];
    const auto sent = progress(9);
    // At most the pass under way when the counter moved still reports.
    EXPECT_LE(sent.size(), sent_at_cancel + 1);
    EXPECT_LT(read["coverage"]["read"].get<int>(), 30);
    // The answer may not claim more messages than the last report did.
    EXPECT_LE(read["coverage"]["read"].get<int>(), sent.back()["read"].get<int>());
    // The last report still belongs to the first phase, so the cancel took hold before the play
    // began.
    EXPECT_EQ(sent.back()["phase"], "rewind");
}

// A fake pool: keeps the tasks so a test can run or drop them.
TEST(ChatCommandJobs, SortedKeysAtEveryLevel) {
    // Keys sort by byte, which puts capitals first: "B" before "a" and "Z" before "z". The array's
    // elements keep their places while the objects inside them are sorted.
    const Json nested = Json::parse(R"({"b":1,"a":[{"z":1,"Z":2}],"B":{"y":0,"x":0}})");
    EXPECT_EQ(morvik_lib::chat_cmds::with_sorted_keys(nested).dump(),
              R"({"B":{"x":0,"y":0},"a":[{"Z":2,"z":1}],"b":1})");
    // Sorted objects inside unsorted ones, and the other way round; non-ASCII keys by byte.
    const Json mixed =
        Json::parse(R"({"a":{"d":[{"\u00e9":1,"f":2}],"c":{"b":1,"a":2}},"\u00c0":null})");
    EXPECT_EQ(
        morvik_lib::chat_cmds::with_sorted_keys(mixed).dump(),
        Json::parse(R"({"a":{"c":{"a":2,"b":1},"d":[{"f":2,"\u00e9":1}]},"\u00c0":null})").dump());
}

} // namespace
