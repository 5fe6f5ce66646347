// Strict JSON reading (no duplicate keys, bounded nesting, nothing after the value),
// non-throwing writing, and the positions error texts point at.
#include "framework/json.hpp"

#include <set>
#include <stdexcept>
#include <vector>

namespace framework {

namespace {

// Deeper documents are refused: serialising and comparing them recurses.
constexpr int k_max_depth = 512;

// Thrown only from the parse callback. As a type of its own it can be caught ahead of the
// std::exception handler, so its text goes out as written instead of through reader_message.
struct StrictnessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Columns count bytes, not characters, so a two-byte letter moves the column by two. An offset
// past the end stops at the end. For "{\n  x" and offset 4, the newline at index 1 starts a new
// line at column 1 and the two spaces bring it to column 3.
TextPosition position_at(std::string_view text, std::size_t offset) {
    TextPosition at;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

// Chooses the length from the size of the code point and puts six bits in each continuation byte.
// U+20AC takes the three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, which gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Walks a text the strict parser has already accepted, so it never meets a syntax error;
// it only has to find its way.
class Walker {
public:
    explicit Walker(std::string_view text) : m_s(text) {
        // The byte order mark is stepped over but still counted, so offset() always refers to the
        // text as it was passed in.
        if (m_s.starts_with("\xEF\xBB\xBF")) m_i = 3;
    }

    std::size_t offset() const { return m_i; }

    void skip_blanks() {
        while (m_i < m_s.size() &&
               (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            ++m_i;
    }

    // The end of the text reads as NUL, which is no quote, bracket or comma, so the loops that
    // test the result stop there.
    char peek() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }
    void take() { ++m_i; }

    std::string read_string() {
        std::string out;
        ++m_i; // opening quote
        while (m_i < m_s.size() && m_s[m_i] != '"') {
            if (m_s[m_i] != '\\') {
                out += m_s[m_i++];
                continue;
            }
            const char e = m_i + 1 < m_s.size() ? m_s[m_i + 1] : '\0';
            m_i += 2;
            switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && m_s.substr(m_i, 2) == "\\u") {
                    m_i += 2;
                    const std::uint32_t low = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            // The escapes left over, quote, backslash and slash, stand for themselves.
            default: out += e; break;
            }
        }
        ++m_i; // closing quote
        return out;
    }

    void skip_value() {
        skip_blanks();
        const char c = peek();
        if (c == '"') {
            read_string();
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            take();
            skip_blanks();
            // An empty container has to end here, or the loop below would try to read a key or
            // value from the closing bracket.
            if (peek() == close) return take();
            while (true) {
                if (c == '{') {
                    skip_blanks();
                    read_string();
                    skip_blanks();
                    take(); // ':'
                }
                skip_value();
                skip_blanks();
                const char next = peek();
                take();
                // Anything but a comma is the closing bracket, and take() has already moved past
                // it.
                if (next != ',') return;
            }
        } else {
            // Numbers, true, false and null have no end mark of their own, so they run up to a
            // separator, a closer or white space.
            while (m_i < m_s.size() &&
                   std::string_view(",]} \t\r\n").find(m_s[m_i]) == std::string_view::npos)
                ++m_i;
        }
    }

private:
    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4 && m_i < m_s.size(); ++k, ++m_i) {
            const char h = m_s[m_i];
            // Digits sort before letters in ASCII, and | 0x20 folds upper case to lower: 'F'
            // becomes 'f', which gives 15.
            v = v * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return v;
    }

    std::string_view m_s;
    std::size_t m_i = 0;
};

// The offset of the first key that repeats a key of its own object, in document order.
std::optional<std::size_t> first_duplicate_key(Walker& w) {
    w.skip_blanks();
    const char c = w.peek();
    if (c != '{' && c != '[') {
        w.skip_value();
        return std::nullopt;
    }
    const char close = c == '{' ? '}' : ']';
    // Each call has its own set, so a key may recur at another level: {"a":{"a":1}} holds no
    // duplicate.
    std::set<std::string> keys;
    w.take();
    w.skip_blanks();
    if (w.peek() == close) {
        w.take();
        return std::nullopt;
    }
    while (true) {
        if (c == '{') {
            w.skip_blanks();
            // Taken before the key is read, so the result points at its opening quote. In
            // {"a":1,"a":2} that is offset 7.
            const std::size_t at = w.offset();
            if (!keys.insert(w.read_string()).second) return at;
            w.skip_blanks();
            w.take();
        }
        // The value is searched before the next key is read. This keeps document order, so the
        // first hit is the key at which the parser's callback threw.
        if (auto found = first_duplicate_key(w)) return found;
        w.skip_blanks();
        const char next = w.peek();
        w.take();
        if (next != ',') return std::nullopt;
    }
}

// Splits a JSON Pointer into decoded tokens. A non-empty pointer must begin with '/', since the
// first character is dropped unchecked. An empty pointer gives no tokens, "/" gives one empty
// token, and "/a~1b/0" gives "a/b" and "0".
std::vector<std::string> pointer_tokens(std::string_view pointer) {
    std::vector<std::string> tokens;
    while (!pointer.empty()) {
        pointer.remove_prefix(1); // '/'
        const auto slash = pointer.find('/');
        const std::string_view raw = pointer.substr(0, slash);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size()) {
                // Decoding in a single pass matters: "~01" becomes "~1" and is not decoded again
                // into "/".
                token += raw[i + 1] == '1' ? '/' : '~';
                ++i;
            } else {
                token += raw[i];
            }
        }
        tokens.push_back(std::move(token));
        // The slash stays at the front for the next round to remove, so a trailing slash still
        // yields a last, empty token.
        pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    }
    return tokens;
}

// nlohmann quotes the whole token it was reading ("last read: '…'", "number overflow parsing
// '…'"); a 2 MiB string would be quoted whole.
std::string shorten_quoted_token(std::string message, std::string_view open) {
    const auto start = message.find(open);
    if (start == std::string::npos) return message;
    const std::size_t from = start + open.size();
    // Searched from the back because the token itself may contain quotes. The "expected" part is
    // tried first, as it can hold quotes too; the last quote in the message is only the fallback.
    auto end = message.rfind("'; expected ");
    if (end == std::string::npos || end < from) end = message.rfind('\'');
    if (end == std::string::npos || end < from) return message;
    const std::string quoted =
        short_quote(std::string_view(message).substr(from, end - from), k_max_quoted_bytes);
    return message.substr(0, from) + quoted + message.substr(end);
}

std::string reader_message(const char* what) {
    constexpr std::size_t k_max_reader_message_bytes = 512;
    // A message without the given opening comes back unchanged, so both forms can be tried in
    // turn. Shortening the token before the overall cap helps the text after it to survive.
    std::string message =
        shorten_quoted_token(shorten_quoted_token(what, "last read: '"), "parsing '");
    return short_quote(message, k_max_reader_message_bytes);
}

} // namespace

// The result never exceeds max_bytes and does not split a character of valid UTF-8. For the bytes
// 61 C3 A9 and a cap of 2, text[2] is a continuation byte, so the end moves back to 1 and only "a"
// is left.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Back off over continuation bytes to the start of the character the cap falls in.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The ellipsis comes on top of the cap, so a shortened result can be up to three bytes longer than
// max_bytes.
std::string short_quote(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(utf8_prefix(text, max_bytes)) + "\xE2\x80\xA6";
}

std::string position_text(const TextPosition& at) {
    return " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    // One set of keys per object still open, the innermost last. Arrays add none, so a key event
    // always belongs to back().
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        // Throwing is what stops the parse; returning false from the callback would only discard
        // the value and read on.
        if (depth > k_max_depth) throw StrictnessError("nesting deeper than 512 levels");
        switch (event) {
        case E::object_start: open_objects.emplace_back(); break;
        case E::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case E::key:
            if (!open_objects.empty() &&
                !open_objects.back().insert(parsed.get<std::string>()).second) {
                duplicate = true;
                throw StrictnessError("duplicate key \"" +
                                      short_quote(parsed.get<std::string>(), k_max_quoted_bytes) +
                                      "\"");
            }
            break;
        default: break;
        }
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), check);
    } catch (const StrictnessError& e) {
        std::string why = std::string("invalid JSON: ") + e.what();
        // Only duplicates get a position. The second walk ends at the key where the parser
        // stopped, so it covers only text that was already accepted.
        if (duplicate) {
            Walker w(text);
            if (auto at = first_duplicate_key(w)) why += position_text(position_at(text, *at));
        }
        return std::unexpected(why);
    } catch (const std::exception& e) {
        return std::unexpected("invalid JSON: " + reader_message(e.what()));
    }
    // The reader takes a NUL byte for the end of input; whatever follows it is not white space.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // A raw NUL inside a string is refused by the reader as a control character, so the first
        // one found here lies after the value.
        return std::unexpected("invalid JSON: syntax error" +
                               position_text(position_at(text, nul)) +
                               ": only white space may follow the value");
    }
    return value;
}

// Follows the pointer through the raw text, which must already have passed parse_json_strict.
// Returns nothing when a key or index is absent or a token leads into a scalar. In {"a":[10,20]},
// "/a/1" ends at byte offset 9, the start of 20.
std::optional<TextPosition> json_value_position(std::string_view text, std::string_view pointer) {
    Walker w(text);
    for (const std::string& token : pointer_tokens(pointer)) {
        w.skip_blanks();
        const char c = w.peek();
        if (c != '{' && c != '[') return std::nullopt;
        const char close = c == '{' ? '}' : ']';
        w.take();
        w.skip_blanks();
        if (w.peek() == close) return std::nullopt;
        for (std::size_t index = 0;; ++index) {
            bool match = false;
            if (c == '{') {
                w.skip_blanks();
                match = w.read_string() == token;
                w.skip_blanks();
                w.take();
            } else {
                // Indexes are compared as text, so "01" and "-" match no element.
                match = token == std::to_string(index);
            }
            // The walker now stands in front of the matched value, which is where the next token,
            // or the final position, starts from.
            if (match) break;
            w.skip_value();
            w.skip_blanks();
            const char next = w.peek();
            w.take();
            if (next != ',') return std::nullopt;
        }
    }
    w.skip_blanks();
    return position_at(text, w.offset());
}

namespace detail {

// Declared in core.hpp, for the frames that are written around a message.
void append_json(std::string& out, const Json& value, int indent) {
    // Remembered so that a write that fails halfway can be cut back without touching what the
    // caller had in the string.
    const std::size_t at = out.size();
    try {
        nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                  Json::error_handler_t::replace);
        // A negative indent gives compact output, zero gives line breaks without indentation. The
        // false leaves non-ASCII text unescaped; invalid UTF-8 is replaced rather than thrown on.
        writer.dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned>(indent) : 0);
    } catch (const std::exception&) {
        out.resize(at);
        // A whole value is put in place of the partial one, so a frame written around it remains
        // valid JSON.
        out += "null";
    }
}

} // namespace detail

std::string dump_json(const Json& value, int indent) {
    std::string out;
    detail::append_json(out, value, indent);
    return out;
}

} // namespace framework
