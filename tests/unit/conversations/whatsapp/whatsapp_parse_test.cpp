// The pure work on WhatsApp's row labels and snapshots.
#include "conversations/whatsapp/whatsapp_parse.hpp"

#include <gtest/gtest.h>

namespace morvik_lib::whatsapp_parse {
// Pins down how WhatsApp's accessibility labels become messages: cleaning a label, finding the
// times in it, splitting it into text, time, author and side, and choosing the group that holds
// the rows. The tests work on nodes built by hand, so no desktop is needed. Times come first,
// because a row is split around the time that its trailer, its title or its being the only one
// selects. GoogleTest finds this printer by argument-dependent lookup, which is why it stands in
// the namespace of ParsedLabel, and uses it to show readable values on a mismatch.
void PrintTo(const ParsedLabel& p, std::ostream* os) {
    *os << "{text=\"" << p.text << "\" time=\"" << p.time << "\" author=\"" << p.author
        << "\" self=" << p.is_self << "}";
}
} // namespace morvik_lib::whatsapp_parse

namespace {

namespace wp = morvik_lib::whatsapp_parse;
using morvik_lib::model::Node;

// The defaults make an unselected row: an empty value, with x at 0 for tests in which the position
// plays no part.
Node text_node(std::string description, std::string value = "", double x = 0) {
    Node node;
    node.role = "AXStaticText";
    node.description = std::move(description);
    node.value = std::move(value);
    node.x = x;
    return node;
}

Node group(std::vector<Node> children, std::string description = "") {
    Node node;
    node.role = "AXGroup";
    node.description = std::move(description);
    node.children = std::move(children);
    return node;
}

std::vector<std::string> times(std::string_view label) {
    std::vector<std::string> out;
    for (const auto& c : wp::standalone_time_candidates(label)) {
        // Cuts out only the time token, so a day word before it does not show here: "Yesterday
        // 9:05" yields "9:05".
        out.emplace_back(label.substr(c.token_start, c.token_end - c.token_start));
    }
    return out;
}

TEST(WhatsAppParse, NormalizeRemovesMarksAndIsolatesOnly) {
    // The space left over once the marks are gone is trimmed too, so the order is marks first,
    // then trimming.
    EXPECT_EQ(wp::normalize_label("\u200E \u2068Ann\u2069 \u200F"), "Ann");
    // A no-break space at the end is trimmed like any space, while a zero-width space inside the
    // label stays.
    EXPECT_EQ(wp::normalize_label("a\u200Bb\u00A0"), "a\u200Bb");
    EXPECT_EQ(wp::normalize_label(""), "");
}

TEST(WhatsAppParse, StandaloneTimes) {
    // An hour has at most two digits and minutes exactly two. In "123:45" the scan therefore still
    // finds "23:45" from the second digit on, whereas "12:34:56" gives nothing because another
    // colon follows.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"message, See you at 5:30, 10:32 AM, Received from ~Alice", {"5:30", "10:32 AM"}},
        {"9:05", {"9:05"}},
        {"x, 10:32 pm", {"10:32 pm"}},
        {"12:34:56, x", {}},
        {"3:5, x", {}},
        {"10:3, x", {}},
        {"123:45, x", {"23:45"}},
        // A time glued to the next word, or followed by a narrow no-break space, stands alone
        // nowhere.
        {"at 9:05pm, x", {}},
        {"message, Hi, 10:32\u202FAM, Read", {}},
        {"Yesterday 9:05, Received in Team", {"9:05"}},
    };
    for (const auto& [label, expected] : cases)
        EXPECT_EQ(times(label), expected) << label;

    const std::string label = "message, Hi, Yesterday 9:05, Read";
    const auto candidates = wp::standalone_time_candidates(label);
    ASSERT_EQ(candidates.size(), 1u);
    // The offsets are the start of the comma-separated part, the start of the time and its end.
    // "Yesterday" begins at 13, after "message, Hi, "; "9:05" begins at 23 and ends before 27.
    EXPECT_EQ(candidates[0], (wp::TimeCandidate{13, 23, 27}));
    // The token end takes in AM even with a letter glued on, giving 7; rejecting such a time is
    // left to the standalone check. Mixed case "Am" is not taken, so the token ends at 4, after
    // the minutes.
    EXPECT_EQ(wp::time_token_end("9:05 AMx", 0), 7u);
    EXPECT_EQ(wp::time_token_end("9:05 Am", 0), 4u);
}

TEST(WhatsAppParse, Rows) {
    // The title is optional because it matters only when the label alone does not settle which
    // time is the message's.
    struct Case {
        std::string label;
        double x;
        std::optional<std::string> title;
        std::optional<wp::ParsedLabel> expected;
    };
    using P = wp::ParsedLabel;
    // In the second case both 5:30 and 10:32 AM stand alone, but the trailer "Received from"
    // follows the latter, so 5:30 stays in the text. A trailer also decides the side: those rows
    // have x 0 and are own or received by wording alone. When nothing but the sender stands before
    // the time, as in "Message from Bob, 9:05", the name becomes the text and the author stays
    // empty. Only one leading mark of a sender is dropped, so "Maybe ~Carol" keeps its tilde.
    const std::vector<Case> cases = {
        {"Your message, Hello, how are you?, 10:32 AM, Delivered",
         0,
         {},
         P{"Hello, how are you?", "10:32 AM", "", true}},
        {"message, See you at 5:30, 10:32 AM, Received from ~Alice",
         0,
         {},
         P{"See you at 5:30", "10:32 AM", "Alice", false}},
        {"Message from Bob, Hi all, 9:05, Received in Team",
         0,
         {},
         P{"Hi all", "9:05", "Bob", false}},
        {"Message from Bob, 9:05, Received in Team", 0, {}, P{"Bob", "9:05", "", false}},
        {"Photo from \u2068+44 (20) 7946-0958\u2069, 9:05, Received in Team",
         0,
         {},
         P{"[media]", "9:05", "+442079460958", false}},
        {"Video from Ann, 9:05, Received in Team", 0, {}, P{"[media]", "9:05", "Ann", false}},
        {"Sticker, 9:05, Received in Team", 0, {}, P{"[media]", "9:05", "", false}},
        {"message, yo, 9:05, Received from Maybe ~Carol", 0, {}, P{"yo", "9:05", "~Carol", false}},
        {"message, yo, 9:05, Received from ~ Maybe Dan",
         0,
         {},
         P{"yo", "9:05", "Maybe Dan", false}},
        {"message, yo, 9:05, Received from +1 555, 010-9999",
         0,
         {},
         P{"yo", "9:05", "+1555 0109999", false}},
        {"message, Hi, Yesterday 9:05, Sent to Ann", 0, {}, P{"Hi", "Yesterday 9:05", "", true}},
        {"message, Hi, 9:05, Received from ", 0, {}, P{"Hi", "9:05", "", false}},
        {"Audio, 9:05, Read", 0, {}, P{"[media]", "9:05", "", true}},
        {"message, View Once photo, 9:05, Received from Bob",
         0,
         {},
         P{"[ephemeral message]", "9:05", "Bob", false}},
        {"Photo, disappearing message, 9:05, Sent",
         0,
         {},
         P{"[ephemeral message]", "9:05", "", true}},
        // No trailer: the single time is read and the row's side decides whether it is own.
        {"message, Hi, 10:32 AM, Edited, Received from Bob",
         900,
         {},
         P{"Hi", "10:32 AM", "", true}},
        {"message, Hi, 10:32 AM, Edited, Received from Bob",
         700,
         {},
         P{"Hi", "10:32 AM", "", false}},
        {"Hi there, 10:32 AM, Pinned", 700, {}, P{"Hi there", "10:32 AM", "", false}},
        // Two times and no trailer: only a title picks one, the last before the title's last
        // occurrence.
        {"message, at 9:00, then 9:30, from Team, x", 0, {}, std::nullopt},
        {"message, at 9:00, then 9:30, from Team, x", 0, "\u2068Team\u2069",
         P{"at 9:00", "then 9:30", "", false}},
        {"message, at 9:00, then 9:30, from Team, x", 0, "Nobody", std::nullopt},
        {"message, at 9:00, then 9:30, from Team, x", 0, "  ", std::nullopt},
        // Skipped: an empty body, no time at all.
        {"Your message, , 10:32 AM, Sent", 0, {}, std::nullopt},
        {"message,   , 10:32 AM, Received from Bob", 0, {}, std::nullopt},
        {"message, Hi, Received from Bob", 0, {}, std::nullopt},
        {"", 0, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto row = text_node(c.label, "", c.x);
        // The 800 is what a row's x is held against when there is no trailer: a row at 900 counts
        // as own, one at 700 as received.
        EXPECT_EQ(wp::parse_row(row, c.title, 800), c.expected) << c.label;
    }
}

TEST(WhatsAppParse, RowsAndContainer) {
    EXPECT_TRUE(wp::is_message_row(text_node("message, Hi, 9:05, Read")));
    // A selected row is not a plain message row; the two predicates divide rows by their value, so
    // code that wants both kinds has to ask both.
    EXPECT_FALSE(wp::is_message_row(text_node("message, Hi, 9:05, Read", "selected")));
    EXPECT_FALSE(wp::is_message_row(text_node("message Hi, 9:05")));        // one separator
    EXPECT_FALSE(wp::is_message_row(text_node("message, Hi, noon, Read"))); // no time
    // The value is cleaned of marks and spaces and compared without regard to case.
    EXPECT_TRUE(
        wp::is_selected_message_row(text_node("message, Hi, 9:05, Read", "\u200E Selected ")));
    EXPECT_FALSE(wp::is_selected_message_row(text_node("message, Hi, 9:05, Read", "")));
    auto button = text_node("message, Hi, 9:05, Read");
    // The same label on a button is no row: the role counts as much as the text.
    button.role = "AXButton";
    EXPECT_FALSE(wp::is_message_row(button));

    const auto row = [] { return text_node("message, Hi, 9:05, Read"); };
    // Visited last child first: the later group of two rows is met first and keeps its place.
    Node root = group({group({row(), row()}, "first"), group({row(), row()}, "second"),
                       group({group({row()}, "nested")}, "outer")});
    // Only direct children count. Counted in depth, the root would win with five rows instead of
    // one of the groups with two.
    const auto* container = wp::find_message_container(root);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->description, "second");
    // A selected row counts towards its group as well, so "first" now has three rows against two
    // and wins in spite of the visiting order.
    root.children[0].children.push_back(text_node("x, 9:06, Sent", "selected"));
    EXPECT_EQ(wp::find_message_container(root)->description, "first");
    EXPECT_EQ(wp::find_message_container(group({text_node("Today")})), nullptr);
}

TEST(WhatsAppParse, ToMessageNamesOwnMessages) {
    const wp::ParsedLabel own{"Hi", "9:05", "", true};
    // A missing or blank own name falls back to "You"; a given one is trimmed.
    EXPECT_EQ(wp::to_message(own, std::nullopt).author, "You");
    EXPECT_EQ(wp::to_message(own, " \t").author, "You");
    EXPECT_EQ(wp::to_message(own, "  Minh Tran ").author, "Minh Tran");
    // A received message keeps its own author, whatever own name is passed.
    const auto received = wp::to_message({"Hi", "9:05", "Bob", false}, "Minh");
    EXPECT_EQ(received, (morvik_lib::model::Message{"Bob", "9:05", "Hi", false, {}}));
}

TEST(WhatsAppParse, PhoneShaped) {
    // Spaces, brackets, hyphens and dots are allowed between and after the digits. Leading blanks,
    // the no-break space included, are skipped, but a trailing tab spoils the match. The plus is
    // required, and five digits are too few.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"+44 20 7946 0958", true},
        {" \u00A0+44 20 7946 0958", true},
        {"+(1) 555-0100.", true},
        {"+12345", false},
        {"+44 20 7946 0958\t", false},
        {"44 20 7946 0958", false},
        {"+", false},
        {"+44 20 79x46 0958", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(wp::is_phone_shaped(text), expected) << text;
}

} // namespace
