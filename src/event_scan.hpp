#pragma once
// The reader of one streamed chunk's JSON payload: it picks out the first choice's content
// without building a document.
#include <cstddef>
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

private:
    enum class Kind { null, string, object, array, other };
    enum class Expect { any, choices, delta, content };
    enum class Role { other, top, choices, choice, delta };
    // A key of an open object: bytes of the payload, or of `m_key_text` when it held escapes.
    struct Key {
        std::size_t offset;
        std::size_t size;
        bool decoded;
    };

    void skip_blanks();
    bool take(char c);
    bool at(char c);
    bool parse_value();
    bool parse_object();
    bool parse_array();
    bool literal(std::string_view word);
    bool digits();
    bool parse_number();
    bool hex4(char32_t& unit);
    bool escape();
    bool parse_string(std::string_view& text);
    bool key(std::string_view name);
    bool value(Kind kind);
    bool close();

    std::string_view m_s;
    std::size_t m_i = 0;
    std::string m_buffer;  // the last string that held escapes, decoded
    bool m_escaped = false; // whether the last string read is in `m_buffer`
    std::vector<Role> m_roles;
    std::vector<Key> m_keys;              // of every open object, innermost last
    std::vector<std::size_t> m_key_start; // where each open object's keys begin in `m_keys`
    std::string m_key_text;
    Expect m_next = Expect::any;
    bool m_has_choices = false;
    bool m_has_delta = false;
    bool m_first_choice = false;
    bool m_take_string = false;
    std::size_t m_choice_count = 0;
    std::string_view m_content;
    std::string m_content_text; // the content when it held escapes
};

} // namespace morvik_lib::ai
