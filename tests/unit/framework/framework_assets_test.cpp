// Embedded-file decompression and strict JSON reading/writing.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "framework/json.hpp"
#include "framework/manifest.hpp"

using namespace framework;

namespace {

// Gives the encoder a buffer of the worst-case length for this text. The size passed in is the
// room available and comes back as the length written, so the buffer must then be cut to it, or
// stray zeros would follow the stream.
std::vector<std::uint8_t> compress(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Holds 2000 numbered lines with letters of more than one byte, so the size the tests declare
// counts bytes, not characters.
std::string page_text() {
    std::string s = "<!doctype html><html><body>";
    for (int i = 0; i < 2000; ++i)
        s += "<p>line " + std::to_string(i) + " — ünïcödé</p>\n";
    return s + "</body></html>";
}

TEST(AssetTest, BrotliRoundTrip) {
    const auto text = page_text();
    const auto packed = compress(text);
    EXPECT_EQ(decompress_asset({"text/html", packed, text.size()}), text);
    // An empty text still gets a stream of its own; no bytes at all would count as truncated, as
    // the next test shows.
    const std::vector<std::uint8_t> empty_packed = compress("");
    EXPECT_EQ(decompress_asset({"text/plain", empty_packed, 0}), "");
}

TEST(AssetTest, DamagedStreamsAreRefused) {
    const auto text = page_text();
    auto packed = compress(text);
    const std::span<const std::uint8_t> all(packed);
    struct Case {
        std::span<const std::uint8_t> bytes;
        std::size_t size;
        std::string error;
    };
    std::vector<std::uint8_t> garbage(64, 0xff);
    // A copy, because the spans in the cases still view packed, which must not grow or move.
    auto trailing = packed;
    trailing.push_back(0);
    // The last two cases pass an intact stream and put the declared size one byte off in either
    // direction.
    const std::vector<Case> cases{
        {all.first(all.size() / 2), text.size(), "brotli: truncated compressed stream"},
        {all.first(0), text.size(), "brotli: truncated compressed stream"},
        {garbage, text.size(), "brotli: corrupt compressed stream"},
        {trailing, text.size(), "brotli: trailing bytes after the compressed stream"},
        {all, text.size() - 1, "brotli: asset is larger than its declared"},
        {all, text.size() + 1, "brotli: asset holds"},
    };
    for (const auto& c : cases) {
        auto r = decompress_asset({"text/html", c.bytes, c.size});
        ASSERT_FALSE(r) << c.error;
        // Compares only the start of the message, so any detail after it is left open.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
}

TEST(JsonTest, StrictParseRefusesDuplicateKeysAtAnyDepth) {
    EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(parse_json_strict(R"({"x":[{"b":1,"c":{"d":1,"d":1}}]})"));
    // The same key in sibling objects is fine.
    auto ok = parse_json_strict(R"({"x":{"a":1},"y":{"a":2.0},"z":[{"a":3},{"a":4}]})");
    ASSERT_TRUE(ok) << ok.error();
    // The number's kind survives parsing: 1 stays an integer and 2.0 a float, which is dumped as
    // 2.0 again.
    EXPECT_TRUE((*ok)["x"]["a"].is_number_integer());
    EXPECT_TRUE((*ok)["y"]["a"].is_number_float());
    EXPECT_EQ(ok->dump(), R"({"x":{"a":1},"y":{"a":2.0},"z":[{"a":3},{"a":4}]})");
    EXPECT_FALSE(parse_json_strict("{\"a\":1} trailing"));
    EXPECT_FALSE(parse_json_strict(""));
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
    // The bytes ff and fe never occur in UTF-8, so each becomes its own U+FFFD, written as EF BF
    // BD.
    const Json j = {{"text", std::string("ok \xff\xfe end")}};
    EXPECT_EQ(dump_json(j), "{\"text\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
}

} // namespace
