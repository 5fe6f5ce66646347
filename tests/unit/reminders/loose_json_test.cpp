/*
 * Checks a forgiving JSON reader meant for text written by language models. read takes one value
 * from the start and reports where it ended, or a fault with its offset; read_elements starts at a
 * given offset and keeps the complete elements of an array that breaks off. Expected values are
 * written in standard JSON and parsed by the strict reader.
 */
#include "reminders/loose_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace lj = morvik_lib::loose_json;
using Fault = lj::Fault;

// What a standard reader reads, this one reads alike; the near-JSON of models reads as meant.
TEST(LooseJson, ReadsWhatAModelWritesAsItMeantIt) {
    struct Case {
        std::string_view text;
        std::string_view as_json; // the value, in standard JSON
    };
    const Case cases[] = {
        {R"({"a": [1, 2.5, -3e2, true, null, "x\ny\u00e9"]})",
         R"({"a": [1, 2.5, -300.0, true, null, "x\nyé"]})"},
        {"[1, 2, ]", "[1, 2]"},
        {"{'task': 'Gửi \\'báo cáo\\'', }", R"({"task": "Gửi 'báo cáo'"})"},
        {"{Task: \"a\", $b_2: 'c'}", R"({"Task": "a", "$b_2": "c"})"},
        {"[ // the first\n 1, /* two */ 2 ]", "[1, 2]"},
        {"[+1, .5, 5., 0x1F]", "[1, 0.5, 5.0, 31]"},
        {"\"\\ud83d\\ude00 \\ud800\"", "\"\xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
        {"[1] trailing [2]", "[1]"},
    };
    for (const auto& c : cases) {
        const auto read = lj::read(c.text);
        ASSERT_TRUE(read) << c.text << " at " << read.error().offset;
        EXPECT_EQ(read->json, framework::Json::parse(c.as_json)) << c.text;
    }
    // The offset just past the closing bracket, so a caller can go on from there.
    EXPECT_EQ(lj::read("[1] trailing")->end, 3u);
}

TEST(LooseJson, FaultsAndWhere) {
    struct Case {
        std::string_view text;
        Fault fault;
        std::size_t offset;
    };
    // "[tru" could still become true, so it counts as cut off, with the offset at the word's
    // start; "done" can become no literal and is a syntax fault. A repeated key is reported at its
    // second place, offset 9.
    const Case cases[] = {
        {"[1 2]", Fault::syntax, 3},
        {"{\"a\": 1, \"a\": 2}", Fault::duplicate, 9},
        {"[{\"a\": \"b", Fault::end_of_input, 9},
        {"[1, /* never closed", Fault::end_of_input, 19},
        {"[tru", Fault::end_of_input, 1},
        {"[done]", Fault::syntax, 1},
        {"\"a\x01\"", Fault::syntax, 2},
        {"", Fault::end_of_input, 0},
    };
    for (const auto& c : cases) {
        const auto read = lj::read(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().fault, c.fault) << c.text;
        EXPECT_EQ(read.error().offset, c.offset) << c.text;
    }
    // Nesting past the reader's depth is refused, not followed.
    EXPECT_FALSE(lj::read(std::string(10'000, '[')));
}

TEST(LooseJson, AnArrayCutByTheEndKeepsItsWholeElements) {
    const auto cut = lj::read_elements(R"(x [{"t": 1}, {"t": 2}, {"t": 3, "d")", 2);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->cut);
    ASSERT_EQ(cut->values.size(), 2u);
    EXPECT_EQ(cut->values[1], framework::Json::parse(R"({"t": 2})"));
    // Offsets count from the start of the whole text, not from the bracket at 2.
    EXPECT_EQ(cut->offsets, (std::vector<std::size_t>{3, 13}));
    const auto whole = lj::read_elements("[1, 2]", 0);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->cut);
    EXPECT_EQ(whole->end, 6u);
    EXPECT_FALSE(lj::read_elements("[1, {\"a\" 2}]", 0)); // a fault that is no cut
}

} // namespace
