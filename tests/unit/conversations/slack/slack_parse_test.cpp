// The pure text work of the Slack readers.
#include "conversations/slack/slack_parse.hpp"

#include <gtest/gtest.h>

namespace {

namespace sp = morvik_lib::slack_parse;
using morvik_lib::model::Message;

// A run of four U+FFFC characters marks a message header in highlighted text. R3 is one short of
// that and must stay ordinary text.
const std::string R3 = "\uFFFC\uFFFC\uFFFC";
const std::string R4 = R3 + "\uFFFC";

// The text comes before the time here, unlike in Message, so that the time can be left out.
Message msg(std::string author, std::string text, std::string time = "") {
    return Message{std::move(author), std::move(time), std::move(text), false, {}};
}

// Leaves out the time, so the comparisons below cover authors and texts only.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Message>& messages) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : messages)
        out.emplace_back(m.author, m.text);
    return out;
}

TEST(SlackParse, DeclaredThreadTotal) {
    // The total is the number of replies plus one for the message that started the thread, so 12
    // gives 13. The first count wins: "x12 replies and 7 replies" gives 13, not 8. In "1,23,456"
    // the groups are malformed, so only 456 counts and the total is 457. The largest accepted
    // count is one below the 64-bit maximum; one more and adding the first message would overflow,
    // so there is no total.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"Thread in #design: 12 replies", 13},
        {"Thread in #design: 1 reply", std::nullopt},
        {"Thread in #design: replies", std::nullopt},
        {"Thread in #design", std::nullopt},
        {"x12 replies and 7 replies", 13},
        // Thousands separators are part of the count.
        {"Thread in #design: 1,234 replies", 1235},
        {"Thread: 12,345,678 replies", 12345679},
        // Not a grouping of thousands: only the digits at the end count.
        {"Thread: 1,23,456 replies", 457},
        {"Thread: 1234,567 replies", 568},
        {"Thread: x,234 replies", 235},
        // Bounds of the unsigned count and of its +1.
        {"Thread: 18446744073709551614 replies", 18446744073709551615u},
        {"Thread: 18446744073709551615 replies", std::nullopt},
        {"Thread: 99999999999999999999 replies", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(sp::declared_thread_total(text), want) << text;
}

TEST(SlackParse, TruncationNoteOnlyWhenShort) {
    EXPECT_EQ(sp::thread_truncation_note(8, 13),
              "Read 8 of 13 messages \u2014 scroll the Slack thread (up for older, down for newer) "
              "to load the "
              "rest, then Read again.");
    EXPECT_EQ(sp::thread_truncation_note(13, 13), std::nullopt);
    // More messages than declared is not a shortfall either, so there is no note.
    EXPECT_EQ(sp::thread_truncation_note(14, 13), std::nullopt);
}

TEST(SlackParse, FillAuthorsCarriesTheLastAuthor) {
    // Only an empty author is filled in. The single blank of "three" counts as an author and is
    // carried on to "four". "lead" has nobody before it, so the mode decides whether it is dropped
    // or kept without an author.
    const std::vector<Message> input = {msg("", "lead"), msg("Ann", "one"), msg("", "two"),
                                        msg(" ", "three"), msg("", "four")};
    EXPECT_EQ(pairs(sp::fill_authors_with(input, sp::Unattributed::drop)),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Ann", "one"}, {"Ann", "two"}, {" ", "three"}, {" ", "four"}}));
    EXPECT_EQ(pairs(sp::fill_authors_with(input, sp::Unattributed::keep)).front(),
              (std::pair<std::string, std::string>{"", "lead"}));
}

TEST(SlackParse, SelectedTextParser) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // After a header run, a clock continues with the current author and anything else up to the
    // line feed is a new author. So "3:07 PM second" still belongs to Bob. A clock needs an hour
    // from 1 to 12 and two minute digits with no third: "13:05 Eve" and "3:075" become authors. An
    // AM or PM is removed only after at most one blank and when no letter follows, so "3:07PMx"
    // leaves "PMx". A leading "New" is cut only before a capital letter, which keeps "Newton".
    const std::vector<Case> cases = {
        {"author line then clock",
         R4 + "Bob\nhi\n" + R4 + "3:07 PM second",
         {{"Bob", "hi"}, {"Bob", "second"}}},
        {"three U+FFFC are text", "x" + R3 + "y", {{"", "x" + R3 + "y"}}},
        {"hour above 12 is an author line", R4 + "13:05 Eve\nbody", {{"13:05 Eve", "body"}}},
        {"0:30 is no clock", R4 + "0:30\nbody", {{"0:30", "body"}}},
        {"suffix glued to a letter stays",
         "a" + R4 + "3:07PMx next",
         {{"", "a"}, {"", "PMx next"}}},
        {"two blanks before the suffix", "a" + R4 + "3:07  PM next", {{"", "a"}, {"", "PM next"}}},
        {"lower-case suffix", "a" + R4 + "11:59 pm next", {{"", "a"}, {"", "next"}}},
        {"digit after the minutes", "a" + R4 + "3:075\nz", {{"", "a"}, {"3:075", "z"}}},
        {"New before a name", R4 + "NewAlice\nhey", {{"Alice", "hey"}}},
        {"Newton stays", R4 + "Newton\nhey", {{"Newton", "hey"}}},
        {"bare New stays", R4 + "New\nhey", {{"New", "hey"}}},
        {"New before a non-Latin capital",
         R4 + "New\u0110\u1ee9c\nhey",
         {{"\u0110\u1ee9c", "hey"}}},
        {"name ends at a no-break space", R4 + "Carol\u00a0 10:02 AM\nhey", {{"Carol", "hey"}}},
        {"empty name keeps the author",
         R4 + "Dan\none\n" + R4 + "\u00a0\ntwo",
         {{"Dan", "one"}, {"Dan", "two"}}},
        {"no line feed, no clock", "hello " + R4 + "world", {{"", "hello " + R4 + "world"}}},
        {"only an author line", R4 + "Bob\n", {}},
        {"only a clock header", R4 + "9:41 AM", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairs(sp::parse_selected_from_ax_text(c.text)), c.want) << c.name;
}

TEST(SlackParse, SelectionStep) {
    // Plain highlights: one message each, unchanged, without author or time.
    const auto plain = sp::selected_messages({"first part", "second part"});
    EXPECT_EQ(pairs(plain), (std::vector<std::pair<std::string, std::string>>{
                                {"", "first part"}, {"", "second part"}}));
    EXPECT_EQ(plain[0].time, "");

    // The first text with a header run wins; the others are ignored.
    const auto parsed = sp::selected_messages({"plain", R4 + "Bob\nhi", R4 + "Eve\nyo"});
    EXPECT_EQ(pairs(parsed), (std::vector<std::pair<std::string, std::string>>{{"Bob", "hi"}}));

    // A header-only highlight comes back whole.
    const std::string only = R4 + "Bob\n";
    // The parser finds no message in this text, as its "only an author line" case shows. It is
    // then treated as a plain highlight, header run included, so the user's selection is not lost.
    EXPECT_EQ(pairs(sp::selected_messages({only})),
              (std::vector<std::pair<std::string, std::string>>{{"", only}}));
}

TEST(SlackParse, ParseTodaySecs) {
    // The result is seconds since midnight. 12 AM is hour 0, so 12:05 AM gives 300, and 12 PM
    // stays 12, so 12:30 PM gives 45000. Extra blanks around the numbers are accepted, but "at"
    // and two minute digits are required. In the last case the hour fits in 64 bits, but
    // multiplied by 3600 it does not.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"Today at 12:05 AM", 5 * 60},
        {"Today at 12:30 PM", 12 * 3600 + 30 * 60},
        {"today at 9:41 PM", 21 * 3600 + 41 * 60},
        {"TODAY at 9:41 AM", 9 * 3600 + 41 * 60},
        {"Today at  7: 05 AM", 7 * 3600 + 5 * 60},
        {"Yesterday at 9:41 PM", std::nullopt},
        {"Today at 9:5 PM", std::nullopt},
        {"Today 9:41 PM", std::nullopt},
        {"Today at nine", std::nullopt},
        // Overflow of the hour itself and of the seconds it makes.
        {"Today at 99999999999999999999:00 AM", std::nullopt},
        {"Today at 6000000000000000:00 AM", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(sp::parse_today_secs(text), want) << text;
}

// Each text holds its index, so a test can name the message it expects by position.
std::vector<Message> timed(const std::vector<std::string>& times) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < times.size(); ++i)
        out.push_back(msg("A", "message " + std::to_string(i), times[i]));
    return out;
}

TEST(SlackParse, FocusedRangeKeepTail) {
    struct Case {
        std::string name;
        std::vector<std::string> times;
        std::size_t focus;
        std::pair<std::size_t, std::size_t> want;
    };
    // From 9:10 to 10:00 is 3000 seconds, more than the 1800 allowed within a group, so these
    // times form two groups: indexes 0 to 1 and 2 to 3.
    const std::vector<std::string> four = {"Today at 9:00 AM", "Today at 9:10 AM",
                                           "Today at 10:00 AM", "Today at 10:05 AM"};
    // A range includes its first index and excludes its second. It starts at the group holding the
    // focus and always runs to the newest message, so focus 0 gives {0, 4} and not {0, 2}. A gap
    // must exceed 1800 seconds, and a time that goes backwards opens no new group. Moving from
    // yesterday to today does, and messages with a blank time stay with the group before them. An
    // empty list gives {0, 0}.
    const std::vector<Case> cases = {
        {"gap of 50 minutes, focus last", four, 3, {2, 4}},
        {"focus on the first group", four, 0, {0, 4}},
        {"exactly 1800 s is no gap", {"Today at 9:00 AM", "Today at 9:30 AM"}, 1, {0, 2}},
        {"1860 s is a gap", {"Today at 9:00 AM", "Today at 9:31 AM"}, 1, {1, 2}},
        {"earlier time is no gap", {"Today at 10:00 AM", "Today at 9:00 AM"}, 1, {0, 2}},
        {"day change", {"Yesterday at 9:00 PM", "Today at 9:05 AM", "Today at 9:06 AM"}, 2, {1, 3}},
        {"untimed join the group before",
         {"Yesterday at 9:00 PM", "Today at 9:05 AM", "", "  "},
         3,
         {1, 4}},
        {"untimed first message", {"", "Today at 9:05 AM", "Today at 11:00 AM"}, 2, {2, 3}},
        {"no messages", {}, 0, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sp::focused_range_keep_tail(timed(c.times), c.focus), c.want) << c.name;
}

TEST(SlackParse, NarrowToFocus) {
    auto messages =
        timed({"Today at 9:00 AM", "Today at 9:10 AM", "Today at 10:00 AM", "Today at 10:05 AM"});
    messages[3].text = std::string(50, 'z') + " tail";

    // The focused text and message 3 share 40 characters and differ at the 41st, a blank against a
    // "z". The match shows that the comparison stops after 40, so a long message is found even
    // when its later text differs.
    auto narrowed = sp::narrow_to_focus(std::string(40, 'z') + " differs later", messages);
    ASSERT_TRUE(narrowed);
    // Message 3 lies in the second group, so messages 2 and 3 remain.
    EXPECT_EQ(narrowed->size(), 2u);
    EXPECT_EQ(narrowed->front().text, "message 2");

    EXPECT_FALSE(sp::narrow_to_focus(std::nullopt, messages));
    EXPECT_FALSE(sp::narrow_to_focus(" message 2", messages))
        << "leading white space matches nothing";
    // For index 0 the kept range would be {0, 4}, the whole list, so there is nothing to narrow
    // and no result is given.
    EXPECT_FALSE(sp::narrow_to_focus("message 0", messages))
        << "focused group ends before the newest";
    // The focused text goes on beyond the end of "message 2". A message that holds only the
    // beginning of it is not a match.
    EXPECT_EQ(sp::focused_message_index("message 2 and more", messages), std::nullopt);
    EXPECT_EQ(sp::focused_message_index("message 2", messages), 2u);
}

} // namespace
