#pragma once
// UTF-8 text helpers: Unicode white space, lower-casing, lossy decoding (also across split
// parts) and the decoding of a response body by its byte-order mark or charset.
#include <string>
#include <string_view>
#include <vector>

namespace morvik_lib::text_utf8 {

// Unicode White_Space.
bool is_space(char32_t cp);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing (used to compare names without regard to case).
std::string to_lower(std::string_view text);

void append_utf8(std::string& out, char32_t cp);

// Alphabetic or numeric in the Unicode sense.
bool is_alnum(char32_t cp);
// Upper-case letters in the Unicode sense.
bool is_upper(char32_t cp);

// The code points of the text; each invalid sequence becomes U+FFFD.
std::u32string code_points(std::string_view text);
// The number of code points, counted as `code_points` counts them.
std::size_t length(std::string_view text);

// UTF-8 text as code points with the byte offset of each (one more offset: the end). A byte
// that does not start a valid sequence stands for itself as U+FFFD, so offsets always slice the
// original bytes.
struct Decoded {
    std::u32string cps;
    std::vector<std::size_t> offsets;
};
Decoded decode(std::string_view text);

// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is invalid or incomplete.
std::size_t valid_sequence_length(std::string_view text, std::size_t i);

// The first `count` characters of the text (the whole text when shorter); a byte that starts no
// well-formed sequence counts as one.
std::string_view prefix_chars(std::string_view text, std::size_t count);

// Length of the longest prefix of `text` that is well-formed UTF-8 (ASCII read 16 bytes at a time).
std::size_t valid_utf8_prefix(std::string_view text);
// The whole text is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Decodes UTF-8, each invalid sequence becoming U+FFFD. An incomplete sequence at the end of a
// part is held back and completed by the next part, so a character split between two parts of
// a stream survives.
class Utf8Decoder {
public:
    std::string feed(std::string_view bytes);
    // What `feed` returns, as a view: of `bytes` itself when nothing needs rewriting (no copy),
    // else of `scratch`, which holds the decoded text. Valid until the next call.
    std::string_view feed_view(std::string_view bytes, std::string& scratch);
    std::string finish(); // U+FFFD for a sequence left incomplete at the end
private:
    std::string m_pending;
};

std::string decode_lossy(std::string_view bytes);

// Text of a body: a UTF-8, UTF-16LE or UTF-16BE byte-order mark decides and is removed; else
// the charset parameter of the Content-Type; else (none or unknown) UTF-8. Undecodable bytes
// become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

} // namespace morvik_lib::text_utf8
