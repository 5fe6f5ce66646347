// The Zalo insertion's three ways and its clipboard fall-backs against simulated desktops.
#include "conversations/zalo/zalo_insert.hpp"

#include <gtest/gtest.h>

#include "conversations/zalo/zalo_reader.hpp"
#include "scene_support.hpp"

namespace {

namespace zi = morvik_lib::zalo_insert;
namespace zr = morvik_lib::zalo_reader;
using framework::Json;
using morvik_lib::model::InsertResult;
using morvik_lib::zalo_parse::Conversation;
using scene_support::at_id;
using scene_support::at_text_id;

// Follows a Zalo insertion through its strategies in order: with a bubble highlighted, a paste
// after a triple click beside it; otherwise, or if that paste cannot be sent, a value write to the
// message box; and if the value does not stick, a click on the box and a paste. When all fail the
// text stays on the clipboard with one of these notes. Each test patches the desktop so that one
// strategy fails and the next has to take over. Recorded waits and mouse presses show which path
// was taken.
const std::string k_no_box_note =
    "Couldn't find Zalo's message box — copied to clipboard, paste with Ctrl+V";
const std::string k_no_paste_note =
    "Couldn't paste into Zalo — copied to clipboard, paste with Ctrl+V";

// A highlight on this bubble's text is what makes the insertion try the reply paste first.
void highlight_lan(Json& s) { at_text_id(s, "t-lan")["selectedText"] = "họp nhé"; }

class ZaloInsert : public scene_support::SceneTest {
protected:
    // The conversation kind matters only for where a highlighted bubble is clicked, so most tests
    // leave it at group.
    InsertResult insert(std::string_view text, Conversation conversation = Conversation::group) {
        auto result = zi::insert_zalo(text, conversation);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : InsertResult{};
    }
    std::string field(const std::string& id) const {
        return state()["fields"][id].get<std::string>();
    }
    // Mouse-down lines as (x, y, click state).
    std::vector<std::tuple<double, double, int>> presses() const {
        std::vector<std::tuple<double, double, int>> out;
        for (const auto& line : since_mark({"mouse"})) {
            // Releases are left out, so one entry stands for one click and a triple click gives
            // three with click states 1, 2 and 3.
            if (line["kind"] == "down") {
                out.emplace_back(line["x"].get<double>(), line["y"].get<double>(),
                                 line["clickState"].get<int>());
            }
        }
        return out;
    }
};

TEST_F(ZaloInsert, ValueWriteOfTheTrimmedText) {
    load_fixture("zalo_insert.json");
    EXPECT_EQ(insert("  Mình gửi ngay nhé \n"), (InsertResult{true, false, ""}));
    EXPECT_EQ(field("box"), "Mình gửi ngay nhé");
    // One wait before the box is looked for and two short ones around the value write. The other
    // tests recognise a path by how its waits differ from these.
    EXPECT_EQ(sleeps(), (std::vector<int>{250, 60, 60}));
    EXPECT_EQ(state()["frontmost"], 200) << "Zalo stays in front";
    EXPECT_EQ(state()["clipboard"], "earlier clipboard");
    EXPECT_TRUE(presses().empty());
}

TEST_F(ZaloInsert, SettableDescendantOfTheBoxGroup) {
    // The group itself settable: it is written. Neither it nor anything within 20 levels: the
    // group still, whose write then fails and falls through to click-and-paste.
    load_fixture("zalo_insert.json", [](Json& s) {
        // Two settable elements now exist, the group and the box inside it. The group is tried
        // first, so the box has to stay empty.
        auto& composer = at_id(s, "composer");
        composer["field"] = Json::object();
        composer["role"] = "AXGroup";
    });
    EXPECT_EQ(insert("hi"), (InsertResult{true, false, ""}));
    EXPECT_EQ(field("composer"), "hi");
    EXPECT_EQ(field("box"), "");

    load_fixture("zalo_insert.json", [](Json& s) {
        // Now nothing at or below the group is settable, so the group itself becomes the target of
        // all that follows.
        at_id(s, "box")["field"] = {{"settable", false}};
    });
    const auto r = insert("hi");
    // The copied flag is set because a paste goes through the clipboard.
    EXPECT_EQ(r, (InsertResult{true, true, ""}));
    // The group got the focus and the click; the paste found no field focused there.
    const auto sets = since_mark({"set"});
    bool focused_group = false;
    for (const auto& line : sets) {
        focused_group = focused_group || (line["attr"] == "AXFocusedUIElement" &&
                                          line["value"]["element"] == "composer");
    }
    EXPECT_TRUE(focused_group);
}

TEST_F(ZaloInsert, NoBoxAfterTwelveRetriesLeavesTheTextOnTheClipboard) {
    // The box is found through the description of its group; with another wording there is none,
    // even though the field itself is still on the screen.
    load_fixture("zalo_insert.json",
                 [](Json& s) { at_id(s, "composer")["description"] = "Soạn tin"; });
    EXPECT_EQ(insert(" Ok "), (InsertResult{false, true, k_no_box_note}));
    std::vector<int> want{250};
    // Twelve waits of 300 after the first 250, so giving up takes 3850 in all.
    want.insert(want.end(), 12, 300);
    EXPECT_EQ(sleeps(), want);
    EXPECT_EQ(state()["clipboard"], "Ok");
    EXPECT_EQ(state()["frontmost"], 200);

    // A box that shows up once Zalo is in front is found on a retry.
    load_fixture("zalo_insert.json", [](Json& s) {
        // The pane is hidden at first and appears 500 ms after Zalo is brought to the front, so
        // the first look is bound to miss it.
        at_id(s, "pane")["hidden"] = true;
        s["triggers"] = Json::array(
            {{{"when", {{"set", {{"pid", 200}, {"el", "app"}, {"attr", "AXFrontmost"}}}}},
              {"afterMs", 500},
              {"do", Json::array({{{"show", "pane"}}})}}});
    });
    EXPECT_EQ(insert("Ok"), (InsertResult{true, false, ""}));
    // Two of the twelve retries are used, then the usual value write follows.
    EXPECT_EQ(sleeps(), (std::vector<int>{250, 300, 300, 60, 60}));
}

TEST_F(ZaloInsert, ValueThatDoesNotStickGoesToClickAndPaste) {
    load_fixture("zalo_insert.json", [](Json& s) {
        // The write is accepted but changes nothing, so only reading the value back can reveal the
        // failure.
        at_id(s, "box")["field"] = {{"onSet", "ignore"}};
    });
    EXPECT_EQ(insert("Ok em"), (InsertResult{true, true, ""}));
    EXPECT_EQ(field("box"), "Ok em") << "pasted";
    EXPECT_EQ(state()["clipboard"], "Ok em") << "the pasted text stays on the clipboard";
    // One click at the box's centre.
    EXPECT_EQ(presses(), (std::vector<std::tuple<double, double, int>>{{720, 810, 1}}));
    // The first three waits are those of the value write, which was tried in full; the click and
    // paste add the 120.
    EXPECT_EQ(sleeps(), (std::vector<int>{250, 60, 60, 120}));
    const auto keys = since_mark({"key"});
    // Checked before indexing; the paste is a single key stroke, a press and its release with the
    // same code.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["code"], 9);
    EXPECT_EQ(keys[0]["flags"], 0x100000);
    EXPECT_EQ(keys[0]["down"], true);
    EXPECT_EQ(keys[1]["down"], false);

    // Keyboard events that cannot be made: copied, not inserted.
    load_fixture("zalo_insert.json", [](Json& s) {
        at_id(s, "box")["field"] = {{"onSet", "reject"}};
        // Both ways of filling the box are now closed: the value is refused and the key events
        // cannot be made. The text was copied before the keys were tried, so it is on the
        // clipboard for the user.
        s["events"] = {{"failKinds", {"key"}}};
    });
    EXPECT_EQ(insert("Ok em"), (InsertResult{false, true, k_no_paste_note}));
    EXPECT_EQ(field("box"), "");
    EXPECT_EQ(state()["clipboard"], "Ok em");
}

TEST_F(ZaloInsert, ReplyPasteClicksBesideTheHighlightedBubble) {
    struct Case {
        Conversation conversation;
        std::tuple<double, double> at;
    };
    // The bubble text spans x 432 to 692 and y 200 to 224.
    for (const auto& c :
         {Case{Conversation::group, {426, 212}}, Case{Conversation::direct, {562, 194}}}) {
        load_fixture("zalo_insert.json", highlight_lan);
        EXPECT_EQ(insert(" Ok chị ", c.conversation), (InsertResult{true, true, ""}));
        const auto [x, y] = c.at;
        EXPECT_EQ(presses(),
                  (std::vector<std::tuple<double, double, int>>{{x, y, 1}, {x, y, 2}, {x, y, 3}}));
        EXPECT_EQ(field("box"), "Ok chị")
            << "the triple click opened the reply and focused the box";
        // The 220 follows the triple click and takes the place of the second short wait; the waits
        // of a value write do not appear.
        EXPECT_EQ(sleeps(), (std::vector<int>{250, 60, 220}));
        EXPECT_TRUE(since_mark({"fieldValue"}).size() == 1u) << "no value write before the paste";
    }
}

TEST_F(ZaloInsert, ReplyPasteFallsBack) {
    // A highlight that matches no bubble text of more than two characters: the value is written.
    load_fixture("zalo_insert.json", [](Json& s) { at_text_id(s, "t-ok")["selectedText"] = "ok"; });
    EXPECT_EQ(insert("Vâng"), (InsertResult{true, false, ""}));
    EXPECT_TRUE(presses().empty());

    // The paste after the triple click cannot be sent: the value strategy follows.
    load_fixture("zalo_insert.json", [](Json& s) {
        highlight_lan(s);
        // The mouse still works here, so the triple click happens and only the key stroke after it
        // fails.
        s["events"] = {{"failKinds", {"key"}}};
    });
    EXPECT_EQ(insert("Vâng"), (InsertResult{true, false, ""}));
    EXPECT_EQ(presses().size(), 3u);
    EXPECT_EQ(field("box"), "Vâng");

    // A clipboard that cannot be written ends the insertion, though the value would have worked.
    load_fixture("zalo_insert.json", [](Json& s) {
        highlight_lan(s);
        // The copy comes before the triple click, which is why no press is recorded when it fails.
        s["clipboard"]["writeError"] = "pbcopy failed: No such file or directory (os error 2)";
    });
    auto failed = zi::insert_zalo("Vâng", Conversation::group);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "pbcopy failed: No such file or directory (os error 2)");
    EXPECT_TRUE(presses().empty());
    EXPECT_EQ(field("box"), "");
}

TEST_F(ZaloInsert, ErrorsAndBlankText) {
    struct Case {
        std::string name;
        std::function<void(Json&)> patch;
        std::string error;
    };
    // All three are found out before anything is changed: the clipboard keeps its old text and not
    // even the first wait has taken place.
    const std::vector<Case> cases = {
        {"untrusted", [](Json& s) { s["trusted"] = false; },
         std::string(morvik_lib::ax::k_permission_note)},
        {"not running", [](Json& s) { s["processes"] = Json::array(); },
         std::string(zr::k_not_running)},
        {"no element", [](Json& s) { s["apps"][0]["createFails"] = true; },
         std::string(zr::k_create_failed)},
    };
    for (const auto& c : cases) {
        load_fixture("zalo_insert.json", c.patch);
        auto r = zi::insert_zalo("hello", Conversation::direct);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(state()["clipboard"], "earlier clipboard") << c.name;
        EXPECT_TRUE(sleeps().empty()) << c.name;
    }
    // A blank reply would wipe the draft and claim success: nothing is touched.
    load_fixture("zalo_insert.json", [](Json& s) { at_id(s, "box")["value"] = "draft"; });
    EXPECT_EQ(insert(" \n\t "), (InsertResult{false, false, ""}));
    // With no filter the whole record has to be empty, so a blank text leads to no recorded
    // operation of any kind.
    EXPECT_TRUE(since_mark().empty());
    EXPECT_EQ(field("box"), "draft");
}

} // namespace
