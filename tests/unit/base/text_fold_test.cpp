#include "base/text_fold.hpp"

#include <gtest/gtest.h>

namespace {

namespace tf = morvik_lib::text_fold;

// Positions are the original's: a letter whose lower case is longer or shorter ("İ", "ẞ", the
// Kelvin sign) before the hit moves nothing.
TEST(TextFold, FindsInAnyCaseAtTheOriginalsPositions) {
    struct Case {
        std::string_view text, pattern;
        std::size_t at, length;
    };
    const Case cases[] = {
        {"<think>Kullanıcı İstanbul</THINK>Cuma", "</think>", 28, 8},
        {"İİİ</Think>", "</think>", 6, 8},
        {"\xE2\x84\xAA<ThInK>", "<think>", 3, 7}, // the Kelvin sign is three bytes
        {"STRASSE \xE1\xBA\x9E Ende", "\xC3\x9F", 8, 3},
        {"Suy Nghĩ: x", "suy nghĩ", 0, 9},
        {"ĐÃ XONG: 1", "xong", 5, 4},
        {"no tag here", "<think>", std::string_view::npos, 0},
        {"<thin", "<think>", std::string_view::npos, 0},
    };
    for (const auto& c : cases) {
        const auto hit = tf::find(c.text, c.pattern);
        EXPECT_EQ(hit.at, c.at) << c.text;
        EXPECT_EQ(hit.length, c.length) << c.text;
        if (hit) {
            EXPECT_EQ(tf::match_at(c.text, hit.at, c.pattern), c.length) << c.text;
        }
    }
    EXPECT_EQ(tf::match_at("abc", 0, ""), 0u);
    EXPECT_EQ(tf::match_at("ab", 5, "a"), 0u);
    EXPECT_EQ(tf::find("x\xFFy<THINK>", "<think>").at, 3u); // a bad byte is one character
}

} // namespace
