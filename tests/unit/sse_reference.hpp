#pragma once
// The streamed reply's reader as it was before its scanner was rewritten, kept verbatim as the
// reference that the differential test compares the shipped reader with. Test-only. That reader
// knew only LF line ends: `LineEnds` and `MarkSkip`, added since, bring a stream to that form.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sse_reference {

namespace text_utf8 {

constexpr char32_t k_replacement = 0xFFFD;
inline void append_utf8(std::string& out, char32_t cp);

struct Scan {
    enum Kind { valid, invalid, incomplete } kind;
    std::size_t length; // bytes used (for invalid: the maximal invalid subpart)
    char32_t cp;
};

// One sequence at `i`, with the ranges of well-formed UTF-8 (no overlongs, no surrogates).
inline Scan scan(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {Scan::valid, 1, b0};
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {Scan::invalid, 1, 0};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {Scan::incomplete, k, 0};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {Scan::invalid, k, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {Scan::valid, need + 1, cp};
}

// Decodes `s`; an incomplete sequence at its end is left in `rest` when `rest` is given. Valid
// runs are copied whole: only invalid sequences are rewritten.
inline std::string decode(std::string_view s, std::string* rest) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint64_t word = 0;
        if (s.size() - i >= sizeof word) {
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) { // eight ASCII bytes
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Scan sc = scan(s, i);
        if (sc.kind == Scan::valid) {
            i += sc.length;
            continue;
        }
        out.append(s.substr(run, i - run));
        if (sc.kind == Scan::incomplete && rest) {
            *rest = std::string(s.substr(i));
            return out;
        }
        append_utf8(out, k_replacement);
        i += sc.length;
        run = i;
    }
    out.append(s.substr(run));
    if (rest) rest->clear();
    return out;
}

inline char32_t next_cp(std::string_view s, std::size_t& i) {
    const Scan sc = scan(s, i);
    i += sc.length;
    return sc.kind == Scan::valid ? sc.cp : k_replacement;
}

inline bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

inline std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t i = begin;
        if (!is_space(next_cp(text, i))) break;
        begin = i;
    }
    // From the end, only the last character is decoded: its lead byte is the nearest byte
    // before it that is not a continuation byte (a lead byte is never inside another sequence).
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t lead = end - 1;
        while (lead > begin && end - lead < 4 &&
               (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        const Scan sc = scan(text, lead);
        if (sc.kind != Scan::valid || lead + sc.length != end || !is_space(sc.cp)) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

inline std::size_t valid_sequence_length(std::string_view text, std::size_t i) {
    const Scan sc = scan(text, i);
    return sc.kind == Scan::valid ? sc.length : 0;
}

inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class Utf8Decoder {
public:
    std::string feed(std::string_view bytes);
    std::string finish();

private:
    std::string m_pending;
};

inline std::string Utf8Decoder::feed(std::string_view bytes) {
    if (m_pending.empty()) return decode(bytes, &m_pending);
    std::string joined = m_pending + std::string(bytes);
    return decode(joined, &m_pending);
}

inline std::string Utf8Decoder::finish() {
    std::string out = decode(m_pending, nullptr);
    m_pending.clear();
    return out;
}

} // namespace text_utf8

// Reads a chunk's payload without building a document and keeps only the first choice's
// content. It refuses exactly what the strict parser and `read_chunk` refuse (malformed JSON,
// a key given twice anywhere, nesting past 512, a number out of range, a missing or mistyped
// listed field), so a payload is skipped on the same terms.
class ChunkReader {
public:
    // The first choice's content; empty when absent, null or the payload is unreadable.
    std::string_view first_content(std::string_view payload) {
        m_s = payload;
        m_i = payload.starts_with("\xEF\xBB\xBF")
                  ? 3
                  : 0; // the JSON reader skips a leading byte-order mark
        m_roles.clear();
        m_objects = 0;
        m_next = Expect::any;
        m_take_string = false;
        m_content.clear();
        m_content_high = 0;
        m_content_low = 0;
        const bool read = parse_value() && (skip_blanks(), m_i == m_s.size());
        if (!read) {
            m_content.clear();
            m_content_high = 0;
            m_content_low = 0;
        }
        return m_content;
    }
    // The lone halves of a pair at the content's ends: a high one that ended it, a low one
    // that began it.
    char16_t trailing_high() const { return m_content_high; }
    char16_t leading_low() const { return m_content_low; }

private:
    enum class Kind { null, string, object, array, other };
    enum class Expect { any, choices, delta, content };
    enum class Role { other, top, choices, choice, delta };
    static constexpr std::size_t k_max_depth = 512;

    void skip_blanks() {
        while (m_i < m_s.size() &&
               (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            ++m_i;
    }
    bool take(char c) {
        skip_blanks();
        if (m_i >= m_s.size() || m_s[m_i] != c) return false;
        ++m_i;
        return true;
    }
    bool at(char c) {
        skip_blanks();
        return m_i < m_s.size() && m_s[m_i] == c;
    }

    bool parse_value() {
        skip_blanks();
        if (m_i >= m_s.size()) return false;
        switch (m_s[m_i]) {
        case '{': return parse_object();
        case '[': return parse_array();
        case '"': {
            std::string_view text;
            if (!value(Kind::string) || !parse_string(text)) return false;
            if (m_take_string) {
                m_content = text;
                m_content_high = m_string_high;
                m_content_low = m_string_low;
            }
            m_take_string = false;
            return true;
        }
        case 't': return literal("true") && value(Kind::other);
        case 'f': return literal("false") && value(Kind::other);
        case 'n': return literal("null") && value(Kind::null);
        default: return parse_number() && value(Kind::other);
        }
    }

    bool parse_object() {
        if (!value(Kind::object)) return false;
        ++m_i;
        if (m_objects == m_keys.size()) m_keys.emplace_back();
        m_keys[m_objects++].clear();
        if (!take('}')) {
            do {
                std::string_view name;
                if (!at('"') || !parse_string(name) || !key(name) || !take(':') || !parse_value())
                    return false;
            } while (take(','));
            if (!take('}')) return false;
        }
        --m_objects;
        return close();
    }

    bool parse_array() {
        if (!value(Kind::array)) return false;
        ++m_i;
        if (!take(']')) {
            do {
                if (!parse_value()) return false;
            } while (take(','));
            if (!take(']')) return false;
        }
        return close();
    }

    bool literal(std::string_view word) {
        if (m_s.substr(m_i, word.size()) != word) return false;
        m_i += word.size();
        return true;
    }

    bool digits() {
        const std::size_t from = m_i;
        while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9')
            ++m_i;
        return m_i > from;
    }

    bool parse_number() {
        const std::size_t from = m_i;
        if (m_s[m_i] == '-') ++m_i;
        if (m_i < m_s.size() && m_s[m_i] == '0') {
            ++m_i;
        } else if (!digits()) {
            return false;
        }
        bool integer = m_i - from <= 18;
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            if (!digits()) return false;
            integer = false;
        }
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            ++m_i;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
            if (!digits()) return false;
            integer = false;
        }
        if (integer) return true;
        // Read as a double, like the document reader, which refuses a value out of range.
        const std::string token(m_s.substr(from, m_i - from));
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }

    bool hex4(char32_t& unit) {
        if (m_s.size() - m_i < 4) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_s[m_i++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            unit = unit << 4 | static_cast<char32_t>(digit);
        }
        return true;
    }

    // One escape after a backslash at m_i, appended to m_buffer.
    bool escape() {
        if (++m_i >= m_s.size()) return false;
        const char c = m_s[m_i++];
        constexpr std::string_view k_from = "\"\\/bfnrt";
        constexpr std::string_view k_to = "\"\\/\b\f\n\r\t";
        if (const std::size_t k = k_from.find(c); k != std::string_view::npos) {
            m_buffer.push_back(k_to[k]);
            return true;
        }
        char32_t cp = 0;
        if (c != 'u' || !hex4(cp)) return false;
        // Since kept: half a surrogate pair reads as U+FFFD instead of refusing the payload.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            m_lone = static_cast<char16_t>(cp);
            cp = text_utf8::k_replacement;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const std::size_t at = m_i;
            char32_t low = 0;
            if (literal("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
                m_i = at;
                m_lone = static_cast<char16_t>(cp);
                cp = text_utf8::k_replacement;
            }
        }
        text_utf8::append_utf8(m_buffer, cp);
        return true;
    }

    // A string at m_i; its text is a view of the payload unless it holds escapes.
    bool parse_string(std::string_view& text) {
        const std::size_t from = ++m_i;
        bool escaped = false;
        bool high_last = false; // the last thing read was a lone high half
        m_string_high = 0;
        m_string_low = 0;
        while (m_i < m_s.size()) {
            const auto c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                text = escaped ? std::string_view(m_buffer) : m_s.substr(from, m_i - from);
                if (high_last) m_string_high = m_lone;
                ++m_i;
                return true;
            }
            high_last = false;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escaped) m_buffer.assign(m_s.substr(from, m_i - from));
                escaped = true;
                const bool first = m_i == from;
                m_lone = 0;
                if (!escape()) return false;
                if (first && m_lone >= 0xDC00) m_string_low = m_lone;
                high_last = m_lone != 0 && m_lone < 0xDC00;
                continue;
            }
            const std::size_t length = c < 0x80 ? 1 : text_utf8::valid_sequence_length(m_s, m_i);
            if (length == 0) return false;
            if (escaped) m_buffer.append(m_s.substr(m_i, length));
            m_i += length;
        }
        return false;
    }

    bool key(std::string_view name) {
        if (m_roles.size() > k_max_depth) return false;
        std::vector<std::string>& seen = m_keys[m_objects - 1];
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
        seen.emplace_back(name);
        const Role role = m_roles.back();
        m_next = Expect::any;
        if (role == Role::top && name == "choices") m_next = Expect::choices;
        if (role == Role::choice && name == "delta") m_next = Expect::delta;
        if (role == Role::delta && name == "content") m_next = Expect::content;
        return true;
    }

    // One value begins; checks it against the field it fills and opens containers.
    bool value(Kind kind) {
        if (m_roles.size() > k_max_depth) return false;
        Role role = Role::other;
        if (m_roles.empty()) {
            if (kind != Kind::object) return false;
            role = Role::top;
            m_has_choices = false;
        } else if (m_roles.back() == Role::choices) {
            if (kind != Kind::object) return false;
            role = Role::choice;
            m_first_choice = m_choice_count++ == 0;
            m_has_delta = false;
        } else if (m_next == Expect::choices) {
            if (kind != Kind::array) return false;
            role = Role::choices;
            m_has_choices = true;
            m_choice_count = 0;
        } else if (m_next == Expect::delta) {
            if (kind != Kind::object) return false;
            role = Role::delta;
            m_has_delta = true;
        } else if (m_next == Expect::content) {
            if (kind != Kind::string && kind != Kind::null) return false;
            m_take_string = m_first_choice && kind == Kind::string;
        }
        m_next = Expect::any;
        if (kind == Kind::object || kind == Kind::array) m_roles.push_back(role);
        return true;
    }

    bool close() {
        const Role role = m_roles.back();
        m_roles.pop_back();
        if (role == Role::top && !m_has_choices) return false;
        if (role == Role::choice && !m_has_delta) return false;
        return true;
    }

    std::string_view m_s;
    std::size_t m_i = 0;
    std::string m_buffer;
    std::vector<Role> m_roles;
    std::vector<std::vector<std::string>> m_keys;
    std::size_t m_objects = 0;
    Expect m_next = Expect::any;
    bool m_has_choices = false;
    bool m_has_delta = false;
    bool m_first_choice = false;
    bool m_take_string = false;
    std::size_t m_choice_count = 0;
    std::string m_content;
    char16_t m_lone = 0;
    char16_t m_string_high = 0;
    char16_t m_string_low = 0;
    char16_t m_content_high = 0;
    char16_t m_content_low = 0;
};

// The pieces of every complete line; a high half of a pair that ends a piece waits in `held`
// for the low half that may begin the next.
inline std::vector<std::string> drain_sse(std::string& line_buffer, std::string& reply,
                                          char16_t& held) {
    std::vector<std::string> pieces;
    ChunkReader reader;
    std::size_t start = 0;
    for (std::size_t feed = line_buffer.find('\n'); feed != std::string::npos;
         feed = line_buffer.find('\n', start)) {
        const std::string_view line =
            text_utf8::trim(std::string_view(line_buffer).substr(start, feed - start));
        start = feed + 1;
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        const std::string_view payload = text_utf8::trim(line.substr(5));
        if (payload.empty() || payload == "[DONE]") continue;
        std::string_view content = reader.first_content(payload);
        if (content.empty()) continue;
        std::string piece;
        if (held != 0) {
            if (reader.leading_low() != 0) {
                text_utf8::append_utf8(piece, 0x10000 + ((char32_t{held} - 0xD800) << 10) +
                                                  (char32_t{reader.leading_low()} - 0xDC00));
                content.remove_prefix(3);
            } else {
                text_utf8::append_utf8(piece, text_utf8::k_replacement);
            }
            held = 0;
        }
        if (reader.trailing_high() != 0 && content.size() >= 3) {
            content.remove_suffix(3);
            held = reader.trailing_high();
        }
        piece += content;
        if (piece.empty()) continue;
        reply += piece;
        pieces.push_back(std::move(piece));
    }
    line_buffer.erase(0, start);
    return pieces;
}

inline std::vector<std::string> drain_sse(std::string& line_buffer, std::string& reply) {
    char16_t held = 0;
    std::vector<std::string> pieces = drain_sse(line_buffer, reply, held);
    if (held != 0) {
        pieces.emplace_back();
        text_utf8::append_utf8(pieces.back(), text_utf8::k_replacement);
        reply += pieces.back();
    }
    return pieces;
}

// Every line end (CR LF, LF or a CR alone, also split between calls) made a LF, byte by byte.
class LineEnds {
public:
    std::string feed(std::string_view text) {
        std::string out;
        for (const char c : text) {
            if (m_after_cr && c == '\n') {
                m_after_cr = false;
                continue;
            }
            m_after_cr = c == '\r';
            out.push_back(m_after_cr ? '\n' : c);
        }
        return out;
    }

private:
    bool m_after_cr = false;
};

// The raw bytes of a stream without one byte-order mark at its very start: its first bytes are
// held until they are known to be the mark or not.
class MarkSkip {
public:
    std::string feed(std::string_view bytes) {
        if (m_decided) return std::string(bytes);
        m_head += bytes;
        constexpr std::string_view k_mark = "\xEF\xBB\xBF";
        const std::size_t n = std::min(m_head.size(), k_mark.size());
        if (m_head.compare(0, n, k_mark, 0, n) == 0 && n < k_mark.size()) return {};
        m_decided = true;
        return m_head.starts_with(k_mark) ? m_head.substr(k_mark.size()) : m_head;
    }

private:
    std::string m_head;
    bool m_decided = false;
};

// The streamed call's handling of one part of a success body, as the body callback did it.
class Body {
public:
    Body(const std::function<void(const std::string&)>& on_piece,
         const std::function<bool()>& cancelled)
        : m_on_piece(on_piece), m_cancelled(cancelled) {}

    bool take(std::string_view part) {
        if (is_cancelled()) {
            cancel_stop = true;
            return false;
        }
        line_buffer += line_ends.feed(decoder.feed(mark_skip.feed(part)));
        for (const std::string& piece : drain_sse(line_buffer, reply, held_high)) {
            if (is_cancelled()) {
                cancel_stop = true;
                return false;
            }
            handed_bytes += piece.size();
            if (handed_bytes > k_max_reply_bytes) {
                overflow =
                    fmt::format("stream error: reply longer than {} bytes", k_max_reply_bytes);
                return false;
            }
            if (m_on_piece) m_on_piece(piece);
        }
        if (line_buffer.size() > k_cap) {
            overflow = fmt::format("stream error: event line longer than {} bytes", k_cap);
            return false;
        }
        return true;
    }

    static constexpr std::size_t k_cap = 1024 * 1024;
    static constexpr std::size_t k_max_reply_bytes = 1024 * 1024;
    std::string line_buffer;
    std::string reply;
    text_utf8::Utf8Decoder decoder;
    MarkSkip mark_skip;
    LineEnds line_ends;
    bool cancel_stop = false;
    std::optional<std::string> overflow;
    std::size_t handed_bytes = 0;
    char16_t held_high = 0;

private:
    bool is_cancelled() { return m_cancelled && m_cancelled(); }
    const std::function<void(const std::string&)>& m_on_piece;
    const std::function<bool()>& m_cancelled;
};

} // namespace sse_reference
