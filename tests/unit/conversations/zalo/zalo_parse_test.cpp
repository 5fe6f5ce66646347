// The Zalo message parser over hand-built snapshots.
#include "conversations/zalo/zalo_parse.hpp"

#include <gtest/gtest.h>

namespace {

namespace zp = morvik_lib::zalo_parse;
using morvik_lib::model::Message;
using morvik_lib::model::Node;
using zp::Conversation;

const std::string k_glyph = "\uE001\uF8FF";

Node text(std::string value, double x = 0, double width = 0) {
    Node node;
    node.role = "AXStaticText";
    node.value = std::move(value);
    node.x = x;
    node.width = width;
    return node;
}

Node image(double x = 0, double width = 0) {
    Node node;
    node.role = "AXImage";
    node.x = x;
    node.width = width;
    return node;
}

Node group(std::vector<Node> children, double x = 0, double width = 0) {
    Node node;
    node.role = "AXGroup";
    node.children = std::move(children);
    node.x = x;
    node.width = width;
    return node;
}

// A row as Zalo lays one out: optional avatar and sender, the bubble, optional extras, the time.
// Peer bubbles start at 372, own ones at 700; the list spans 360 to 1080 (centre 720).
Node row(double x, std::vector<Node> bubble, std::string time, std::vector<Node> before = {},
         std::vector<Node> after = {}) {
    std::vector<Node> children = std::move(before);
    children.push_back(group(std::move(bubble), x + 48, 300));
    for (auto& extra : after)
        children.push_back(std::move(extra));
    children.push_back(text(std::move(time), x + 320, 36));
    return group(std::move(children), x, 380);
}

Node peer(std::string body, std::string time, std::vector<Node> before = {},
          std::vector<Node> after = {}) {
    return row(372, {text(std::move(body), 432, 260)}, std::move(time), std::move(before),
               std::move(after));
}

Node own(std::string body, std::string time) {
    return row(700, {text(std::move(body), 760, 260)}, std::move(time));
}

Node list(std::vector<Node> rows, double width = 720) {
    Node node = group(std::move(rows), 360, width);
    node.subrole = "AXDocumentArticle";
    return node;
}

struct Row {
    std::string author, time, text;
    bool is_self;
    bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const std::vector<Message>& messages) {
    std::vector<Row> out;
    for (const auto& m : messages)
        out.push_back({m.author, m.time, m.text, m.is_self});
    return out;
}

TEST(ZaloParse, TextClassifiers) {
    struct Case {
        std::string text;
        bool time, separator, meta, shortcode;
    };
    const std::vector<Case> cases = {
        {"09:05", true, false, true, false},
        {"  23:59 ", true, false, true, false},
        {"9:05", false, false, false, false},
        {"23:60", false, false, false, false},
        {"24:00", false, false, false, false},
        {"12:30:00", false, false, false, false},
        {"ab:cd", false, false, false, false},
        {"Hôm qua", false, true, true, false},
        {"HÔM NAY", false, true, true, false},
        {"08:15 hôm nay", false, true, true, false},
        {"08:15  hôm nay", false, false, false, false},
        {"8:15 hôm nay", false, false, false, false},
        {"Thứ Hai, 12/03/2024", false, true, true, false},
        {"1/2/24", false, true, true, false},
        {"12/03", false, false, false, false},
        {"12/03/2024a", false, false, false, false},
        {"12//2024", false, false, false, false},
        {"hôm kia", false, false, false, false},
        {k_glyph, false, false, true, false},
        {" " + k_glyph + " ", false, false, true, false},
        {k_glyph + "a", false, false, false, false},
        {"", false, false, false, false},
        {":O", false, false, false, true},
        {":o", false, false, false, true},
        {":>", false, false, false, true},
        {"/-strong", false, false, false, true},
        {"/-", false, false, false, true},
        {" :-h ", false, false, false, true},
        {":-((", false, false, false, true},
        {":-))", false, false, false, true},
        {":0", false, false, false, false},
        {"/", false, false, false, false},
        {":-)", false, false, false, false},
        {":-hh", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zp::is_zalo_time(c.text), c.time) << c.text;
        EXPECT_EQ(zp::is_date_separator(c.text), c.separator) << c.text;
        EXPECT_EQ(zp::is_meta(c.text), c.meta) << c.text;
        EXPECT_EQ(zp::is_reaction_shortcode(c.text), c.shortcode) << c.text;
    }
    EXPECT_FALSE(zp::is_real_text({"HD", 0, false}));
    EXPECT_FALSE(zp::is_real_text({"", 0, true}));
    EXPECT_TRUE(zp::is_real_text({"ok", 0, false}));
}

TEST(ZaloParse, ReactionBadgesAreNeitherRowsNorText) {
    // An image with a shortcode is no message, with or without a time.
    EXPECT_FALSE(zp::is_message_ish(group({image(), text(":>")})));
    EXPECT_FALSE(zp::is_message_ish(group({image(), text(":>"), text("09:00")})));
    // An image with a time is one.
    EXPECT_TRUE(zp::is_message_ish(group({image(), text("09:00")})));
    EXPECT_FALSE(zp::is_message_ish(text("hello")));
    EXPECT_FALSE(zp::is_message_ish(group({text("Tin nhắn"), text("Lan")})));
    EXPECT_TRUE(zp::is_message_ish(group({text("Tin nhắn"), text("09:00")})));

    // Beside the bubble the badge reaches neither the text nor the own-side extent: a badge text
    // far right would otherwise make the row look own.
    Node with_badge = peer("see you", "09:00", {}, {group({image(), text("/-heart", 1000, 60)})});
    auto parsed = zp::parse_row(with_badge, Conversation::direct, zp::Frames::with, 720);
    EXPECT_EQ(parsed.text, "see you");
    EXPECT_FALSE(parsed.is_self);
    // Inside the bubble beside real text, the shortcode is part of the text.
    Node inside = row(372, {text("nice", 432, 100), text(":>", 540, 20), image()}, "09:01");
    EXPECT_EQ(zp::parse_row(inside, Conversation::direct, zp::Frames::with, 720).text, "nice :>");
}

TEST(ZaloParse, OwnSideByTheBubbleAgainstTheListCentre) {
    const auto messages = zp::extract_messages(list({peer("hi", "09:00"), own("hello", "09:01")}),
                                               Conversation::direct, " Minh ", " Lan ");
    EXPECT_EQ(rows(messages),
              (std::vector<Row>{{"Lan", "09:00", "hi", false}, {"Minh", "09:01", "hello", true}}));
    // Without frames no row is own; without names the authors stay empty.
    const auto flat = zp::extract_messages(list({peer("hi", "09:00"), own("hello", "09:01")}, 0),
                                           Conversation::direct, std::nullopt, std::nullopt);
    EXPECT_EQ(rows(flat),
              (std::vector<Row>{{"", "09:00", "hi", false}, {"", "09:01", "hello", false}}));
}

TEST(ZaloParse, GroupSendersAndCarrying) {
    const auto messages = zp::extract_messages(
        list({
            peer("first", "09:00", {image(372, 36), text("HD", 420), text("Lan", 420)}),
            peer("second", "09:01"), // no name, no avatar: Lan's
            own("mine", "09:02"),
            peer("third", "09:03"), // the own row in between changes nothing
            peer("fourth", "09:04", {text("Huy", 420)}),
            peer("fifth", "09:05"),
            // No direct sender but an avatar: the first real text after it names the sender.
            row(372, {image(372, 36), text("Mai", 420), text("from the leaves", 432, 200)},
                "09:06"),
            // Avatar, sender, and only a picture in the bubble.
            row(372, {image(372, 36), text("Mai", 420), image(432, 200)}, "09:07"),
        }),
        Conversation::group, "Minh", "Team");
    EXPECT_EQ(rows(messages), (std::vector<Row>{{"Lan", "09:00", "first", false},
                                                {"Lan", "09:01", "second", false},
                                                {"Minh", "09:02", "mine", true},
                                                {"Lan", "09:03", "third", false},
                                                {"Huy", "09:04", "fourth", false},
                                                {"Huy", "09:05", "fifth", false},
                                                {"Mai", "09:06", "from the leaves", false},
                                                {"Mai", "09:07", "[image]", false}}));
}

TEST(ZaloParse, StickersImagesAndAttachments) {
    Node sticker = peer(k_glyph, "09:00");
    EXPECT_EQ(zp::parse_row(sticker, Conversation::direct, zp::Frames::with, 720).text,
              "[sticker]");
    Node named_sticker = peer(k_glyph, "09:00", {text("Lan", 420)});
    EXPECT_EQ(zp::parse_row(named_sticker, Conversation::group, zp::Frames::with, 720).text,
              "[sticker]");
    // On the leaf path a glyph is no text: an image makes "[image]", nothing makes "[attachment]".
    EXPECT_EQ(zp::parse_row(sticker, Conversation::group, zp::Frames::with, 720).text,
              "[attachment]");
    Node picture = row(372, {image(432, 200)}, "09:00");
    EXPECT_EQ(zp::parse_row(picture, Conversation::group, zp::Frames::with, 720).text, "[image]");
    EXPECT_EQ(zp::parse_row(picture, Conversation::direct, zp::Frames::with, 720).text,
              "[attachment]");
}

TEST(ZaloParse, RowDiscovery) {
    // One message-like child beside a text of the node's own: the node is the row.
    Node wrapper = group({text("Lan"), peer("hello", "09:00")});
    const Node outer = group({wrapper});
    std::vector<const Node*> found;
    zp::message_rows::walk(outer, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->children.size(), 2u);
    // Without that text the walk descends into the one child until rows part.
    Node inner = group({peer("a", "09:00"), peer("b", "09:01")});
    const Node nested = group({group({inner})});
    found.clear();
    zp::message_rows::walk(nested, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1]->children[0].children[0].value, "b");
    // The message box is never a row.
    Node box = group({text("draft text")});
    box.description = "Nhập @, tin nhắn tới Lan";
    const Node with_box = group({peer("a", "09:00"), box});
    found.clear();
    zp::message_rows::walk(with_box, found);
    EXPECT_EQ(found.size(), 1u);
}

TEST(ZaloParse, ConversationNameFromThePlaceholder) {
    Node box = group({});
    box.description = "  Nhập @, tin nhắn tới  Nhóm Thiết kế ";
    EXPECT_EQ(zp::name_from_composer_placeholder(group({text("x"), box})), "Nhóm Thiết kế");
    Node as_text = text("Nhập @, tin nhắn tới Lan");
    EXPECT_EQ(zp::name_from_composer_placeholder(group({as_text})), "Lan");
    box.description = "Nhập @, tin nhắn tới   ";
    EXPECT_EQ(zp::name_from_composer_placeholder(box), std::nullopt);
    box.description = "Nhập @, tin nhắn";
    EXPECT_EQ(zp::placeholder_text(box), std::nullopt);
}

} // namespace
