/*
 * Pins the text helpers down to single bytes, with input and expected output written as UTF-8
 * escapes. The streaming decoder keeps an unfinished sequence from one feed to the next, so its
 * tests depend on call order and close with finish where bytes may still be held. The other
 * helpers take a whole string per call and run through tables of cases. Input that does not decode
 * is part of the contract: decoding replaces it, while prefix cutting and trimming hand it through
 * unchanged.
 */
#include "base/text_utf8.hpp"

#include <gtest/gtest.h>

namespace tu = morvik_lib::text_utf8;

namespace {

const std::string k_fffd = "\xEF\xBF\xBD";

TEST(Utf8Decoder, CharacterSplitAcrossPartsSurvives) {
    const std::string text = "caf\xC3\xA9 \xF0\x9F\x91\x8D ok \xE2\x80\x94";
    // The bound is inclusive, so the first or the second part may be empty. The text has 17 bytes,
    // which gives 18 cuts; cut 8 leaves F0 9F in the first part and 91 8D in the second.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        tu::Utf8Decoder decoder;
        std::string out = decoder.feed(text.substr(0, cut));
        out += decoder.feed(text.substr(cut));
        out += decoder.finish();
        EXPECT_EQ(out, text) << "cut at " << cut;
    }
}

TEST(Utf8Decoder, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The literal is split after \xFF because a following "b" would be read as part of the hex
    // escape. How many replacements come out depends on how far a sequence was well formed: A0 may
    // not follow ED, so three bytes give three, while E2 80 is a proper beginning and gives one.
    const Case cases[] = {
        {"a\xFF"
         "b",
         "a" + k_fffd + "b"},
        {"\xC0\xAF", k_fffd + k_fffd},              // overlong: each byte alone
        {"\xED\xA0\x80", k_fffd + k_fffd + k_fffd}, // surrogate
        {"\xE2\x80"
         "x",
         k_fffd + "x"},           // truncated sequence is one maximal subpart
        {"\xF0\x9F\x91", k_fffd}, // incomplete at the very end
    };
    for (const Case& c : cases)
        EXPECT_EQ(tu::decode_lossy(c.in), c.out) << c.in;
    tu::Utf8Decoder decoder;
    // The two emoji bytes are held back, not replaced, since the rest could still arrive; finish
    // settles them as one replacement.
    EXPECT_EQ(decoder.feed("x\xF0\x9F"), "x");
    EXPECT_EQ(decoder.finish(), k_fffd);
}

// Valid text is handed back where it lies; only a part that needs rewriting is copied.
TEST(Utf8Decoder, ViewOfValidTextIsTheInputItself) {
    tu::Utf8Decoder decoder;
    std::string scratch;
    const std::string valid = "plain ascii over sixteen bytes, then caf\xC3\xA9 and more text";
    std::string_view text = decoder.feed_view(valid, scratch);
    EXPECT_EQ(text.data(), valid.data());
    EXPECT_EQ(text, valid);
    // Sixteen ASCII bytes, then an open sequence. The view ends before the held bytes, so it can
    // still point into the input.
    const std::string split = "0123456789abcdef\xE2\x80";
    text = decoder.feed_view(split, scratch);
    EXPECT_EQ(text.data(), split.data());
    EXPECT_EQ(text, "0123456789abcdef");
    // Needs the E2 80 left by the previous call. The joined character lies in neither input, so
    // the result has to be put together.
    EXPECT_EQ(decoder.feed_view("\x94!", scratch), "\xE2\x80\x94!");
    EXPECT_EQ(decoder.feed_view("a\xFF"
                                "b",
                                scratch),
              "a" + k_fffd + "b");
}

TEST(Utf8, ValidPrefix) {
    const std::string ascii(40, 'a');
    // The expected number is the byte length of the valid start: 40 + 2 + 40 = 82. With 15 letters
    // in front, the four-byte character straddles the 16-byte mark; cut short, it falls out whole
    // and leaves 15.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {ascii, 40},
        {ascii + "\xC3\xA9" + ascii, 82},
        {ascii + "\xFF" + ascii, 40},
        {"0123456789abcde\xF0\x9F\x98\x80z", 20},
        {"0123456789abcde\xF0\x9F\x98", 15},
        {"\xED\xA0\x80", 0},
        {"\xC0\xAF", 0},
        {"\xF4\x90\x80\x80", 0},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + ascii + "\x80", 49},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(tu::valid_utf8_prefix(text), valid) << text;
        // Ties both functions together: a text is valid exactly when its valid prefix is all of
        // it, the empty text included.
        EXPECT_EQ(tu::is_valid_utf8(text), valid == text.size()) << text;
    }
}

TEST(Utf8, PrefixCharsCutsOnCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"", 3, ""},
        {"Vi\xe1\xbb\x87t", 3, "Vi\xe1\xbb\x87"}, // a three-byte letter kept whole
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!", 1, "\xf0\x9f\x91\x8d"}, // an emoji, not its skin tone
        {"a\xff"
         "bc",
         2, "a\xff"},            // a stray byte is one character
        {"\xe1\xbb", 1, "\xe1"}, // so is each byte of a cut sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tu::prefix_chars(c.text, c.count), c.want)
            << testing::PrintToString(c.text) << " " << c.count;
    }
}

TEST(DecodeBody, ByteOrderMarkThenCharsetThenUtf8) {
    struct Case {
        std::string bytes;
        std::string content_type;
        std::string text;
    };
    // Literals with embedded NULs pass their length, or the string would end at the first one.
    const Case cases[] = {
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"\x80", "text/plain;charset=\"windows-1252\"", "\xE2\x82\xAC"},
        {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
        {std::string("\0h\0i", 4), "application/json; charset=UTF-16BE", "hi"},
        {std::string("\xFF\xFEh\0", 4), "text/plain; charset=utf-8", "h"}, // the mark wins
        {std::string("\xFE\xFF\0h", 4), "", "h"},
        {"\xEF\xBB\xBFok", "text/plain; charset=utf-16le", "ok"},
        {"caf\xC3\xA9", "text/plain; charset=no-such-charset", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=../../x", "caf" + k_fffd},
        {std::string("\0\xD8", 2), "text/plain; charset=utf-16le", k_fffd}, // lone surrogate
        {"\xE9", "text/plain; charset=koi8-r", "\xD0\x98"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tu::decode_body(c.bytes, c.content_type), c.text) << c.content_type;
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(tu::trim(" \t\xC2\xA0name\xE3\x80\x80\n"), "name");
    EXPECT_EQ(tu::trim("\xE2\x80\x8B"
                       "a"),
              "\xE2\x80\x8B"
              "a"); // zero-width space is not white space
    EXPECT_EQ(tu::trim(" \n "), "");
}

TEST(Trim, OnlyWholeWhiteSpaceCharactersGoAtTheEnd) {
    // Cutting from the end must recognise whole characters: in "a \x80" the last byte is no white
    // space, so the blank before it stays too.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xE2\x80\xA8\xC2\x85 ", "a"},
        {"x\xF0\x9F\x98\x80\xE3\x80\x80", "x\xF0\x9F\x98\x80"},
        {"a \x80", "a \x80"},                       // stray continuation byte after a blank
        {"a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80"}, // a space followed by a stray continuation byte
        {"a\xE3\x80", "a\xE3\x80"},                 // truncated ideographic space
        {"a\xED\xA0\x80 ", "a\xED\xA0\x80"},        // encoded surrogate
        {"\x80\x80 ", "\x80\x80"},
        {"\xE3\x80\x80\x80", "\x80"},
        {"\xC2\xA0", ""},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(tu::trim(text), trimmed) << text;
}

TEST(ToLower, FullUnicodeLowerCasing) {
    EXPECT_EQ(tu::to_lower("ANNA \xC3\x89LISE"), "anna \xC3\xA9lise");
    EXPECT_EQ(tu::to_lower("\xC4\xB0"), "i\xCC\x87"); // capital I with dot
    EXPECT_EQ(tu::to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
              "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"); // final sigma
    EXPECT_EQ(tu::to_lower("\xD0\x9C\xD0\x98\xD0\xA0"), "\xD0\xBC\xD0\xB8\xD1\x80");
}

} // namespace
