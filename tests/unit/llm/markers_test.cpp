/*
 * Checks that a marker word is found at the head of a line behind bullets, heading signs, emphasis
 * or an opening bracket, in either letter case. Each table row goes through marker_of with one
 * shared word list, and the word, rest and separated flag of the hit are compared; a row with an
 * empty word expects no hit.
 */
#include "llm/markers.hpp"

#include <gtest/gtest.h>

namespace {

namespace mk = morvik_lib::markers;

TEST(Markers, TheWordIsFoundPastItsDress) {
    // The first word of a list is the one reported: "* Xong：1" matches the second word of the
    // first list, yet the hit's word is DONE.
    const std::vector<mk::Words> words = {{"DONE", "XONG"}, {"DEADLINE"}, {"NONE"}};
    struct Case {
        std::string_view line;
        std::string word; // "" when no marker
        std::string_view rest;
        bool separated;
    };
    const Case cases[] = {
        {"DONE: 1", "DONE", "1", true},
        {"done:1", "DONE", "1", true},
        {"- DONE: 1", "DONE", "1", true},
        {"**DONE:** 1", "DONE", "1", true},
        {"__Done :__ 1", "DONE", "1", true},
        {"### DONE : 1", "DONE", "1", true},
        {"2) [DONE: 1]", "DONE", "1]", true},
        {"* Xong：1", "DONE", "1", true},
        {"• DEADLINE: 1 || mai", "DEADLINE", "1 || mai", true},
        {"NONE", "NONE", "", false},
        {"DONE 1", "DONE", "1", false},
        {"DONEE: 1", "", "", false},
        {"Not DONE: 1", "", "", false},
        {"\"DONE: 1\"", "", "", false},
    };
    for (const auto& c : cases) {
        const auto hit = mk::marker_of(c.line, words);
        ASSERT_EQ(hit.has_value(), !c.word.empty()) << c.line;
        if (!hit) continue;
        EXPECT_EQ(hit->word, c.word) << c.line;
        EXPECT_EQ(hit->rest, c.rest) << c.line;
        EXPECT_EQ(hit->separated, c.separated) << c.line;
    }
    // A quoted line counts only where quotes are read.
    EXPECT_TRUE(mk::marker_of("> DONE: 1", words));
    EXPECT_FALSE(mk::marker_of("> DONE: 1", words, {.quoted = false}));
    const auto numbered = mk::marker_of("Option 2 — hi", {{"OPTION"}}, {.numbered = true});
    ASSERT_TRUE(numbered);
    EXPECT_EQ(numbered->rest, "hi");
}

} // namespace
