// Strict JSON reading: what may follow a value, how long quotes in error texts get, and the
// positions error texts point at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/json.hpp"

using framework::Json;
using framework::TextPosition;

namespace {

TEST(StrictJson, OnlyWhiteSpaceMayFollowAValue) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool accepted;
    };
    // The s suffix keeps the NUL bytes in the text. Without it the string would end at the first
    // NUL, leaving just {"a":1}, which is accepted, so the refusal cases would fail.
    const std::vector<Case> cases{
        {"{\"a\":1}", true},
        {"{\"a\":1} \r\n\t", true},
        {"{\"a\":1}\0"s, false},
        {"{\"a\":1}\0{\"a\":2}"s, false},
        {"{\"a\":1}\n\0 junk"s, false},
        {"[1]\0"s, false},
        {"{\"a\":1} x", false},
    };
    for (const auto& c : cases) {
        auto parsed = framework::parse_json_strict(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << testing::PrintToString(c.text);
        // The text ending in a plain x is checked for refusal alone; the wording is pinned for
        // texts holding a NUL.
        if (!c.accepted && c.text.find('\0') != std::string::npos) {
            EXPECT_NE(parsed.error().find("only white space may follow the value"),
                      std::string::npos)
                << parsed.error();
        }
    }
    auto nul = framework::parse_json_strict("{\"a\":1}\n\0 junk"s);
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().find("at line 2, column 1"), std::string::npos) << nul.error();
}

TEST(StrictJson, ErrorTextsQuoteOnlyAShortPrefix) {
    const std::string long_key(2 * 1024 * 1024, 'k');
    // Keep the duplicate key first, since hostile[0] is used again below.
    const std::vector<std::string> hostile{
        "{\"" + long_key + "\":1,\"" + long_key + "\":2}", // duplicate key
        "{\"a\":\"" + long_key + "\x01\"}",                // control character in a string
        "{\"a\":" + std::string(100000, '1') + "x}",       // broken number
    };
    for (const auto& text : hostile) {
        auto parsed = framework::parse_json_strict(text);
        ASSERT_FALSE(parsed);
        // The limit covers the whole message, though the first text is over 4 MiB. The failure
        // output is cut as well.
        EXPECT_LT(parsed.error().size(), 400u) << parsed.error().substr(0, 200);
    }
    auto dup = framework::parse_json_strict(hostile[0]);
    // Each k is one byte, so the quote holds exactly the limit, then a UTF-8 ellipsis before the
    // closing quote.
    EXPECT_NE(dup.error().find("duplicate key \"" +
                               std::string(framework::k_max_quoted_bytes, 'k') + "\xE2\x80\xA6\""),
              std::string::npos);
    // A cut never splits a character.
    EXPECT_EQ(framework::short_quote("ab\xC3\xA9"
                                     "cd",
                                     3),
              "ab\xE2\x80\xA6");
    // A text exactly as long as the limit comes back whole, with no ellipsis.
    EXPECT_EQ(framework::short_quote("abc", 3), "abc");
}

TEST(StrictJson, DuplicateKeyNamesWhereTheRepeatStands) {
    auto parsed =
        framework::parse_json_strict("{\n  \"a\": {\"x\": 1},\n  \"b\": 2,\n  \"b\": 3\n}");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "invalid JSON: duplicate key \"b\" at line 4, column 3");
    auto nested = framework::parse_json_strict("{\"a\": [{\"k\": 1, \"k\": 2}]}");
    ASSERT_FALSE(nested);
    // Column 17 is the opening quote of the second "k", not its value.
    EXPECT_EQ(nested.error(), "invalid JSON: duplicate key \"k\" at line 1, column 17");
}

TEST(JsonPositions, ValueAtPointer) {
    const std::string text =
        "\xEF\xBB\xBF{\n  \"a\": [10, {\"b\\u00e9\": true}],\n  \"c/d\": \"x\"\n}";
    struct Case {
        const char* pointer;
        std::optional<TextPosition> at;
    };
    // Keys match after decoding, so é in the pointer finds the escaped key, and ~1 stands for a
    // slash. An index past the end or a step into a string gives no position.
    const std::vector<Case> cases{
        {"", TextPosition{1, 4}},       {"/a", TextPosition{2, 8}},
        {"/a/0", TextPosition{2, 9}},   {"/a/1/b\xC3\xA9", TextPosition{2, 25}},
        {"/c~1d", TextPosition{3, 10}}, {"/missing", std::nullopt},
        {"/a/2", std::nullopt},         {"/c~1d/x", std::nullopt},
    };
    // Shows the text itself is valid, so a missing position comes from the pointer.
    ASSERT_TRUE(framework::parse_json_strict(text));
    for (const auto& c : cases)
        EXPECT_EQ(framework::json_value_position(text, c.pointer), c.at) << c.pointer;
}

} // namespace
