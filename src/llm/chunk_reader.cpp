#include "llm/chunk_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text_utf8.hpp"

namespace morvik_lib::ai {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

constexpr std::size_t k_max_depth = 512;
// Larger payloads are not kept as the shape to compare with.
constexpr std::size_t k_max_shape_bytes = 4096;

enum class Kind { null, string, object, array, other };

bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first byte from `p` on that a string's plain run stops at: a quote, a backslash, a
// control byte or a byte of a multi-byte sequence; `end` when there is none.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed, bytes from 0x80 up are negative: one comparison finds control and high bytes.
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p != end && !special(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

void skip_blanks(const char*& p, const char* end) {
    while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
}

bool literal(const char*& p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0)
        return false;
    p += word.size();
    return true;
}

bool digits(const char*& p, const char* end) {
    const char* from = p;
    while (p != end && *p >= '0' && *p <= '9')
        ++p;
    return p != from;
}

// A number at `p` (which is not at the end) in the strict grammar.
bool number(const char*& p, const char* end) {
    const char* from = p;
    if (*p == '-') ++p;
    if (p != end && *p == '0') {
        ++p;
    } else if (!digits(p, end)) {
        return false;
    }
    bool integer = p - from <= 18;
    if (p != end && *p == '.') {
        ++p;
        if (!digits(p, end)) return false;
        integer = false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (!digits(p, end)) return false;
        integer = false;
    }
    if (integer) return true;
    // Read as a double, like the document reader, which refuses a value out of range.
    const std::string_view token(from, static_cast<std::size_t>(p - from));
    char small[64];
    if (token.size() < sizeof small) {
        std::memcpy(small, token.data(), token.size());
        small[token.size()] = '\0';
        return std::isfinite(std::strtod(small, nullptr));
    }
    const std::string text(token);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
}

bool hex4(const char*& p, const char* end, char32_t& unit) {
    if (end - p < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = *p++;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        unit = unit << 4 | static_cast<char32_t>(digit);
    }
    return true;
}

} // namespace

std::string_view ChunkReader::first_content(std::string_view payload) {
    if (const auto same = same_shape(payload)) return *same;
    const char* p = payload.data();
    if (payload.starts_with("\xEF\xBB\xBF"))
        p += 3; // the JSON reader skips a leading byte-order mark
    m_frames.clear();
    m_keys.clear();
    m_key_text.clear();
    m_content = {};
    m_content_at = nullptr;
    m_content_high = 0;
    m_content_low = 0;
    m_finished = false;
    m_finish_reason.reset();
    m_refused = !read(p, payload.data() + payload.size());
    if (m_refused) {
        m_finished = false;
        m_finish_reason.reset();
        return m_content = {};
    }
    // A payload whose content was a string is the shape that the next ones are compared with.
    if (m_content_at && payload.size() <= k_max_shape_bytes) {
        m_shape.assign(payload);
        m_shape_finished = m_finished;
        m_shape_finish_reason = m_finish_reason;
        m_hole_begin = static_cast<std::size_t>(m_content_at - payload.data());
        m_hole_end = static_cast<std::size_t>(m_content_end - payload.data());
    }
    return m_content;
}

// Servers send every chunk of a reply in one shape: the same bytes around a different
// content string. When the payload is the last shape with only that string changed, it
// reads as the shape did: the string is in value position, so the bytes before it leave the
// reader in the same state, and a complete string token leaves the bytes after it read alike.
std::optional<std::string_view> ChunkReader::same_shape(std::string_view payload) {
    const std::size_t tail = m_shape.size() - m_hole_end;
    if (m_shape.empty() || payload.size() < m_hole_begin + 2 + tail) return std::nullopt;
    if (std::memcmp(payload.data(), m_shape.data(), m_hole_begin) != 0 ||
        payload[m_hole_begin] != '"') {
        return std::nullopt;
    }
    const char* const end = payload.data() + payload.size();
    const char* p = payload.data() + m_hole_begin;
    std::string_view text;
    if (!string(p, end, text)) return std::nullopt;
    if (static_cast<std::size_t>(end - p) != tail ||
        std::memcmp(p, m_shape.data() + m_hole_end, tail) != 0) {
        return std::nullopt;
    }
    // The bytes around the content are the shape's, so is its finish reason.
    m_refused = false;
    m_content_high = m_string_high;
    m_content_low = m_string_low;
    m_finished = m_shape_finished;
    // Read only with a finish: the hot path of a stream copies nothing.
    if (m_shape_finished) m_finish_reason = m_shape_finish_reason;
    if (!m_escaped) return m_content = text;
    m_content_text.assign(text);
    return m_content = m_content_text;
}

// One escape at the backslash at `p`, appended to m_buffer.
bool ChunkReader::escape(const char*& p, const char* end) {
    m_lone = 0;
    if (++p == end) return false;
    const char c = *p++;
    constexpr std::string_view k_from = "\"\\/bfnrt";
    constexpr std::string_view k_to = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = k_from.find(c); k != std::string_view::npos) {
        m_buffer.push_back(k_to[k]);
        return true;
    }
    char32_t cp = 0;
    if (c != 'u' || !hex4(p, end, cp)) return false;
    // Half a surrogate pair costs only its character: it reads as U+FFFD, and what follows a
    // lone high half is read as an escape of its own.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        m_lone = static_cast<char16_t>(cp);
        cp = k_replacement;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        const char* next = p;
        char32_t low = 0;
        if (literal(next, end, "\\u") && hex4(next, end, low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p = next;
        } else {
            m_lone = static_cast<char16_t>(cp);
            cp = k_replacement;
        }
    }
    text_utf8::append_utf8(m_buffer, cp);
    return true;
}

// A string at the quote at `p`; its text is a view of the payload unless it holds escapes.
bool ChunkReader::string(const char*& p, const char* end, std::string_view& text) {
    const char* from = p + 1;
    p = next_special(from, end);
    if (p != end && *p == '"') {
        text = std::string_view(from, static_cast<std::size_t>(p - from));
        m_escaped = false;
        m_string_high = 0;
        m_string_low = 0;
        ++p;
        return true;
    }
    return string_slow(p, end, from, text);
}

// The rest of a string whose text begins at `from`, from its first byte that is not plain
// text at `p`: escapes decoded into m_buffer, multi-byte sequences checked one by one.
bool ChunkReader::string_slow(const char*& p, const char* end, const char* from,
                              std::string_view& text) {
    const char* run = from;              // escaped: the first byte not yet in m_buffer
    const char* lone_high_end = nullptr; // where a lone high half's escape ended
    m_escaped = false;
    m_string_high = 0;
    m_string_low = 0;
    for (;;) {
        if (p == end) return false;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            if (p == lone_high_end) m_string_high = m_lone;
            if (m_escaped) {
                m_buffer.append(run, p);
                text = m_buffer;
            } else {
                text = std::string_view(from, static_cast<std::size_t>(p - from));
            }
            ++p;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            if (!m_escaped) m_buffer.clear();
            m_escaped = true;
            m_buffer.append(run, p);
            const bool first = p == from;
            if (!escape(p, end)) return false;
            if (m_lone >= 0xDC00 && first) m_string_low = m_lone;
            if (m_lone != 0 && m_lone < 0xDC00) lone_high_end = p;
            run = p;
        } else {
            const std::size_t length = text_utf8::valid_sequence_length(
                std::string_view(p, static_cast<std::size_t>(end - p)), 0);
            if (length == 0) return false;
            p += length;
        }
        p = next_special(p, end);
    }
}

// The payload read in one pass with a stack of open containers instead of recursion.
bool ChunkReader::read(const char* p, const char* const end) {
    const std::size_t payload_size = static_cast<std::size_t>(end - p);
    Expect next = Expect::any;
    bool has_choices = false;
    bool has_delta = false;
    bool first_choice = false;
    bool take_string = false;
    bool take_finish = false;
    std::size_t choice_count = 0;

    // One value begins; checks it against the field it fills and opens containers.
    const auto begin = [&](Kind kind) {
        if (m_frames.size() > k_max_depth) return false;
        Role role = Role::other;
        if (m_frames.empty()) {
            if (kind != Kind::object) return false;
            role = Role::top;
            has_choices = false;
        } else if (m_frames.back().role == Role::choices) {
            if (kind != Kind::object) return false;
            role = Role::choice;
            first_choice = choice_count++ == 0;
            has_delta = false;
        } else if (next == Expect::choices) {
            if (kind != Kind::array) return false;
            role = Role::choices;
            has_choices = true;
            choice_count = 0;
        } else if (next == Expect::delta) {
            if (kind != Kind::object) return false;
            role = Role::delta;
            has_delta = true;
        } else if (next == Expect::content) {
            if (kind != Kind::string && kind != Kind::null) return false;
            take_string = first_choice && kind == Kind::string;
        } else if (next == Expect::finish) {
            if (kind != Kind::null) m_finished = true;
            take_finish = kind == Kind::string;
        }
        next = Expect::any;
        if (kind == Kind::object || kind == Kind::array) {
            m_frames.push_back(
                {role, kind == Kind::object, static_cast<std::uint32_t>(m_keys.size())});
        }
        return true;
    };
    const auto close = [&] {
        const Frame frame = m_frames.back();
        m_frames.pop_back();
        if (frame.object) m_keys.resize(frame.key_start);
        if (frame.role == Role::top && !has_choices) return false;
        if (frame.role == Role::choice && !has_delta) return false;
        return true;
    };
    // A member's key and its colon; a key given twice in one object refuses the payload.
    const auto member = [&] {
        skip_blanks(p, end);
        std::string_view name;
        if (p == end || *p != '"' || !string(p, end, name)) return false;
        if (m_frames.size() > k_max_depth) return false;
        for (std::size_t k = m_frames.back().key_start; k < m_keys.size(); ++k) {
            if (m_keys[k] == name) return false;
        }
        if (m_escaped) { // m_buffer is reused by the next string; the reserve keeps views valid
            if (m_key_text.empty()) m_key_text.reserve(payload_size);
            const std::size_t at = m_key_text.size();
            m_key_text.append(name);
            name = std::string_view(m_key_text).substr(at);
        }
        m_keys.push_back(name);
        const Role role = m_frames.back().role;
        next = Expect::any;
        if (role == Role::top && name == "choices") next = Expect::choices;
        if (role == Role::choice && name == "delta") next = Expect::delta;
        if (role == Role::delta && name == "content") next = Expect::content;
        if (role == Role::choice && name == "finish_reason") next = Expect::finish;
        skip_blanks(p, end);
        if (p == end || *p != ':') return false;
        ++p;
        return true;
    };

    for (;;) {
        skip_blanks(p, end);
        if (p == end) return false;
        bool opened = false; // a container was opened and its first element or member is next
        switch (*p) {
        case '{':
        case '[': {
            const bool object = *p == '{';
            if (!begin(object ? Kind::object : Kind::array)) return false;
            ++p;
            skip_blanks(p, end);
            if (p != end && *p == (object ? '}' : ']')) {
                ++p;
                if (!close()) return false;
            } else if (object && !member()) {
                return false;
            } else {
                opened = true;
            }
            break;
        }
        case '"': {
            std::string_view text;
            const char* const token = p;
            if (!begin(Kind::string) || !string(p, end, text)) return false;
            if (take_string) {
                m_content_at = token;
                m_content_end = p;
                m_content_high = m_string_high;
                m_content_low = m_string_low;
                if (m_escaped) {
                    m_content_text.assign(text);
                    m_content = m_content_text;
                } else {
                    m_content = text;
                }
            }
            if (take_finish) m_finish_reason = std::string(text);
            take_string = false;
            take_finish = false;
            break;
        }
        case 't':
            if (!literal(p, end, "true") || !begin(Kind::other)) return false;
            break;
        case 'f':
            if (!literal(p, end, "false") || !begin(Kind::other)) return false;
            break;
        case 'n':
            if (!literal(p, end, "null") || !begin(Kind::null)) return false;
            break;
        default:
            if (!number(p, end) || !begin(Kind::other)) return false;
            break;
        }
        if (opened) continue;
        // After a value: close what ends here, up to the next element or member.
        for (;;) {
            skip_blanks(p, end);
            if (m_frames.empty()) return p == end;
            if (p == end) return false;
            const bool object = m_frames.back().object;
            if (*p == ',') {
                ++p;
                if (object && !member()) return false;
                break;
            }
            if (*p != (object ? '}' : ']')) return false;
            ++p;
            if (!close()) return false;
        }
    }
}

} // namespace morvik_lib::ai
