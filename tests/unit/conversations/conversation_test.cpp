/*
 * Checks how a list of messages is cut down and turned into text. Small builders make messages
 * whose text gives their position, so a test can tell which ones survived. The cutting side goes
 * from the rule for today's messages, through the narrowing of a channel read, to select, which
 * combines today's tail with a window of sixty. The text side covers the transcript, reactions,
 * the author roster and the escaping of line breaks. The tests share no state.
 */
#include "conversations/conversation.hpp"

#include <gtest/gtest.h>

namespace conv = morvik_lib::conversation;
namespace ch = morvik_lib::channel;
using morvik_lib::model::Message;

namespace {

// Takes the time first because most tests vary that, while Message itself starts with the author.
Message at(std::string time, std::string text = "x", std::string author = "A") {
    return Message{std::move(author), std::move(time), std::move(text), false, {}};
}

// Texts run from "1" to n, so a text is also a position. The time "Mon" does not count as today,
// so narrowing finds nothing to keep and leaves such a list whole.
std::vector<Message> numbered(int n) {
    std::vector<Message> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(at("Mon", std::to_string(i)));
    return out;
}

// Puts a comma after each text, the last one included, hence "3,4," below.
std::string texts(const std::vector<Message>& messages) {
    std::string out;
    for (const Message& m : messages)
        out += m.text + ",";
    return out;
}

TEST(MessagesToday, WordRuleOnTheTimeText) {
    struct Case {
        const char* time;
        bool today;
    };
    // The time must begin with "today" in any letter case, and the next byte must not be an ASCII
    // letter, digit or underscore. The bytes of an accented letter therefore end the word, while a
    // leading blank already spoils the match.
    const Case cases[] = {{"today", true},   {"Today 9:41 AM", true}, {"TODAY,", true},
                          {"toDay.", true},  {"today\xC3\xA9", true}, {"todays", false},
                          {"today1", false}, {"today_", false},       {"toda", false},
                          {"", false},       {" today", false},       {"Yesterday", false}};
    for (const Case& c : cases) {
        // A match drops the older message and leaves one. Without a match the list is returned
        // whole, which gives two, not zero.
        const auto kept = conv::messages_today({at("Mon", "old"), at(c.time, "new")});
        EXPECT_EQ(kept.size(), c.today ? 1u : 2u) << c.time;
    }
    // The tail from the first message of today, later times whatever they are.
    const auto tail = conv::messages_today(
        {at("", "1"), at("Yesterday", "2"), at("Today 1:00 PM", "3"), at("Yesterday", "4")});
    EXPECT_EQ(texts(tail), "3,4,");
}

TEST(NarrowReadToToday, OnlyChannelReadsAndCoverageFollows) {
    ch::ConversationRead read;
    read.scope = ch::Scope::Channel;
    read.messages = {at("Yesterday"), at("Today 9:00"), at("Today 9:05")};
    read.coverage = {true, 3, 40};
    const auto narrowed = conv::narrow_read_to_today(read);
    EXPECT_EQ(narrowed.messages.size(), 2u);
    // The middle number follows the messages kept, from 3 to 2, while the flag and the 40 stay as
    // they were.
    EXPECT_EQ(narrowed.coverage, (ch::Coverage{true, 2, 40}));

    // The messages still include today's, so the scope alone keeps this read unchanged.
    read.scope = ch::Scope::Thread;
    EXPECT_EQ(conv::narrow_read_to_today(read), read);

    ch::ConversationRead none;
    none.scope = ch::Scope::Channel;
    none.messages = numbered(300);
    // 999 deliberately disagrees with the 300 messages: a recount would turn it into 300 and fail
    // the comparison.
    none.coverage = {true, 999, std::nullopt}; // untouched when nothing is dropped
    EXPECT_EQ(conv::narrow_read_to_today(none), none);
}

TEST(Select, WindowOfSixtyAndTheFirstMessageForLongSummaries) {
    struct Case {
        const char* action;
        ch::Scope scope;
        int count;
        std::size_t size;
        const char* first;
        const char* last;
    };
    // For 200 messages the window is 141 to 200. A summary of a thread or focused conversation
    // also gets message 1 in front, making 61. With 60 messages the window already starts at 1, so
    // nothing is added twice. The action is matched with its case, so "Summarize" gets the plain
    // window.
    const Case cases[] = {
        {"summarize", ch::Scope::Thread, 200, 61, "1", "200"},
        {"summarize", ch::Scope::FocusedConversation, 61, 61, "1", "61"},
        {"summarize", ch::Scope::Thread, 60, 60, "1", "60"},
        {"summarize", ch::Scope::Entire, 200, 60, "141", "200"},
        {"draft", ch::Scope::Thread, 200, 60, "141", "200"},
        {"Summarize", ch::Scope::Thread, 200, 60, "141", "200"},
        {"evaluate", ch::Scope::Auto, 3, 3, "1", "3"},
    };
    for (const Case& c : cases) {
        const conv::AnalyzableConversation conversation{numbered(c.count), std::nullopt,
                                                        std::nullopt, c.scope};
        const auto selected = conversation.select(c.action);
        ASSERT_EQ(selected.size(), c.size) << c.action << " " << c.count;
        EXPECT_EQ(selected.front().text, c.first);
        EXPECT_EQ(selected.back().text, c.last);
        if (c.size == 61) {
            // The second entry is where the window starts: 200 - 59 = 141, or 61 - 59 = 2, so no
            // message is skipped or repeated in the shorter list.
            EXPECT_EQ(selected[1].text, std::to_string(c.count - 59));
        }
    }
    std::vector<Message> channel = numbered(150);
    for (int i = 0; i < 10; ++i)
        channel.push_back(at("Today", "t" + std::to_string(i)));
    for (const char* action : {"summarize", "draft"}) {
        const conv::AnalyzableConversation conversation{channel, std::nullopt, std::nullopt,
                                                        ch::Scope::Channel};
        // Of 160 messages only today's 10 remain. A channel is narrowed before the window applies,
        // and even a summary does not bring back an older first message.
        EXPECT_EQ(conversation.select(action).size(), 10u);
    }
}

TEST(Transcript, TimeReactionsAndOneLineSwitches) {
    Message reacted{
        "Minh", "Today 9:00", "ok", false, {{"\xF0\x9F\x91\x8D", {}, 3}, {"x", {"Lan", "An"}, 2}}};
    // The first message lacks both time and author, and the last mixes a CRLF, a lone line feed
    // and a lone carriage return.
    const std::vector<Message> messages = {at("", "hi", ""), reacted,
                                           at("9:01", "two\r\nlines\nhere\r", "Lan")};
    EXPECT_EQ(
        conv::transcript(messages, {.time = true, .reactions = true}),
        "[?] ?: hi\n[Today 9:00] Minh: ok  [reactions: \xF0\x9F\x91\x8D 3 \xC2\xB7 x Lan, An]\n"
        "[9:01] Lan: two\r\nlines\nhere\r");
    EXPECT_EQ(conv::transcript(messages, {.time = true}),
              "[?] ?: hi\n[Today 9:00] Minh: ok\n[9:01] Lan: two\r\nlines\nhere\r");
    // The "?" for an empty author appears only when times are shown, so here the line starts with
    // a bare colon. With one_line each message takes exactly one output line.
    EXPECT_EQ(conv::transcript(messages, {.reactions = true, .one_line = true}),
              ": hi\nMinh: ok\nLan: two\\nlines\\nhere\\n");
    EXPECT_EQ(conv::transcript({}, {.time = true}), "");
    // The author is escaped as well as the text, or a line break in a name would split the entry.
    EXPECT_EQ(conv::transcript({at("", "x", "a\nb")}, {.time = true, .one_line = true}),
              "[?] a\\nb: x");
}

TEST(RenderReactions, CountWithoutReactorsNamesWithThem) {
    EXPECT_EQ(conv::render_reactions({}), "");
    EXPECT_EQ(conv::render_reactions({{"e", {}, 3}}), "  [reactions: e 3]");
    // The count of 9 disagrees with the two names on purpose: once reactors are known, the count
    // is not printed.
    EXPECT_EQ(conv::render_reactions({{"e", {"Lan", "Minh"}, 9}}), "  [reactions: e Lan, Minh]");
}

TEST(Roster, OneEntryPerAuthorWhateverTheCase) {
    const std::vector<Message> messages = {at("", "1", " Mai Anh"),     at("", "2", "mai anh"),
                                           at("", "3", "MAI ANH"),      at("", "4", "Bao"),
                                           at("", "5", "  "),           at("", "6", "\xC3\x89lise"),
                                           at("", "7", "\xC3\xA9LISE"), at("", "8", "bao")};
    // Names are trimmed and compared without regard to case, beyond ASCII too, and the first
    // spelling met is the one shown. Blank authors are left out.
    EXPECT_EQ(conv::roster(messages), "Bao, Mai Anh, \xC3\x89lise");
    EXPECT_EQ(conv::roster({at("", "x", "")}), "");
    // The order is case-sensitive: "Zed2" comes before "zed" because capitals sort first.
    EXPECT_EQ(conv::roster({at("", "1", "zed"), at("", "2", "Zed2"), at("", "3", "Amy")}),
              "Amy, Zed2, zed");
}

TEST(OneLine, EscapesEveryLineBreak) {
    EXPECT_EQ(conv::one_line("a\r\nb"), "a\\nb");
    // Only a carriage return followed by a line feed counts as one break. In the reverse order
    // they are two, so two escapes appear.
    EXPECT_EQ(conv::one_line("a\n\rb\r"), "a\\n\\nb\\n");
    EXPECT_EQ(conv::one_line("plain"), "plain");
}

} // namespace
