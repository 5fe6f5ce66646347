// The WhatsApp insertion and its clipboard fall-back against simulated desktops.
#include "conversations/whatsapp/whatsapp_insert.hpp"

#include <gtest/gtest.h>

#include "conversations/whatsapp/whatsapp_reader.hpp"
#include "scene_support.hpp"

namespace {

namespace wi = morvik_lib::whatsapp_insert;
namespace wr = morvik_lib::whatsapp_reader;
using framework::Json;
using morvik_lib::model::InsertResult;
using scene_support::at_id;

// Checks that an insertion into WhatsApp writes the trimmed text to the message box, reads it
// back, and copies it to the clipboard when there is no box or the box does not hold what was
// written. Each test loads a chat desktop, patches it to force one outcome, runs the insertion and
// then inspects the simulated state and the recorded operations. A load starts that record anew,
// so checks speak only of the latest load. In the expected results the first flag stands for
// inserted, the second for copied.
class WhatsAppInsert : public scene_support::SceneTest {
protected:
    InsertResult insert(std::string_view text) {
        auto result = wi::insert_whatsapp(text);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : InsertResult{};
    }
    std::string error_of(std::string_view text) {
        auto result = wi::insert_whatsapp(text);
        // The placeholder lets a test that expects an error fail with a readable message when the
        // insertion succeeds.
        return result ? "(no error)" : result.error();
    }
    std::string box() const { return state()["fields"]["wa-box"].get<std::string>(); }
    // The writes since the mark, as "el attr value".
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& line : since_mark({"set"})) {
            out.push_back(line["el"].get<std::string>() + " " + line["attr"].get<std::string>() +
                          " " + line["value"].dump());
        }
        return out;
    }
};

TEST_F(WhatsAppInsert, AcceptedValueIsReadBack) {
    // With nothing in front at the start, the 300 found in front at the end can only come from the
    // insertion's own AXFrontmost write.
    load_fixture("whatsapp_chat.json", [](Json& s) { s["frontmost"] = nullptr; });
    EXPECT_EQ(insert("\n  Table for four at 7 \u2705  "), (InsertResult{true, false, ""}));
    EXPECT_EQ(box(), "Table for four at 7 \u2705");
    // Comparing the whole list fixes the order as well: the app comes to the front first, then the
    // box is written once and nothing else is set.
    EXPECT_EQ(writes(),
              (std::vector<std::string>{"app AXFrontmost true",
                                        "wa-box AXValue \"Table for four at 7 \u2705\""}));
    EXPECT_EQ(sleeps(), (std::vector<int>{60}));
    EXPECT_EQ(state()["frontmost"], 300);
    EXPECT_EQ(state()["clipboard"], "earlier clipboard");
}

TEST_F(WhatsAppInsert, UnconfirmedOrMissingBoxFallsBackToTheClipboard) {
    const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
        {"store-other",
         [](Json& s) {
             at_id(s, "wa-box")["field"] = {{"onSet", {{"store", "something else"}}}};
         }},
        {"reject",
         [](Json& s) {
             at_id(s, "wa-box")["field"] = {{"onSet", "reject"}};
         }},
        {"ignore",
         [](Json& s) {
             at_id(s, "wa-box")["field"] = {{"onSet", "ignore"}};
         }},
        // A text area whose value is not settable is no message box.
        {"not settable",
         [](Json& s) {
             at_id(s, "wa-box")["field"] = {{"settable", false}};
         }},
        {"no box", [](Json& s) { at_id(s, "wa-box")["role"] = "AXStaticText"; }},
    };
    for (const auto& [name, patch] : cases) {
        load_fixture("whatsapp_chat.json", patch);
        EXPECT_EQ(insert(" See you then "), (InsertResult{false, true, ""})) << name;
        EXPECT_EQ(state()["clipboard"], "See you then") << name;
        const auto copies = since_mark({"clipboardWrite"});
        // Exactly one copy, so a failed value write does not leave a second clipboard write
        // behind.
        ASSERT_EQ(copies.size(), 1u) << name;
        EXPECT_EQ(copies[0]["text"], "See you then");
    }
    // The record now holds only the last case, the one without a box; the cases before it are not
    // covered by this check.
    EXPECT_TRUE(sleeps().empty()) << "no read-back without a box";
}

TEST_F(WhatsAppInsert, ClipboardFailureIsTheError) {
    load_fixture("whatsapp_chat.json", [](Json& s) {
        at_id(s, "wa-box")["field"] = {{"onSet", "reject"}};
        s["clipboard"]["writeError"] = "pbcopy stdin unavailable";
    });
    // The clipboard is the last resort, so its failure reaches the caller word for word instead of
    // becoming a result with both flags false.
    EXPECT_EQ(error_of("hi"), "pbcopy stdin unavailable");
    EXPECT_EQ(state()["clipboard"], "earlier clipboard");
}

TEST_F(WhatsAppInsert, BlankTextPermissionAndProcess) {
    load_fixture("whatsapp_chat.json");
    EXPECT_EQ(insert(" \t\n"), (InsertResult{false, false, ""}));
    // No pgrep either: blank text is settled before the process is even looked for.
    EXPECT_TRUE(since_mark({"pgrep", "set", "clipboardWrite"}).empty());
    EXPECT_EQ(box(), "");

    load_fixture("whatsapp_chat.json", [](Json& s) { s["trusted"] = false; });
    EXPECT_EQ(error_of("hi"), morvik_lib::ax::k_permission_note);
    load_fixture("whatsapp_chat.json", [](Json& s) {
        // A pid of 0 counts as no process although pgrep reports success.
        s["pgrep"] = {{"overrides", {{"WhatsApp", {{"stdout", "0\n"}, {"exit", 0}}}}}};
    });
    EXPECT_EQ(error_of("hi"), wr::k_not_running);
    load_fixture("whatsapp_chat.json", [](Json& s) { s["apps"][0]["createFails"] = true; });
    EXPECT_EQ(error_of("hi"), wr::k_create_failed);
    EXPECT_TRUE(since_mark({"set", "clipboardWrite"}).empty());
}

} // namespace
