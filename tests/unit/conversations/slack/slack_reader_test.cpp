// The Slack reader against simulated desktops.
#include "conversations/slack/slack_reader.hpp"

#include <gtest/gtest.h>

#include "read_rows.hpp"
#include "scene_support.hpp"

namespace {

namespace sr = morvik_lib::slack_reader;
using framework::Json;
using morvik_lib::channel::ConversationRead;
using morvik_lib::channel::Scope;
using scene_support::at_id;

// The sentence is spelled out here instead of being taken from the reader, so any change to its
// wording fails NotRunningFailsBeforeAnyPause and has to be made in both places.
const std::string k_not_running =
    "Slack is not running (pgrep -x Slack found nothing). Open Slack Desktop and focus a thread.";

using read_rows::Row;
using read_rows::rows;

// Tests that expect a conversation go through read(); the one that expects a failure calls
// sr::read_slack itself, because read() counts an error as a test failure.
class SlackReader : public scene_support::SceneTest {
protected:
    // An error is recorded without ending the test, and an empty ConversationRead is handed back
    // so that the checks after it still have something to look at.
    ConversationRead read(std::string_view scope) {
        auto result = sr::read_slack(scope);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : ConversationRead{};
    }
};

TEST_F(SlackReader, UntrustedReadsNothingAndSaysWhy) {
    load_fixture("slack_read.json", [](Json& s) { s["trusted"] = false; });
    const auto r = read("thread");
    EXPECT_FALSE(r.trusted);
    EXPECT_EQ(r.pid, 0);
    // The request was for a thread, yet the untrusted answer carries Auto. The full-thread reader
    // answers Thread in the same situation.
    EXPECT_EQ(r.scope, Scope::Auto);
    EXPECT_EQ(r.note, sr::k_permission_note);
    // Found stays true although nothing was read; false is the answer for a thread that was looked
    // for and is not there, as in ThreadScopeWithoutThreadFindsNothing.
    EXPECT_EQ(r.coverage, (morvik_lib::channel::Coverage{true, 0, std::nullopt}));
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(r.conversation);
    EXPECT_FALSE(r.current_user);
    EXPECT_TRUE(since_mark({"pgrep", "set", "sleep"}).empty()) << "Slack is not contacted";
}

TEST_F(SlackReader, NotRunningFailsBeforeAnyPause) {
    load_fixture("slack_read.json", [](Json& s) { s["processes"] = Json::array(); });
    auto r = sr::read_slack("auto");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k_not_running);
    // An empty list shows that the process check comes ahead of the warm-up, so a user without
    // Slack does not wait for the pauses.
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(SlackReader, PidsThatNameNoProcessAreNotRunning) {
    for (const std::string out : {"0\n", "-4\n", "abc\n", ""}) {
        load_fixture("slack_read.json", [&](Json& s) {
            // The override makes pgrep report success with the given output, so the exit code
            // cannot settle the matter and the text has to be parsed: zero, a negative number, a
            // word and no output at all must each give no pid.
            s["pgrep"] = {{"overrides", {{"Slack", {{"stdout", out}, {"exit", 0}}}}}};
        });
        EXPECT_EQ(sr::target_pid(), std::nullopt) << out;
    }
    load_fixture("slack_read.json", [](Json& s) {
        // Leading blank, plus sign and carriage return are tolerated, and the first line wins: the
        // result is 100, and the 7 on the second line is ignored.
        s["pgrep"] = {{"overrides", {{"Slack", {{"stdout", " +100\r\n7\n"}, {"exit", 0}}}}}};
    });
    EXPECT_EQ(sr::target_pid(), 100);
}

TEST_F(SlackReader, WarmUpWaitsForTheGate) {
    load_fixture("slack_gate.json");
    const auto r = read("channel");
    ASSERT_EQ(rows(r), (std::vector<Row>{{"Linh", "Today at 9:00 AM", "hello"}}));
    // Both attributes switched on first; rows appear 1000 ms later, at the fourth count.
    const auto sets = since_mark({"set"});
    // This has to be an ASSERT, since the next lines index the first two entries.
    ASSERT_GE(sets.size(), 2u);
    EXPECT_EQ(sets[0]["attr"], "AXManualAccessibility");
    EXPECT_EQ(sets[1]["attr"], "AXEnhancedUserInterface");
    EXPECT_EQ(sets[1]["value"], true);
    // After 300, 600 and 900 ms the rows are still hidden; the fourth pause brings the clock to
    // 1200 ms, past the 1000 ms of the gate, and the waiting ends.
    EXPECT_EQ(sleeps(), (std::vector<int>{300, 300, 300, 300}));
    EXPECT_EQ(state()["appAttrs"]["100"]["AXEnhancedUserInterface"], true) << "the mode stays on";
}

TEST_F(SlackReader, WarmUpGivesUpAfterTwelvePausesAndReadsOn) {
    // Sixty seconds is far beyond the whole warm-up of 12 × 300 = 3600 ms, so the rows never
    // appear while the reader waits.
    load_fixture("slack_gate.json",
                 [](Json& s) { s["apps"][0]["electron"]["revealAfterMs"] = 60000; });
    const auto r = read("channel");
    // The parentheses matter: they make twelve entries of 300, where braces would make the two
    // entries 12 and 300.
    EXPECT_EQ(sleeps(), std::vector<int>(12, 300));
    EXPECT_TRUE(r.messages.empty());
    // Running out of pauses is no error. The channel counts as found and keeps its name and scope,
    // and it simply has no messages.
    EXPECT_TRUE(r.coverage.found);
    EXPECT_EQ(r.scope, Scope::Channel);
    EXPECT_EQ(r.conversation, "general");
}

TEST_F(SlackReader, AutoPrefersSelectionThenThreadThenChannel) {
    // The highlight wins although the same scene also holds a thread and a channel. Its text is
    // trimmed at both ends, and it becomes one message with no author and no time.
    load_fixture("slack_read.json",
                 [](Json& s) { at_id(s, "note")["selectedText"] = "  the highlighted bit "; });
    auto r = read("auto");
    EXPECT_EQ(r.scope, Scope::Selected);
    EXPECT_EQ(rows(r), (std::vector<Row>{{"", "", "the highlighted bit"}}));
    EXPECT_EQ(r.coverage, (morvik_lib::channel::Coverage{true, 1, std::nullopt}));

    load_fixture("slack_read.json");
    r = read("auto");
    EXPECT_EQ(r.scope, Scope::Thread);
    // The thread opens with "reply without a visible sender", which is dropped because no author
    // comes before it, so the second row is the first message returned.
    EXPECT_EQ(r.messages.front().text, "first visible");

    // Emptying the pane takes the thread away and leaves the channel as it was, so auto falls
    // through to the same four messages that a channel read gives.
    load_fixture("slack_read.json",
                 [](Json& s) { at_id(s, "thread-pane")["children"] = Json::array(); });
    r = read("auto");
    EXPECT_EQ(r.scope, Scope::Channel);
    EXPECT_EQ(r.messages.size(), 4u);
}

TEST_F(SlackReader, ChannelRowsCarryAuthorsAndKeepTimesOutOfTheText) {
    load_fixture("slack_read.json");
    const auto r = read("channel");
    // The actions-only row and the row before any author are gone; the second row of Linh takes
    // her name; a link without AM/PM is text, one with it is the time.
    EXPECT_EQ(rows(r), (std::vector<Row>{{"Linh", "Today at 9:02 AM", "Morning all"},
                                         {"Linh", "Today at 9:03 AM", "second from Linh"},
                                         {"Tom", "Yesterday at 4:15 PM", "earlier day"},
                                         {"Tom", "", "check the wiki notes"}}));
    EXPECT_EQ(r.scope, Scope::Channel);
    EXPECT_EQ(r.conversation, "design");
    EXPECT_FALSE(r.kind);
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(r.coverage, (morvik_lib::channel::Coverage{true, 4, std::nullopt}));
    EXPECT_EQ(r.current_user, "Minh Tran");
    EXPECT_EQ(r.pid, 100);
}

TEST_F(SlackReader, ChannelWithoutChannelListReadsTheWholeWindow) {
    // A blank description makes the list unrecognisable as the channel's, and the reader falls
    // back to searching the window.
    load_fixture("slack_read.json", [](Json& s) { at_id(s, "channel-list")["description"] = " "; });
    const auto r = read("channel");
    // The thread's rows count too now, and the first of them takes the author carried over.
    ASSERT_EQ(r.messages.size(), 4u + 8u);
    EXPECT_EQ(rows(r)[4], (Row{"Tom", "Today at 9:40 AM", "reply without a visible sender"}));
}

TEST_F(SlackReader, ThreadNoteAndTotalCountTheMessagesReturned) {
    load_fixture("slack_read.json");
    const auto r = read("thread");
    // Eight rows, the first without any author: seven messages of a thread of thirteen.
    ASSERT_EQ(r.messages.size(), 7u);
    EXPECT_EQ(r.messages[1].author, "Sara");
    EXPECT_EQ(
        r.note,
        "Read 7 of 13 messages \u2014 scroll the Slack thread (up for older, down for newer) to "
        "load the rest, then Read again.");
    EXPECT_EQ(r.coverage, (morvik_lib::channel::Coverage{true, 7, 13}));

    // Six replies and the message that opened the thread make seven, which is just what was read.
    // With nothing missing, the note is empty and the total is left out instead of being given as
    // 7.
    load_fixture("slack_read.json", [](Json& s) {
        at_id(s, "thread-list")["description"] = "Thread in #design: 6 replies";
    });
    const auto whole = read("thread");
    EXPECT_EQ(whole.note, "");
    EXPECT_EQ(whole.coverage, (morvik_lib::channel::Coverage{true, 7, std::nullopt}));
}

TEST_F(SlackReader, ThreadScopeWithoutThreadFindsNothing) {
    load_fixture("slack_read.json",
                 [](Json& s) { at_id(s, "thread-pane")["children"] = Json::array(); });
    const auto r = read("thread");
    EXPECT_EQ(r.scope, Scope::Thread);
    // The scope stays the one asked for; found being false is what tells a missing thread from a
    // thread without messages.
    EXPECT_EQ(r.coverage, (morvik_lib::channel::Coverage{false, 0, std::nullopt}));
    EXPECT_FALSE(r.current_user);
    EXPECT_EQ(r.conversation, "design");
    EXPECT_TRUE(r.messages.empty());
}

TEST_F(SlackReader, SelectedScopeWithoutHighlightSaysSo) {
    load_fixture("slack_read.json");
    const auto r = read("selected");
    EXPECT_EQ(r.scope, Scope::Selected);
    EXPECT_EQ(r.note, "No highlighted text found in Slack.");
    EXPECT_TRUE(r.messages.empty());
}

// Narrowing shows in the scope as well as in the rows: a channel request answers
// FocusedConversation when it was cut down to the group around the focus, and Channel when it was
// not.
TEST_F(SlackReader, FocusedMessageNarrowsTheChannelToItsGroup) {
    load_fixture("slack_focus.json");
    auto r = read("channel");
    EXPECT_EQ(r.scope, Scope::FocusedConversation);
    EXPECT_EQ(rows(r),
              (std::vector<Row>{{"Sara", "Today at 10:00 AM", "who reviews the onboarding copy?"},
                                {"Linh", "Today at 10:05 AM", "I can take it after lunch"}}));
    // Coverage counts the messages left after narrowing, not the four that the channel holds.
    EXPECT_EQ(r.coverage.read, 2u);

    // Focus on text that begins the first message: its group does not reach the newest, so
    // nothing narrows.
    load_fixture("slack_focus.json",
                 [](Json& s) { at_id(s, "last-text")["value"] = "standup notes"; });
    r = read("channel");
    EXPECT_EQ(r.scope, Scope::Channel);
    EXPECT_EQ(r.messages.size(), 4u);
}

TEST_F(SlackReader, FourHundredRowsGiveTheFirstThreeHundred) {
    Json list_rows = Json::array();
    // Each text carries its index, so the last message shows which end was cut: m0 to m299 are
    // kept and the hundred rows after them are left out.
    for (int i = 0; i < 400; ++i) {
        list_rows.push_back(
            {{"use", "slack.row"}, {"with", {{"author", "A"}, {"text", "m" + std::to_string(i)}}}});
    }
    load_fixture("slack_read.json",
                 [&](Json& s) { at_id(s, "channel-list")["children"] = list_rows; });
    const auto r = read("channel");
    ASSERT_EQ(r.messages.size(), 300u);
    EXPECT_EQ(r.messages.back().text, "m299");
}

// An element among its own descendants (a list that holds its window, twice) reads as the same
// tree without the loop, in the same requests, in every scope.
TEST_F(SlackReader, LoopingTreesReadAsWithoutTheLoop) {
    // Each entry names the element that receives an extra group and the elements that group points
    // back to. Naming a target twice checks that a repeated reference adds nothing either.
    const struct {
        std::string parent;
        std::vector<std::string> targets;
    } loops[] = {
        {"win", {"win", "win"}},
        {"channel-list", {"win", "channel-list"}},
        {"thread-list", {"thread-pane", "win", "thread-list"}},
    };
    for (const auto& loop : loops) {
        for (std::string_view scope : {"auto", "channel", "thread", "selected"}) {
            // The baseline gets the same extra group with no children, so the two scenes differ in
            // nothing but the looping references.
            load_fixture("slack_read.json",
                         [&](Json& s) { scene_support::add_group_of(s, loop.parent, {}); });
            const ConversationRead plain = read(scope);
            const auto plain_trips = m_desk->round_trips();
            load_fixture("slack_read.json", [&](Json& s) {
                scene_support::add_group_of(s, loop.parent, loop.targets);
            });
            EXPECT_EQ(read(scope), plain) << loop.parent << " " << scope;
            // Equal rows alone would not prove that the loop was skipped; equal round trips show
            // that no request was spent on walking it again.
            EXPECT_EQ(m_desk->round_trips(), plain_trips) << loop.parent << " " << scope;
        }
    }
}

TEST_F(SlackReader, FocusedWindowTitle) {
    load_fixture("slack_read.json");
    EXPECT_EQ(sr::focused_window_title(), "design - Acme - Slack");
    load_fixture("slack_read.json", [](Json& s) { s["apps"][0]["windows"][0]["title"] = "  "; });
    EXPECT_EQ(sr::focused_window_title(), std::nullopt);
    load_fixture("slack_read.json", [](Json& s) { s["trusted"] = false; });
    EXPECT_EQ(sr::focused_window_title(), std::nullopt);
}

TEST(SlackReaderText, ConversationName) {
    // The name is the trimmed text before the first " - ". A title without that separator is used
    // whole, and a blank one gives an empty name.
    EXPECT_EQ(sr::conversation_name(" design  - Acme - Slack"), "design");
    EXPECT_EQ(sr::conversation_name(" Direct message "), "Direct message");
    EXPECT_EQ(sr::conversation_name("  "), "");
}

TEST_F(SlackReader, ClearEnhancedUiUnlessVoiceOverRuns) {
    load_fixture("slack_gate.json");
    (void)sr::read_slack("channel");
    // Reading leaves both attributes on. Clearing switches off AXEnhancedUserInterface and leaves
    // AXManualAccessibility set.
    sr::clear_enhanced_ui();
    EXPECT_EQ(state()["appAttrs"]["100"]["AXEnhancedUserInterface"], false);
    EXPECT_EQ(state()["appAttrs"]["100"]["AXManualAccessibility"], true);

    load_fixture("slack_gate.json", [](Json& s) {
        s["processes"].push_back({{"pid", 7}, {"name", "VoiceOver"}});
    });
    (void)sr::read_slack("channel");
    // The read itself sets attributes, so the mark is placed after it; otherwise those entries
    // would be counted against clear_enhanced_ui.
    m_desk->mark("clear");
    sr::clear_enhanced_ui();
    EXPECT_TRUE(since_mark({"set"}).empty());
}

} // namespace
