#pragma once
// The reader of one streamed chunk's JSON payload: it picks out the first choice's content
// without building a document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik_lib::ai {

// It refuses exactly what the strict parser and `read_chunk` refuse (malformed JSON, a key
// given twice anywhere, nesting past 512, a number out of range, a missing or mistyped listed
// field), so a payload is skipped on the same terms. One reader serves many payloads: its
// buffers are kept between them.
class ChunkReader {
public:
    // The first choice's content; empty when absent, null or the payload is unreadable. A view
    // of the payload (or of the reader, when the text holds escapes), valid until the next call.
    std::string_view first_content(std::string_view payload);
    // About the payload of the last call: it did not read as a chunk; a choice of it carried a
    // "finish_reason" that is not null.
    bool refused() const { return m_refused; }
    bool finished() const { return m_finished; }
    // The last "finish_reason" of the payload that is a string; none unless `finished()`, as a
    // payload of the kept shape leaves the reason of an earlier one in place.
    std::optional<std::string_view> finish_reason() const {
        if (!m_finished || !m_finish_reason) return std::nullopt;
        return *m_finish_reason;
    }
    // The halves of a surrogate pair the content's escapes left alone at its ends, each read as
    // U+FFFD (the content's last or first three bytes): a high half that ended it, a low half
    // that began it; 0 when there is none. A stream joins them across two pieces.
    char16_t trailing_high() const { return m_content_high; }
    char16_t leading_low() const { return m_content_low; }

private:
    enum class Role : std::uint8_t { other, top, choices, choice, delta };
    enum class Expect : std::uint8_t { any, choices, delta, content, finish };
    // An open container.
    struct Frame {
        Role role;
        bool object;
        std::uint32_t key_start; // where its keys begin in `m_keys`
    };

    std::optional<std::string_view> same_shape(std::string_view payload);
    bool read(const char* p, const char* end);
    bool string(const char*& p, const char* end, std::string_view& text);
    bool string_slow(const char*& p, const char* end, const char* from, std::string_view& text);
    bool escape(const char*& p, const char* end);

    std::vector<Frame> m_frames;
    std::vector<std::string_view> m_keys; // of every open object, innermost last
    std::string m_key_text; // decoded keys that held escapes; never reallocated while read
    std::string m_buffer;   // the last string that held escapes, decoded
    bool m_escaped = false; // whether the last string read is in `m_buffer`
    std::string_view m_content;
    std::string m_content_text;         // the content when it held escapes
    const char* m_content_at = nullptr; // the content's string token in the payload being read
    const char* m_content_end = nullptr;
    std::string m_shape;          // the last payload read whose content was a string
    std::size_t m_hole_begin = 0; // where its content's string token begins and ends
    std::size_t m_hole_end = 0;
    bool m_shape_finished = false;
    std::optional<std::string> m_finish_reason;
    std::optional<std::string> m_shape_finish_reason;
    bool m_refused = false;
    bool m_finished = false;
    char16_t m_lone = 0;        // the half a pair that the last escape read alone
    char16_t m_string_high = 0; // of the last string read: a lone high half that ended it
    char16_t m_string_low = 0;  // and a lone low half that began it
    char16_t m_content_high = 0;
    char16_t m_content_low = 0;
};

} // namespace morvik_lib::ai
