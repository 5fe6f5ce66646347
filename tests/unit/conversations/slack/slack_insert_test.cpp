// Slack's insertion against simulated desktops.
#include "conversations/slack/slack_insert.hpp"

#include <gtest/gtest.h>

#include "conversations/slack/slack_reader.hpp"
#include "scene_support.hpp"

namespace {

namespace sr = morvik_lib::slack_reader;
namespace si = morvik_lib::slack_insert;
using framework::Json;
using scene_support::at_id;

// The full message expected when the scene lists no processes.
const std::string k_not_running =
    "Slack is not running (pgrep -x Slack found nothing). Open Slack Desktop and focus a thread.";

class SlackInsert : public scene_support::SceneTest {
protected:
    // Reads the box's content from the desktop, so a reported insertion is checked against what
    // really arrived.
    std::string field(const std::string& id) const {
        return state()["fields"][id].get<std::string>();
    }
};

TEST_F(SlackInsert, ScopeChoosesTheBox) {
    struct Case {
        std::string scope, box;
    };
    // "selected" shares the thread box, while "auto" prefers the channel box even though a thread
    // box is present too.
    for (const auto& c : std::vector<Case>{{"thread", "thread-box"},
                                           {"selected", "thread-box"},
                                           {"channel", "channel-box"},
                                           {"auto", "channel-box"}}) {
        // Reloaded for each scope, so text left by the previous case cannot satisfy the next
        // check.
        load_fixture("slack_insert.json");
        auto r = si::insert_text("Sounds good!", c.scope);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, (morvik_lib::model::InsertResult{true, false, ""})) << c.scope;
        EXPECT_EQ(field(c.box), "Sounds good!") << c.scope;
        EXPECT_EQ(field("plain-box"), "") << c.scope;
        // The whole list of recorded pauses is compared, so an added, dropped or reordered wait
        // fails the test.
        EXPECT_EQ(sleeps(), (std::vector<int>{250, 60, 60}));
        EXPECT_EQ(state()["frontmost"], 100);
    }
    // With no known box at all, auto takes the first text area.
    load_fixture("slack_insert.json", [](Json& s) {
        // Changing the descriptions is enough to make both boxes unknown, because they are
        // recognised by that text.
        at_id(s, "channel-box")["description"] = "Notes";
        at_id(s, "thread-box")["description"] = "Other";
    });
    ASSERT_TRUE(si::insert_text("hi", "auto"));
    EXPECT_EQ(field("plain-box"), "hi");
}

TEST_F(SlackInsert, FallsBackToTheClipboard) {
    // This desktop's paste key: Ctrl+V off a Mac.
    const std::string suffix = " \u2014 copied to clipboard, paste with Ctrl+V";
    struct Case {
        std::string name;
        std::function<void(Json&)> patch;
        std::string reason;
    };
    // A rejected value and an ignored one must end alike: not inserted, but copied. With no box at
    // all the outcome is the same and only the reason differs.
    const std::vector<Case> cases = {
        {"box rejects the value",
         [](Json& s) { at_id(s, "thread-box")["field"]["onSet"] = "reject"; },
         "Couldn't paste into Slack"},
        {"box ignores the value",
         [](Json& s) { at_id(s, "thread-box")["field"]["onSet"] = "ignore"; },
         "Couldn't paste into Slack"},
        {"no box at all", [](Json& s) { s["apps"][0]["windows"][0]["children"] = Json::array(); },
         "Couldn't find Slack's message box"},
    };
    for (const auto& c : cases) {
        load_fixture("slack_insert.json", c.patch);
        auto r = si::insert_text("Sounds good!", "thread");
        // Falling back is still a success; the note carries the reason and tells the user how to
        // paste.
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, (morvik_lib::model::InsertResult{false, true, c.reason + suffix})) << c.name;
        EXPECT_EQ(state()["clipboard"], "Sounds good!") << c.name;
    }
}

TEST_F(SlackInsert, ErrorsLeaveTheClipboardAlone) {
    struct Case {
        std::string name;
        std::function<void(Json&)> patch;
        std::string error;
    };
    // The first two cases must stop before the fallback is tried, or the clipboard would hold the
    // new text.
    const std::vector<Case> cases = {
        {"untrusted", [](Json& s) { s["trusted"] = false; }, std::string(sr::k_permission_note)},
        {"not running", [](Json& s) { s["processes"] = Json::array(); }, k_not_running},
        {"clipboard fails",
         [](Json& s) {
             // Without any box the insertion has to fall back to the clipboard, which is the only
             // way to reach the write error set on the next line.
             s["apps"][0]["windows"][0]["children"] = Json::array();
             s["clipboard"]["writeError"] = "pbcopy failed: No such file or directory (os error 2)";
         },
         "pbcopy failed: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        load_fixture("slack_insert.json", c.patch);
        auto r = si::insert_text("Sounds good!", "thread");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(state()["clipboard"], "earlier clipboard") << c.name;
    }
}

TEST_F(SlackInsert, BlankTextTouchesNothing) {
    load_fixture("slack_insert.json");
    // A blank, a line feed and a no-break space: text counts as blank in the Unicode sense, not
    // just for ASCII white space.
    auto r = si::insert_text(" \n\u00a0", "channel");
    ASSERT_TRUE(r);
    // Blank text is not an error. The result is the default one, neither inserted nor copied, and
    // without a note.
    EXPECT_EQ(*r, morvik_lib::model::InsertResult{});
    EXPECT_EQ(field("channel-box"), "old draft");
    // Nothing may be recorded on the desktop, so the check for blank text has to come before any
    // work there.
    EXPECT_TRUE(since_mark().empty());
}

} // namespace
