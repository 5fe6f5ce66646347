/*
 * Checks how a deadline phrase from a chat message becomes a time to show. parse_anchor reads the
 * message's time stamp as a 24-hour time, and resolve adds a relative amount to that anchor, drops
 * phrases that fix no time, or keeps the text as written. Splitting an amount from its unit and
 * formatting the clock are also tested alone. The cases sit in tables, and a failure prints the
 * text concerned.
 */
#include "reminders/deadline_resolve.hpp"

#include <gtest/gtest.h>

namespace {

namespace dr = morvik_lib::deadline_resolve;
using dr::Anchor;

TEST(DeadlineResolve, ParseAnchorTable) {
    // PM adds 12 to hours below 12, so 3:45 PM is 15:45, while 12 PM stays 12 and 12 AM becomes 0.
    // Seconds are ignored, and a leading plus is accepted in either piece.
    const std::vector<std::pair<std::string, std::optional<Anchor>>> cases = {
        {"3:45 PM", Anchor{15, 45}},
        {"Today at 3:45 pm", Anchor{15, 45}},
        {"10:30am", Anchor{10, 30}},
        {"12:10 AM", Anchor{0, 10}},
        {"12:00 PM", Anchor{12, 0}},
        {"15:45", Anchor{15, 45}},
        {"9:5", Anchor{9, 5}},
        {"10:30:45", Anchor{10, 30}},
        {"+9:+05", Anchor{9, 5}},
        {"13:00 PM", std::nullopt},
        {"Yesterday", std::nullopt},
        {"ab:cd", std::nullopt},
        {"", std::nullopt},
        {"24:00 then 9:15", Anchor{9, 15}}, // an impossible time lets the search go on
        {"4294967296:00", std::nullopt},    // beyond 32 bits
        {"-1:30", std::nullopt},
        {"9: 30", std::nullopt},           // empty minute piece
        {"Mon 9:15 x pm", Anchor{21, 15}}, // a later lone PM sets the period
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(dr::parse_anchor(text), want) << text;
}

TEST(DeadlineResolve, ResolveTable) {
    struct Case {
        std::string text;
        std::optional<Anchor> anchor;
        // No value means the phrase gives no deadline. Otherwise the text to show comes with a
        // flag, true for an accepted relative amount even when there is no anchor to add it to.
        std::optional<dr::Resolution> want;
    };
    const Anchor a1030{10, 30};
    const Anchor a2330{23, 30};
    // The unit's language picks the clock format: 10:30 plus 15 minutes gives "10h45" for
    // Vietnamese. Results wrap at midnight: 23:30 plus 90 minutes is 1500, less 1440 is 60, so
    // 1:00 AM. 71582788 hours are 4294967280 minutes, which still fit 32 bits and leave 240 after
    // whole days, so 4:00 AM; 80000000 hours do not fit and lose the flag.
    const std::vector<Case> cases = {
        {"", a1030, std::nullopt},
        {" \t\u3000 ", a1030, std::nullopt},
        {"Soon", a1030, std::nullopt},
        {"NONE", std::nullopt, std::nullopt},
        {"—", a1030, std::nullopt},
        {"ngay", a1030, std::nullopt},
        {"Tí nữa", a1030, std::nullopt},
        {"ngay bây giờ", std::nullopt, std::nullopt},
        {"ASAP", a1030, dr::Resolution{"asap", false}},
        {"Urgent", std::nullopt, dr::Resolution{"asap", false}},
        {"As soon as possible", a1030, dr::Resolution{"asap", false}},
        {"Gấp", a1030, dr::Resolution{"sớm nhất có thể", false}},
        {"cần gấp", std::nullopt, dr::Resolution{"sớm nhất có thể", false}},
        {"RẤT GẤP", a1030, dr::Resolution{"sớm nhất có thể", false}},
        {"in 2 hours", a1030, dr::Resolution{"12:30 PM", true}},
        {"In 45 Mins", a1030, dr::Resolution{"11:15 AM", true}},
        {"in 1hr", a1030, dr::Resolution{"11:30 AM", true}},
        {"in 2 hourss", a1030, dr::Resolution{"12:30 PM", true}},
        {"15 phút nữa", a1030, dr::Resolution{"10h45", true}},
        {"2 tiếng sau", a1030, dr::Resolution{"12h30", true}},
        {"30p nữa", a1030, dr::Resolution{"11h", true}},
        {"15phút nữa", a1030, dr::Resolution{"10h45", true}},
        {"in 90 minutes", a2330, dr::Resolution{"1:00 AM", true}},
        {"2h nữa", a2330, dr::Resolution{"1h30", true}},
        {"in 2 hours", std::nullopt, dr::Resolution{"in 2 hours", true}},
        {"15 phút nữa", std::nullopt, dr::Resolution{"15 phút nữa", true}},
        {"in 4294967295 minutes", a1030, dr::Resolution{"in 4294967295 minutes", true}},
        {"in 80000000 hours", a1030, dr::Resolution{"in 80000000 hours", false}},
        {"in 71582788 hours", Anchor{0, 0},
         dr::Resolution{"4:00 AM", true}}, // the largest accepted amount
    };
    for (const auto& c : cases)
        EXPECT_EQ(dr::resolve(c.text, c.anchor), c.want) << c.text;

    // Kept as written, with their own letter case, whatever the anchor.
    for (const char* text : {"in 2 days", "in a bit", "2 hours", "mai 10h", "EOD", "t6", "7r",
                             "in 1.5 hours", "2 giờ rưỡi nữa", "in 30 phút nữa", "15phútnữa"}) {
        for (auto anchor : {std::optional<Anchor>(a1030), std::optional<Anchor>()}) {
            EXPECT_EQ(dr::resolve(text, anchor), (dr::Resolution{text, false})) << text;
        }
    }
    // Outer spaces are removed even from text that is otherwise kept as written.
    EXPECT_EQ(dr::resolve("  EOD  ", a1030), (dr::Resolution{"EOD", false}));
    // Decomposed Vietnamese (base letter and combining marks) matches no table.
    const std::string decomposed = "nga\xCC\x80y";
    // The bytes CC 80 are U+0300, the combining grave accent. The text is not composed before the
    // lookup and comes back byte for byte.
    EXPECT_EQ(dr::resolve(decomposed, a1030), (dr::Resolution{decomposed, false}));
}

TEST(DeadlineResolve, SplitAmountUnit) {
    using Split = std::optional<std::pair<std::uint32_t, std::string>>;
    EXPECT_EQ(dr::split_amount_unit("15phút"), (Split{{15, "phút"}}));
    EXPECT_EQ(dr::split_amount_unit("2 hours "), (Split{{2, "hours"}}));
    // A bare number is a valid split with an empty unit; the caller has to decide what that means.
    EXPECT_EQ(dr::split_amount_unit("7"), (Split{{7, ""}}));
    EXPECT_EQ(dr::split_amount_unit("abc"), Split{});
    // A sign is refused here, unlike in the pieces of an anchor time.
    EXPECT_EQ(dr::split_amount_unit("+5 min"), Split{});
    EXPECT_EQ(dr::split_amount_unit("4294967296 min"), Split{});
}

TEST(DeadlineResolve, ClockFormats) {
    struct Case {
        std::uint32_t h, m;
        const char* en;
        const char* vi;
    };
    // English pads the minutes and shows hour 0 as 12 AM. Vietnamese keeps the 24-hour number and
    // drops minutes of zero, so 0:00 is "0h" but 0:05 is "0h05".
    for (const auto& c : std::vector<Case>{{0, 5, "12:05 AM", "0h05"},
                                           {0, 0, "12:00 AM", "0h"},
                                           {9, 7, "9:07 AM", "9h07"},
                                           {12, 0, "12:00 PM", "12h"},
                                           {15, 30, "3:30 PM", "15h30"},
                                           {23, 59, "11:59 PM", "23h59"}}) {
        EXPECT_EQ(dr::format_en(c.h, c.m), c.en);
        EXPECT_EQ(dr::format_vi(c.h, c.m), c.vi);
    }
}

} // namespace
