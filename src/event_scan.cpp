/*
 * Checks one JSON text in a single pass and keeps the string at choices[0].delta.content on the
 * way. first_content resets the state and starts parse_value, which recurses through parse_object
 * and parse_array. Two hooks tie the grammar to the wanted path: key turns a field name into an
 * expectation in m_next, and value tests the next value against it and pushes the container's role
 * on m_roles. close pops that role and checks that required fields were seen. The content is
 * handed out only once the whole text has been accepted.
 */
#include "event_scan.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text_utf8.hpp"

namespace morvik_lib::ai {
namespace {

// value and key refuse once more than this many containers are open, which also bounds the
// recursion of parse_value.
constexpr std::size_t k_max_depth = 512;

bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first byte at or after `i` that a string's plain run stops at: a quote, a backslash, a
// control byte or a byte of a multi-byte sequence; the end of `s` when there is none.
std::size_t next_special(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    // Compares 16 bytes at a time. `i` must not exceed the size, or the unsigned subtraction in
    // the loop condition would wrap.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (s.size() - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // Signed, bytes from 0x80 up are negative: one comparison finds control and high bytes.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        // Bit k of the mask stands for byte k, so the lowest set bit is the earliest hit: a mask
        // of 0x28 has bits 3 and 5 set and gives i + 3.
        if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        i += 16;
    }
#endif
    while (i < s.size() && !special(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

} // namespace

std::string_view ChunkReader::first_content(std::string_view payload) {
    m_s = payload;
    m_i = payload.starts_with("\xEF\xBB\xBF") ? 3 : 0; // the JSON reader skips a leading byte-order mark
    // A refused payload returns early and leaves its entries on these stacks, so they are emptied
    // here rather than relied on to be empty.
    m_roles.clear();
    m_keys.clear();
    m_key_start.clear();
    m_key_text.clear();
    m_next = Expect::any;
    m_take_string = false;
    m_content = {};
    // Only blanks may follow the value; "{} x" is refused.
    const bool read = parse_value() && (skip_blanks(), m_i == m_s.size());
    // The content may have been taken before the fault further on was met, so it is withdrawn.
    if (!read) m_content = {};
    return m_content;
}

void ChunkReader::skip_blanks() {
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) ++m_i;
}

// Skips blanks even when it fails, but then leaves the unmatched byte in place for the next test.
bool ChunkReader::take(char c) {
    skip_blanks();
    if (m_i >= m_s.size() || m_s[m_i] != c) return false;
    ++m_i;
    return true;
}

bool ChunkReader::at(char c) {
    skip_blanks();
    return m_i < m_s.size() && m_s[m_i] == c;
}

bool ChunkReader::parse_value() {
    skip_blanks();
    if (m_i >= m_s.size()) return false;
    switch (m_s[m_i]) {
    case '{': return parse_object();
    case '[': return parse_array();
    case '"': {
        std::string_view text;
        // value comes first because it sets m_take_string for this very string and refuses a
        // string where another kind is expected.
        if (!value(Kind::string) || !parse_string(text)) return false;
        if (m_take_string) {
            if (m_escaped) {
                // m_buffer is overwritten by the next string with escapes, so decoded content gets
                // a copy of its own. Without escapes a view of the payload is enough.
                m_content_text.assign(text);
                m_content = m_content_text;
            } else {
                m_content = text;
            }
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

bool ChunkReader::parse_object() {
    if (!value(Kind::object)) return false;
    ++m_i;
    m_key_start.push_back(m_keys.size());
    if (!take('}')) {
        do {
            std::string_view name;
            // The order matters: key needs the name and m_escaped as parse_string left them, and
            // must set m_next before parse_value uses it. A trailing comma fails here, since a
            // quote must follow it.
            if (!at('"') || !parse_string(name) || !key(name) || !take(':') || !parse_value()) return false;
        } while (take(','));
        if (!take('}')) return false;
    }
    // Drops this object's keys, so the enclosing object's keys are again the last ones in m_keys.
    m_keys.resize(m_key_start.back());
    m_key_start.pop_back();
    return close();
}

bool ChunkReader::parse_array() {
    if (!value(Kind::array)) return false;
    ++m_i;
    if (!take(']')) {
        do {
            // After a comma a value must follow: in "[1,]" the bracket reaches parse_number and is
            // refused.
            if (!parse_value()) return false;
        } while (take(','));
        if (!take(']')) return false;
    }
    return close();
}

bool ChunkReader::literal(std::string_view word) {
    // Does not look at what follows the word; in "truex" the leftover "x" is refused by the
    // caller's next test.
    if (m_s.substr(m_i, word.size()) != word) return false;
    m_i += word.size();
    return true;
}

bool ChunkReader::digits() {
    const std::size_t from = m_i;
    while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
    return m_i > from;
}

bool ChunkReader::parse_number() {
    const std::size_t from = m_i;
    if (m_s[m_i] == '-') ++m_i;
    // A leading zero stands alone: "012" ends after the 0, and the 1 is then refused as neither a
    // comma nor a closing bracket.
    if (m_i < m_s.size() && m_s[m_i] == '0') {
        ++m_i;
    } else if (!digits()) {
        return false;
    }
    // At most 18 characters, sign included, fit a 64-bit integer, so such a number needs no range
    // check.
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
    const std::string_view token = m_s.substr(from, m_i - from);
    // strtod needs a terminating zero, which a view lacks. Tokens of up to 63 characters are
    // copied to the stack, longer ones to a string. "1e400" becomes infinite and is refused.
    char small[64];
    if (token.size() < sizeof small) {
        std::memcpy(small, token.data(), token.size());
        small[token.size()] = '\0';
        return std::isfinite(std::strtod(small, nullptr));
    }
    const std::string text(token);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
}

// Each digit shifts the earlier ones up by four bits: "0041" gives 0x41. On failure m_i may
// already have moved, which is harmless because the whole payload is then refused.
bool ChunkReader::hex4(char32_t& unit) {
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
bool ChunkReader::escape() {
    if (++m_i >= m_s.size()) return false;
    const char c = m_s[m_i++];
    // The two strings run in parallel: "n" is at index 5 of the first, and index 5 of the second
    // is the line feed.
    constexpr std::string_view k_from = "\"\\/bfnrt";
    constexpr std::string_view k_to = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = k_from.find(c); k != std::string_view::npos) {
        m_buffer.push_back(k_to[k]);
        return true;
    }
    char32_t cp = 0;
    if (c != 'u' || !hex4(cp)) return false;
    // A low surrogate with no high one before it encodes no character.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t low = 0;
        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        // Joins the pair's two ten-bit halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text_utf8::append_utf8(m_buffer, cp);
    return true;
}

// A string at m_i; its text is a view of the payload unless it holds escapes (then of
// m_buffer). Plain runs are skipped a vector at a time; only multi-byte sequences are checked.
bool ChunkReader::parse_string(std::string_view& text) {
    const std::size_t from = ++m_i;
    std::size_t run = from; // escaped: the first byte not yet in m_buffer
    m_escaped = false;
    for (;;) {
        m_i = next_special(m_s, m_i);
        if (m_i >= m_s.size()) return false;
        const auto c = static_cast<unsigned char>(m_s[m_i]);
        if (c == '"') {
            if (m_escaped) {
                m_buffer.append(m_s.substr(run, m_i - run));
                text = m_buffer;
            } else {
                text = m_s.substr(from, m_i - from);
            }
            ++m_i;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            // Cleared at the first escape only; later ones add to what is already decoded. For
            // a\nb the buffer gets "a", the line feed and, at the closing quote, "b".
            if (!m_escaped) m_buffer.clear();
            m_escaped = true;
            m_buffer.append(m_s.substr(run, m_i - run));
            if (!escape()) return false;
            run = m_i;
            continue;
        }
        const std::size_t length = text_utf8::valid_sequence_length(m_s, m_i);
        if (length == 0) return false;
        m_i += length;
    }
}

bool ChunkReader::key(std::string_view name) {
    if (m_roles.size() > k_max_depth) return false;
    for (std::size_t k = m_key_start.back(); k < m_keys.size(); ++k) {
        const Key& seen = m_keys[k];
        if (seen.size != name.size()) continue;
        const char* bytes = (seen.decoded ? m_key_text.data() : m_s.data()) + seen.offset;
        if (std::memcmp(bytes, name.data(), name.size()) == 0) return false;
    }
    if (m_escaped) { // m_buffer is reused by the next string
        // Offsets rather than pointers, since appending to m_key_text can move its bytes.
        m_keys.push_back({m_key_text.size(), name.size(), true});
        m_key_text.append(name);
    } else {
        m_keys.push_back({static_cast<std::size_t>(name.data() - m_s.data()), name.size(), false});
    }
    // A name counts only in its place: "content" directly inside a delta is watched, while
    // elsewhere it is an ordinary key.
    const Role role = m_roles.back();
    m_next = Expect::any;
    if (role == Role::top && name == "choices") m_next = Expect::choices;
    if (role == Role::choice && name == "delta") m_next = Expect::delta;
    if (role == Role::delta && name == "content") m_next = Expect::content;
    return true;
}

// One value begins; checks it against the field it fills and opens containers.
bool ChunkReader::value(Kind kind) {
    if (m_roles.size() > k_max_depth) return false;
    Role role = Role::other;
    if (m_roles.empty()) {
        if (kind != Kind::object) return false;
        role = Role::top;
        m_has_choices = false;
    } else if (m_roles.back() == Role::choices) {
        if (kind != Kind::object) return false;
        role = Role::choice;
        // True for the first element of the array only. Later choices are checked just as
        // strictly, but their content is not kept.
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
    // Cleared once used, so the expectation does not reach values nested inside this one.
    m_next = Expect::any;
    if (kind == Kind::object || kind == Kind::array) m_roles.push_back(role);
    return true;
}

bool ChunkReader::close() {
    const Role role = m_roles.back();
    m_roles.pop_back();
    // An empty "choices" array passes, and so does a delta without "content"; both leave the
    // content empty.
    if (role == Role::top && !m_has_choices) return false;
    if (role == Role::choice && !m_has_delta) return false;
    return true;
}

} // namespace morvik_lib::ai
