// The Zalo reader, status, own-name lookup and window title against simulated desktops.
#include "conversations/zalo/zalo_reader.hpp"

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "conversations/zalo/zalo_identity.hpp"
#include "read_rows.hpp"
#include "scene_support.hpp"

namespace {

namespace zr = morvik_lib::zalo_reader;
using framework::Json;
using morvik_lib::channel::ConversationKind;
using morvik_lib::channel::ConversationRead;
using morvik_lib::channel::Coverage;
using morvik_lib::channel::Scope;
using morvik_lib::channel::Surface;
using scene_support::at_id;
using scene_support::at_text_id;

using read_rows::Row;
using read_rows::rows;

// What an unpatched zalo_read.json must read as, in list order: author, time, text, own side.
// Several tests compare whole reads with it, so a changed message in that fixture has to be
// changed here too.
const std::vector<Row> k_group_rows = {
    {"Lan", "08:55", "Chiều nay họp nhé", false},
    {"Huy", "08:57", "Ok em", false},
    {"Minh", "09:02", "Mình gửi bản mới trước buổi họp", true},
    {"Huy", "09:03", "Phòng tầng 4 nhé", false},
    {"Lan", "09:05", "[sticker]", false},
};

// The same conversation as a direct one with Lan.
void make_direct(Json& s) {
    // The member count is what makes the fixture's conversation a group. With a last-seen phrase
    // in its place, reads and status both expect a direct one.
    at_id(s, "members")["value"] = "Vừa truy cập";
    // The name is whatever follows the fixed words of the placeholder, here "Lan", and it also
    // becomes the author of the peer's rows.
    at_id(s, "composer")["description"] = "Nhập @, tin nhắn tới Lan";
}

// The fixture carries the select toolbar as hidden. Dropping the key, rather than adding a node,
// brings up the whole toolbar with its copy button.
void show_select_mode(Json& s) { at_id(s, "toolbar").erase("hidden"); }

// Tests load the scene with a small patch, call the reader, then check two things: the answer, and
// what the simulated desktop recorded on the way (pauses, attribute sets, button actions,
// clipboard writes).
class ZaloReader : public scene_support::SceneTest {
protected:
    // A failed read is recorded with its error text, and the test carries on with an empty read
    // instead of dereferencing a missing value. ASSERT_TRUE is no option here, since gtest's fatal
    // assertions need a function returning void.
    ConversationRead read(std::string_view scope) {
        auto result = zr::read_zalo(scope);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : ConversationRead{};
    }
    // The "set" lines of "AXFrontmost", as (pid, value).
    std::vector<std::pair<int, bool>> frontmost_sets() const {
        // Both the pid and the order matter to callers: Zalo must come forward first and our own
        // process last.
        std::vector<std::pair<int, bool>> out;
        for (const auto& line : since_mark({"set"})) {
            if (line["attr"] == "AXFrontmost")
                out.emplace_back(line["pid"].get<int>(), line["value"].get<bool>());
        }
        return out;
    }
};

TEST_F(ZaloReader, UntrustedAndNotRunningAnswerWithANote) {
    load_fixture("zalo_read.json", [](Json& s) { s["trusted"] = false; });
    auto r = read("entire");
    EXPECT_FALSE(r.trusted);
    EXPECT_EQ(r.pid, 0);
    // "entire" was asked for, but nothing was read, so the answer carries Auto and not the
    // requested scope.
    EXPECT_EQ(r.scope, Scope::Auto);
    EXPECT_EQ(r.note, morvik_lib::ax::k_permission_note);
    EXPECT_EQ(r.coverage, (Coverage{true, 0, std::nullopt}));
    EXPECT_TRUE(since_mark({"pgrep", "set", "sleep"}).empty()) << "Zalo is not contacted";

    // No process, and pids that name no process of their own.
    for (const std::string out : {"", "0\n", "-3\n", "zalo\n"}) {
        load_fixture("zalo_read.json", [&](Json& s) {
            // The exit status stays 0, so the printed text alone must lead to "not running":
            // empty, zero, negative or not a number.
            s["pgrep"] = {{"overrides", {{"Zalo", {{"stdout", out}, {"exit", 0}}}}}};
        });
        r = read("entire");
        EXPECT_TRUE(r.trusted) << out;
        EXPECT_EQ(r.note, zr::k_not_running) << out;
        EXPECT_EQ(r.pid, 0) << out;
        EXPECT_TRUE(r.messages.empty()) << out;
        EXPECT_TRUE(since_mark({"createApp", "set"}).empty()) << out;
    }
    // Two Zalo processes: the first line counts, whatever the exit status says.
    load_fixture("zalo_read.json", [](Json& s) {
        // The carriage return checks line ending handling: "200\r" still has to give 200. Exit
        // status 1 must not discard a usable first line.
        s["pgrep"] = {{"overrides", {{"Zalo", {{"stdout", "200\r\n201\n"}, {"exit", 1}}}}}};
    });
    EXPECT_EQ(zr::zalo_pid(), 200);

    // A process without an accessibility element is an error and not a note, so this calls
    // read_zalo directly: the read helper would count the error as a test failure.
    load_fixture("zalo_read.json", [](Json& s) { s["apps"][0]["createFails"] = true; });
    auto failed = zr::read_zalo("entire");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), zr::k_create_failed);
}

TEST_F(ZaloReader, GroupReadsEveryMessageWithAuthorsAndOwnSide) {
    load_fixture("zalo_read.json");
    const auto r = read("entire");
    EXPECT_EQ(rows(r), k_group_rows);
    EXPECT_TRUE(r.trusted);
    EXPECT_EQ(r.pid, 200);
    EXPECT_EQ(r.conversation, "Nhóm Thiết kế");
    EXPECT_EQ(r.kind, ConversationKind::Group);
    EXPECT_EQ(r.scope, Scope::Entire);
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(r.coverage, (Coverage{true, 5, std::nullopt}));
    EXPECT_EQ(r.current_user, "Minh");
    // A pane already on screen: no pause, Zalo is not brought forward, nor are we.
    EXPECT_TRUE(sleeps().empty());
    EXPECT_TRUE(frontmost_sets().empty());
    // Reading switches this attribute on in Zalo and leaves it on afterwards; turning it off is
    // the separate job of clear_enhanced_ui.
    EXPECT_EQ(state()["appAttrs"]["200"]["AXEnhancedUserInterface"], true);

    // "selected" without a highlight reads everything and says so.
    const auto selected = read("selected");
    EXPECT_EQ(selected.scope, Scope::Entire);
    EXPECT_EQ(selected.messages.size(), 5u);
    EXPECT_EQ(selected.note, zr::k_no_highlight_note);
}

TEST_F(ZaloReader, LoopingTreesReadAsWithoutTheLoop) {
    // Each case hangs an extra group under the parent, with the targets as its content: the parent
    // itself, twice over, or nodes above and below it. A walk that did not remember visited nodes
    // would go round or read rows twice.
    const struct {
        std::string parent;
        std::vector<std::string> targets;
    } loops[] = {
        {"win", {"win", "win"}},
        {"pane", {"pane", "win", "list"}},
        {"list", {"list", "list"}},
    };
    for (const auto& loop : loops) {
        // The plain scene gets the same extra group, only empty, so the two runs differ in nothing
        // but the loop.
        load_fixture("zalo_read.json",
                     [&](Json& s) { scene_support::add_group_of(s, loop.parent, {}); });
        const ConversationRead plain = read("entire");
        const auto plain_trips = m_desk->round_trips();
        // The baseline has to be right by itself first; otherwise two equally wrong reads would
        // pass as equal.
        ASSERT_EQ(rows(plain), k_group_rows) << loop.parent;
        load_fixture("zalo_read.json",
                     [&](Json& s) { scene_support::add_group_of(s, loop.parent, loop.targets); });
        EXPECT_EQ(read("entire"), plain) << loop.parent;
        // Equal results are not enough: equal round trips show that the loop costs no extra calls
        // to the desktop either.
        EXPECT_EQ(m_desk->round_trips(), plain_trips) << loop.parent;
    }
}

TEST_F(ZaloReader, DirectConversationNamesThePeer) {
    load_fixture("zalo_read.json", [](Json& s) {
        make_direct(s);
        // This takes the own-name marker away, so the own name cannot be found from this text.
        at_id(s, "me")["value"] = "Minh";
    });
    const auto r = read("auto");
    EXPECT_EQ(r.kind, ConversationKind::Dm);
    EXPECT_EQ(r.conversation, "Lan");
    // Without the "(bạn)" marker a direct conversation names no own author, so no current user.
    EXPECT_EQ(r.current_user, std::nullopt);
    ASSERT_EQ(r.messages.size(), 5u);
    // Peer rows take the conversation's name. Own rows stay without an author, because no own name
    // was found and a direct conversation gives none.
    for (const auto& m : r.messages)
        EXPECT_EQ(m.author, m.is_self ? "" : "Lan") << m.text;

    // Without a placeholder name the first text of the pane outside the list names it.
    load_fixture("zalo_read.json", [](Json& s) {
        make_direct(s);
        // This text lacks the fixed placeholder words, so no name can be cut out of it. The title
        // still holds the group's name, which is why that name comes back for a direct
        // conversation.
        at_id(s, "composer")["description"] = "Soạn tin";
    });
    EXPECT_EQ(read("entire").conversation, "Nhóm Thiết kế");
}

TEST_F(ZaloReader, OwnNameFallsBackToTheFirstNamedOwnRow) {
    load_fixture("zalo_read.json", [](Json& s) {
        // With the marker gone the lookup finds nothing, which leaves the sender shown on an own
        // row as the source of the name.
        at_id(s, "me")["value"] = "Minh";
        auto& list = at_id(s, "list")["children"];
        list.push_back({{"use", "zalo.row"},
                        {"with",
                         {{"side", "own"},
                          {"sender", " Minh T. "},
                          {"text", "xong"},
                          {"time", "09:30"},
                          {"y", 480}}}});
    });
    EXPECT_EQ(morvik_lib::zalo_identity::zalo_self_name(), std::nullopt);
    const auto r = read("entire");
    // The padded sender " Minh T. " comes back trimmed, both as the current user and as the row's
    // author.
    EXPECT_EQ(r.current_user, "Minh T.");
    EXPECT_EQ(r.messages.back().author, "Minh T.");
}

TEST_F(ZaloReader, LandmarkAfterWakingZaloAndOurWindowComesBack) {
    load_fixture("zalo_read.json", [](Json& s) {
        // The pane appears only 700 ms after Zalo is set frontmost, so a reader that merely waited
        // without bringing Zalo forward would never see it.
        at_id(s, "pane")["hidden"] = true;
        s["triggers"] = Json::array(
            {{{"when", {{"set", {{"pid", 200}, {"el", "app"}, {"attr", "AXFrontmost"}}}}},
              {"afterMs", 700},
              {"do", Json::array({{{"show", "pane"}}})}}});
    });
    const auto r = read("entire");
    EXPECT_EQ(rows(r), k_group_rows);
    // The pane is looked for again after each pause of 300 ms. At 300 and 600 ms it is still
    // hidden, at 900 ms the 700 ms have passed, so the third pause is the last.
    EXPECT_EQ(sleeps(), (std::vector<int>{300, 300, 300}));
    // 200 is Zalo and 999 our own process. The second set puts our window back in front once the
    // reading no longer needs Zalo there.
    EXPECT_EQ(frontmost_sets(), (std::vector<std::pair<int, bool>>{{200, true}, {999, true}}));
    EXPECT_EQ(state()["frontmost"], "self");
}

TEST_F(ZaloReader, UnsupportedScreenAfterWakingStillGivesOurWindowBack) {
    // No trigger shows the pane this time, so the wait has to run out.
    load_fixture("zalo_read.json", [](Json& s) { at_id(s, "pane")["hidden"] = true; });
    const auto r = read("selected");
    EXPECT_EQ(r.scope, Scope::Entire);
    EXPECT_EQ(r.note, zr::k_unsupported_note);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.conversation, std::nullopt);
    EXPECT_EQ(r.kind, std::nullopt);
    EXPECT_EQ(r.current_user, std::nullopt);
    EXPECT_EQ(r.coverage, (Coverage{true, 0, std::nullopt}));
    // The wait is bounded: 12 pauses of 300 ms, 3.6 seconds in all, before the screen counts as
    // unsupported.
    EXPECT_EQ(sleeps(), std::vector<int>(12, 300));
    EXPECT_EQ(frontmost_sets(), (std::vector<std::pair<int, bool>>{{200, true}, {999, true}}));
    EXPECT_EQ(state()["frontmost"], "self");
}

TEST_F(ZaloReader, HighlightedTextIsOneMessageWhateverTheScope) {
    for (const auto* scope : {"entire", "auto", "selected"}) {
        // The highlight is only part of the 09:02 message and has spaces around it. It is trimmed,
        // found inside that message, and takes over its author, time and own side, while the text
        // stays the highlighted part.
        load_fixture("zalo_read.json",
                     [](Json& s) { at_text_id(s, "t-own")["selectedText"] = " bản mới "; });
        const auto r = read(scope);
        EXPECT_EQ(r.scope, Scope::Selected) << scope;
        EXPECT_EQ(rows(r), (std::vector<Row>{{"Minh", "09:02", "bản mới", true}})) << scope;
        EXPECT_EQ(r.coverage, (Coverage{true, 1, std::nullopt})) << scope;
        EXPECT_EQ(r.note, "") << scope;
        EXPECT_EQ(r.conversation, "Nhóm Thiết kế") << scope;
    }
    // Matching no message: the peer of a direct conversation, nobody in a group.
    const auto unmatched = [](Json& s) {
        // The highlight sits on the title and its text occurs in no message, so there is no row to
        // take a time or an author from.
        at_id(s, "title")["selectedText"] = "something else entirely";
    };
    load_fixture("zalo_read.json", unmatched);
    EXPECT_EQ(rows(read("entire")), (std::vector<Row>{{"", "", "something else entirely", false}}));
    load_fixture("zalo_read.json", [&](Json& s) {
        unmatched(s);
        make_direct(s);
    });
    // A direct conversation has just one possible peer, so that name can stand in for the author;
    // the time stays empty.
    EXPECT_EQ(rows(read("entire")),
              (std::vector<Row>{{"Lan", "", "something else entirely", false}}));
}

TEST_F(ZaloReader, SelectModeCopiesThroughZalosButtonAndRestoresTheClipboard) {
    load_fixture("zalo_read.json", show_select_mode);
    const auto r = read("entire");
    EXPECT_EQ(r.scope, Scope::Selected);
    // The copied text holds Lan's first message, so the one message is attributed to her.
    EXPECT_EQ(rows(r),
              (std::vector<Row>{{"Lan", "08:55", "Lan: Chiều nay họp nhé\nHuy: Ok em", false}}));
    EXPECT_EQ(r.coverage, (Coverage{true, 2, std::nullopt})) << "the count beside the select word";
    // The copied text is there at the first look, after a single pause of 50 ms.
    EXPECT_EQ(sleeps(), std::vector<int>{50});
    const auto actions = since_mark({"action"});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["el"], "copy");
    // The copy went through the real clipboard, so the earlier content must be back once the text
    // has been taken.
    EXPECT_EQ(state()["clipboard"], "earlier clipboard");

    // Another app writing the clipboard meanwhile wins: nothing is put back.
    load_fixture("zalo_read.json", [](Json& s) {
        show_select_mode(s);
        s["triggers"] = Json::array({{{"when", {{"clipboardRead", {{"count", 2}}}}},
                                      {"do", Json::array({{{"clipboard", "from another app"}}})}}});
    });
    (void)read("entire");
    // Putting the old text back here would destroy what the other app wrote, so the reader has to
    // notice that the clipboard no longer holds its own copy.
    EXPECT_EQ(state()["clipboard"], "from another app");
    EXPECT_TRUE(since_mark({"clipboardWrite"}).empty());
}

TEST_F(ZaloReader, FailedClipboardRestoreIsLoggedAndTheReadGoesOn) {
    morvik_lib::logbuf::install();
    // The log buffer is shared by the whole process; without clearing it, warnings from earlier
    // tests would be counted below.
    morvik_lib::logbuf::clear_logs();
    load_fixture("zalo_read.json", [](Json& s) {
        show_select_mode(s);
        // Only writing fails. The copy button still fills the clipboard, so the message is read
        // and just the restore goes wrong.
        s["clipboard"]["writeError"] = "pbcopy stdin unavailable";
    });
    const auto r = read("entire");
    EXPECT_EQ(r.scope, Scope::Selected);
    EXPECT_EQ(r.messages.size(), 1u);
    std::vector<std::string> warnings;
    for (const auto& e : morvik_lib::logbuf::get_logs()) {
        // Filtering by target keeps log lines of other modules out of the exact comparison.
        if (e.target == "morvik_lib::zalo_reader") warnings.push_back(e.level + " " + e.msg);
    }
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "WARN [zalo_reader] clipboard restore failed: pbcopy stdin unavailable"});
}

TEST_F(ZaloReader, SelectModeCopyThatChangesNothingReadsEverything) {
    load_fixture("zalo_read.json", [](Json& s) {
        show_select_mode(s);
        // The button works but writes the very text that was there before, so a changed clipboard,
        // the sign the reader waits for, never comes.
        at_id(s, "copy")["on"]["AXPress"] = Json::array({{{"clipboard", "earlier clipboard"}}});
    });
    const auto r = read("entire");
    EXPECT_EQ(r.scope, Scope::Entire);
    EXPECT_EQ(rows(r), k_group_rows);
    // The poll gives up after 20 pauses of 50 ms, one second in all, and the read falls back to
    // the full conversation.
    EXPECT_EQ(sleeps(), std::vector<int>(20, 50));
    // Even with nothing gained, the earlier text is written back exactly once.
    const auto writes = since_mark({"clipboardWrite"});
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["text"], "earlier clipboard");
}

TEST_F(ZaloReader, SelectModeWithoutAWorkingCopyButtonSkipsThePoll) {
    // Two ways to have no copy: no button with the expected description, or a button whose press
    // fails. In both the clipboard cannot change, so waiting for it would be wasted time.
    const std::vector<std::function<void(Json&)>> breakages = {
        [](Json& s) { at_id(s, "copy")["description"] = "Chuyển tiếp"; },
        [](Json& s) { at_id(s, "copy")["failActions"] = Json::array({"AXPress"}); },
    };
    for (const auto& breakage : breakages) {
        load_fixture("zalo_read.json", [&](Json& s) {
            show_select_mode(s);
            breakage(s);
        });
        const auto r = read("entire");
        EXPECT_EQ(r.scope, Scope::Entire);
        EXPECT_EQ(r.messages.size(), 5u);
        EXPECT_TRUE(sleeps().empty());
        EXPECT_TRUE(since_mark({"clipboardWrite"}).empty());
        EXPECT_EQ(state()["clipboard"], "earlier clipboard");
    }
}

TEST_F(ZaloReader, AtMostThreeHundredMessages) {
    Json many = Json::array();
    // 320 rows are 20 more than the limit. Their numbered texts, m0 to m319, show which end is
    // cut.
    for (int i = 0; i < 320; ++i) {
        many.push_back({{"use", "zalo.row"},
                        {"with",
                         {{"side", "peer"},
                          {"text", "m" + std::to_string(i)},
                          {"time", "10:00"},
                          {"y", 140 + i}}}});
    }
    load_fixture("zalo_read.json", [&](Json& s) { at_id(s, "list")["children"] = many; });
    const auto r = read("entire");
    ASSERT_EQ(r.messages.size(), 300u);
    // The first 300 in list order are kept, m0 to m299, and the tail is dropped.
    EXPECT_EQ(r.messages.back().text, "m299");
    // The coverage counts the messages returned, not the 320 on screen.
    EXPECT_EQ(r.coverage.read, 300u);
}

TEST_F(ZaloReader, Status) {
    const std::string link = std::string(zr::k_settings_url);
    struct Case {
        std::string name;
        std::function<void(Json&)> patch;
        morvik_lib::channel::ConversationStatus want;
    };
    // The first three cases follow the order of the checks: trust, process, element. Untrusted
    // reports no process although the fixture has one, and a missing element still reports pid 200
    // with an unknown surface, where read_zalo gives an error.
    const std::vector<Case> cases = {
        {"untrusted",
         [](Json& s) { s["trusted"] = false; },
         {false, false, std::nullopt, Surface::unknown(),
          std::string(morvik_lib::ax::k_permission_note), link}},
        {"not running",
         [](Json& s) { s["processes"] = Json::array(); },
         {true, false, std::nullopt, Surface::unknown(), std::string(zr::k_not_running), link}},
        {"no element",
         [](Json& s) { s["apps"][0]["createFails"] = true; },
         {true, true, 200, Surface::unknown(), std::string(zr::k_detected_note), link}},
        {"group",
         [](Json&) {},
         {true, true, 200, Surface::of_conversation(ConversationKind::Group),
          std::string(zr::k_detected_note), link}},
        {"direct",
         make_direct,
         {true, true, 200, Surface::of_conversation(ConversationKind::Dm),
          std::string(zr::k_detected_note), link}},
        {"no pane",
         [](Json& s) { at_id(s, "pane")["hidden"] = true; },
         {true, true, 200, Surface::unsupported(std::string(zr::k_no_landmark)),
          std::string(zr::k_unsupported_note), link}},
    };
    // Each case loads a fresh scene, so the recorded pauses and the frontmost app belong to that
    // case alone.
    for (const auto& c : cases) {
        load_fixture("zalo_read.json", c.patch);
        EXPECT_EQ(zr::zalo_status(), c.want) << c.name;
        // The status only looks: no pause and nothing brought forward.
        EXPECT_TRUE(sleeps().empty()) << c.name;
        EXPECT_EQ(state()["frontmost"], "self") << c.name;
    }
}

TEST_F(ZaloReader, OwnNameTitleAndCleanUp) {
    load_fixture("zalo_read.json");
    EXPECT_EQ(morvik_lib::zalo_identity::zalo_self_name(), "Minh");
    EXPECT_EQ(zr::focused_window_title(), "Zalo - Nhóm Thiết kế");
    // This undoes what reading leaves behind: the attribute is explicitly set to false.
    zr::clear_enhanced_ui();
    EXPECT_EQ(state()["appAttrs"]["200"]["AXEnhancedUserInterface"], false);

    load_fixture("zalo_read.json", [](Json& s) { s["trusted"] = false; });
    // Unlike the name lookup below, the title needs trust before it gives anything.
    EXPECT_EQ(zr::focused_window_title(), std::nullopt);
    // The own-name lookup makes no trust check; without trust it simply finds nothing.
    EXPECT_EQ(morvik_lib::zalo_identity::zalo_self_name(), std::nullopt);

    load_fixture("zalo_read.json", [](Json& s) {
        // VoiceOver relies on the same attribute, so while it runs the clean-up must leave Zalo's
        // setting alone and send no set at all.
        s["processes"].push_back({{"pid", 7}, {"name", "VoiceOver"}});
    });
    zr::clear_enhanced_ui();
    EXPECT_TRUE(since_mark({"set"}).empty());
}

// The tests above compare notes with the constants themselves and would not notice a changed
// wording. The literals here do.
TEST(ZaloTexts, NotesWordForWord) {
    EXPECT_EQ(morvik_lib::ax::k_permission_note,
              "Accessibility permission not granted. Open System Settings → Privacy & Security → "
              "Accessibility, enable Yoss (Morvik), then try again.");
    EXPECT_EQ(zr::k_unsupported_note,
              "This Zalo screen isn't supported — open a 1:1 or group conversation.");
    EXPECT_EQ(zr::k_no_highlight_note,
              "No highlighted text found in Zalo — read the full conversation instead.");
}

TEST(ZaloSurface, GroupWordsInAnyCase) {
    // The capitals include accented letters, so lowering only ASCII would miss "THÀNH VIÊN".
    EXPECT_EQ(zr::classify_surface(true, "Nhóm 5 THÀNH VIÊN"),
              Surface::of_conversation(ConversationKind::Group));
    // A community counts as a group even without a member count in the text.
    EXPECT_EQ(zr::classify_surface(true, "Cộng đồng Hà Nội"),
              Surface::of_conversation(ConversationKind::Group));
    EXPECT_EQ(zr::classify_surface(true, "Lan"), Surface::of_conversation(ConversationKind::Dm));
    // Without the landmark the text is not considered: even a member count gives an unsupported
    // surface.
    EXPECT_EQ(zr::classify_surface(false, "5 thành viên"),
              Surface::unsupported(std::string(zr::k_no_landmark)));
}

} // namespace
