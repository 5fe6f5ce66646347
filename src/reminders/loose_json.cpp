/*
 * Reads JSON with the liberties of JSON5: comments, single quotes, bare keys, trailing commas and
 * looser numbers. `Reader` is a recursive-descent parser with one cursor; `value` picks a method
 * by the first byte, and `object` and `array` call it again one level deeper. Failures carry a
 * byte offset into the full text and tell a broken text from one that merely ended. `read` returns
 * a single value, while `read_elements` walks the outermost array itself so that elements
 * completed before a cut are not lost.
 */
#include "reminders/loose_json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "base/text_utf8.hpp"

namespace morvik_lib::loose_json {
namespace {

using framework::Json;

// Deeper than this is no answer of a model; the reader's stack stays small.
constexpr int k_max_depth = 64;

// Bytes from 0x80 up are accepted without decoding, which lets bare keys hold non-ASCII letters.
bool ident_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The methods share the cursor `m_i`: each starts at it and, on success, leaves it just past what
// it read. The text is only viewed, so it must outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view text, std::size_t at) : m_s(text), m_i(at) {}

    // Skips the gap before a value, then chooses by its first byte. The outermost value has depth
    // 0, so a value at depth 65 is refused; this bounds the recursion through `object` and
    // `array`.
    std::expected<Json, Failure> value(int depth) {
        if (auto gap = skip(); !gap) return std::unexpected(gap.error());
        if (m_i >= m_s.size()) return fail(Fault::end_of_input);
        if (depth > k_max_depth) return fail(Fault::syntax);
        const char c = m_s[m_i];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"' || c == '\'') {
            auto s = string();
            if (!s) return std::unexpected(s.error());
            return Json(std::move(*s));
        }
        return scalar();
    }

    // White space and comments; an unclosed block comment is the end of the input.
    std::expected<void, Failure> skip() {
        while (m_i < m_s.size()) {
            const auto c = static_cast<unsigned char>(m_s[m_i]);
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++m_i;
            } else if (m_s.substr(m_i).starts_with("\xC2\xA0") ||
                       m_s.substr(m_i).starts_with("\xEF\xBB\xBF")) {
                // The no-break space takes two bytes and the byte order mark three.
                m_i += m_s[m_i] == '\xC2' ? 2 : 3;
            } else if (m_s.substr(m_i).starts_with("//")) {
                const std::size_t nl = m_s.find('\n', m_i);
                // A line comment may end with the text; unlike an open block comment, that is no
                // fault.
                m_i = nl == std::string_view::npos ? m_s.size() : nl + 1;
            } else if (m_s.substr(m_i).starts_with("/*")) {
                const std::size_t close = m_s.find("*/", m_i + 2);
                if (close == std::string_view::npos) {
                    // Moved first, so that `fail` reports the end of the text as the place.
                    m_i = m_s.size();
                    return fail(Fault::end_of_input);
                }
                m_i = close + 2;
            } else {
                break;
            }
        }
        return {};
    }

    std::size_t at() const { return m_i; }
    void move_to(std::size_t i) { m_i = i; }
    std::string_view text() const { return m_s; }

    std::unexpected<Failure> fail(Fault fault) const {
        return std::unexpected(Failure{m_i, fault});
    }

    // Needs the cursor on "{". After a comma the loop returns to the test for "}", which is how a
    // trailing comma passes; a comma with no member before it fails in `key`.
    std::expected<Json, Failure> object(int depth) {
        ++m_i; // "{"
        Json out = Json::object();
        for (;;) {
            if (auto gap = skip(); !gap) return std::unexpected(gap.error());
            if (m_i >= m_s.size()) return fail(Fault::end_of_input);
            if (m_s[m_i] == '}') {
                ++m_i;
                return out;
            }
            // Kept so that a duplicate is reported at the second key and not behind its value.
            const std::size_t key_at = m_i;
            auto key = this->key();
            if (!key) return std::unexpected(key.error());
            if (auto gap = skip(); !gap) return std::unexpected(gap.error());
            if (m_i >= m_s.size()) return fail(Fault::end_of_input);
            if (m_s[m_i] != ':') return fail(Fault::syntax);
            ++m_i;
            auto v = value(depth + 1);
            if (!v) return std::unexpected(v.error());
            // Tested after the value is read, so a repeated key whose value is cut off reports the
            // end of the input and not a duplicate.
            if (out.contains(*key)) return std::unexpected(Failure{key_at, Fault::duplicate});
            out[*key] = std::move(*v);
            if (auto gap = skip(); !gap) return std::unexpected(gap.error());
            if (m_i >= m_s.size()) return fail(Fault::end_of_input);
            if (m_s[m_i] == ',') {
                ++m_i;
            } else if (m_s[m_i] != '}') {
                return fail(Fault::syntax);
            }
        }
    }

    // Needs the cursor on "[". "[1,]" reads as one element, since "]" is tested again after a
    // comma, but "[,]" is a syntax fault because `scalar` finds no word.
    std::expected<Json, Failure> array(int depth) {
        ++m_i; // "["
        Json out = Json::array();
        for (;;) {
            if (auto gap = skip(); !gap) return std::unexpected(gap.error());
            if (m_i >= m_s.size()) return fail(Fault::end_of_input);
            if (m_s[m_i] == ']') {
                ++m_i;
                return out;
            }
            auto v = value(depth + 1);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
            if (auto gap = skip(); !gap) return std::unexpected(gap.error());
            if (m_i >= m_s.size()) return fail(Fault::end_of_input);
            if (m_s[m_i] == ',') {
                ++m_i;
            } else if (m_s[m_i] != ']') {
                return fail(Fault::syntax);
            }
        }
    }

    // The caller has made sure that a byte is left. A bare key is any run of identifier bytes and
    // may begin with a digit; an empty run is a fault, while a quoted empty key is accepted.
    std::expected<std::string, Failure> key() {
        if (m_s[m_i] == '"' || m_s[m_i] == '\'') return string();
        const std::size_t from = m_i;
        while (m_i < m_s.size() && ident_char(static_cast<unsigned char>(m_s[m_i])))
            ++m_i;
        if (m_i == from) return fail(Fault::syntax);
        return std::string(m_s.substr(from, m_i - from));
    }

    // Needs the cursor on the opening quote. Only the same quote closes the string, so the other
    // kind may stand inside unescaped. A string left open runs to the end of the text and reports
    // the end of the input.
    std::expected<std::string, Failure> string() {
        const char quote = m_s[m_i++];
        std::string out;
        while (m_i < m_s.size()) {
            const char c = m_s[m_i];
            if (c == quote) {
                ++m_i;
                return out;
            }
            if (c != '\\') {
                // Control characters but tab and line ends are refused, as JSON refuses them.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    return fail(Fault::syntax);
                out.push_back(c);
                ++m_i;
                continue;
            }
            if (++m_i >= m_s.size()) return fail(Fault::end_of_input);
            const char e = m_s[m_i++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\'': out.push_back('\''); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '0': out.push_back('\0'); break;
            case '\n': break; // a line continued
            case '\r':
                // A carriage return with its line feed counts as one line end, so both are
                // dropped.
                if (m_i < m_s.size() && m_s[m_i] == '\n') ++m_i;
                break;
            case 'u': {
                auto unit = hex4();
                if (!unit) return std::unexpected(unit.error());
                char32_t cp = *unit;
                // A high half joins the low half escaped right after it: D83D and DE00 give
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp <= 0xDBFF && m_s.substr(m_i).starts_with("\\u")) {
                    const std::size_t back = m_i;
                    m_i += 2;
                    auto low = hex4();
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    else
                        m_i = back;
                }
                // Half a surrogate pair costs only its character.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                text_utf8::append_utf8(out, cp);
                break;
            }
            // The cursor is already past the unknown letter; one back points at it.
            default: return std::unexpected(Failure{m_i - 1, Fault::syntax});
            }
        }
        return fail(Fault::end_of_input);
    }

    // Reads exactly four hex digits. On a fault the cursor stays at the offending byte, which is
    // the offset reported.
    std::expected<char32_t, Failure> hex4() {
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (m_i >= m_s.size()) return fail(Fault::end_of_input);
            const int d = hex_digit(m_s[m_i]);
            if (d < 0) return fail(Fault::syntax);
            v = v * 16 + static_cast<char32_t>(d);
            ++m_i;
        }
        return v;
    }

    // true, false, null and numbers.
    std::expected<Json, Failure> scalar() {
        const std::size_t from = m_i;
        // The longest run is taken first and judged as one word, so "12abc" is refused outright
        // and not read as 12 with something behind it.
        while (m_i < m_s.size() && (ident_char(static_cast<unsigned char>(m_s[m_i])) ||
                                    m_s[m_i] == '+' || m_s[m_i] == '-' || m_s[m_i] == '.'))
            ++m_i;
        const std::string_view word = m_s.substr(from, m_i - from);
        if (word == "true") return Json(true);
        if (word == "false") return Json(false);
        if (word == "null") return Json(nullptr);
        if (auto number = this->number(word)) return *number;
        // Rewound so that the fault points at the start of the word.
        m_i = from;
        // A word cut by the end of the text may still have been a value.
        if (from + word.size() == m_s.size() && !word.empty()) {
            // "tru" as the last bytes of the text counts as cut off, while "trux" there, or "tru"
            // before a comma, is a syntax fault.
            for (std::string_view whole : {"true", "false", "null"})
                if (whole.starts_with(word)) return fail(Fault::end_of_input);
        }
        return fail(Fault::syntax);
    }

    // Needs the word in full: a byte that fits no form makes the result empty. The sign is split
    // off first, so it also works before Infinity and hexadecimal digits.
    static std::optional<Json> number(std::string_view word) {
        if (word.empty()) return std::nullopt;
        bool negative = false;
        std::string_view w = word;
        if (w.front() == '+' || w.front() == '-') {
            negative = w.front() == '-';
            w.remove_prefix(1);
        }
        if (w == "Infinity")
            return Json(negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
        if (w == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
        if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
            std::uint64_t v = 0;
            for (char c : w.substr(2)) {
                const int d = hex_digit(c);
                // Tested before the multiplication: a value above the maximum shifted right by
                // four would lose its top digit when multiplied by 16.
                if (d < 0 || v > (std::numeric_limits<std::uint64_t>::max() >> 4))
                    return std::nullopt;
                v = v * 16 + static_cast<std::uint64_t>(d);
            }
            if (!negative) return Json(v);
            // A negative hexadecimal value becomes a double, so magnitudes above 2^53 may be
            // rounded.
            return Json(-static_cast<double>(v));
        }
        // Decimal: digits, one point, an exponent; a point may lead or end.
        std::size_t i = 0;
        // Counts digits on both sides of the point, so "5." and ".5" pass while a lone "." does
        // not.
        std::size_t digits = 0;
        bool integral = true;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9')
            ++i, ++digits;
        if (i < w.size() && w[i] == '.') {
            integral = false;
            ++i;
            while (i < w.size() && w[i] >= '0' && w[i] <= '9')
                ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
            integral = false;
            ++i;
            if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
            const std::size_t exp_from = i;
            while (i < w.size() && w[i] >= '0' && w[i] <= '9')
                ++i;
            if (i == exp_from) return std::nullopt;
        }
        if (i != w.size()) return std::nullopt;
        // JSON allows no leading "+", so it is dropped; a "-" stays.
        const std::string text(word.front() == '+' ? word.substr(1) : word);
        // The standard reader gives the same value for what it reads itself.
        const auto parsed = Json::parse(integral ? text : std::string(text), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_number()) return parsed;
        try {
            // Reached by spellings that JSON refuses: "5." gives 5.0 and "007" gives 7.0. A value
            // out of range, such as "1e999", makes `stod` throw and so counts as no number.
            return Json(std::stod(text));
        } catch (...) {
            return std::nullopt;
        }
    }

private:
    std::string_view m_s;
    // Offset of the next unread byte, counted from the start of the full text.
    std::size_t m_i;
};

} // namespace

// Reads one value and does not look at what follows it; the offset just past the value goes back
// with it.
std::expected<Value, Failure> read(std::string_view text, std::size_t at) {
    Reader r(text, at);
    auto v = r.value(0);
    if (!v) return std::unexpected(v.error());
    return Value{std::move(*v), r.at()};
}

// Does the work of `array` for the outermost level, but keeps the offset of each element and
// treats the end of the text as a partial result. Given two elements where the second breaks off,
// it returns the first with `cut` set; a syntax or duplicate fault still refuses everything.
std::expected<Elements, Failure> read_elements(std::string_view text, std::size_t at) {
    Reader r(text, at);
    if (auto gap = r.skip(); !gap) return std::unexpected(gap.error());
    if (r.at() >= text.size() || text[r.at()] != '[') return r.fail(Fault::syntax);
    r.move_to(r.at() + 1);
    Elements out;
    const auto cut = [&] {
        out.cut = true;
        out.cut_at = text.size();
        out.end = text.size();
        return out;
    };
    for (;;) {
        auto gap = r.skip();
        // A failed `skip` can only mean an unclosed block comment, so it counts as a cut too.
        if (!gap || r.at() >= text.size()) return cut();
        if (text[r.at()] == ']') {
            out.end = r.at() + 1;
            return out;
        }
        const std::size_t begins = r.at();
        // Depth 1, because the array opened above takes the place of depth 0.
        auto v = r.value(1);
        if (!v) {
            // The unfinished element is dropped entirely, even when some of its members were
            // already read.
            if (v.error().fault == Fault::end_of_input) return cut();
            return std::unexpected(v.error());
        }
        out.values.push_back(std::move(*v));
        // Pushed together with the value, so `offsets[k]` belongs to `values[k]`.
        out.offsets.push_back(begins);
        gap = r.skip();
        if (!gap || r.at() >= text.size()) return cut();
        if (text[r.at()] == ',') {
            r.move_to(r.at() + 1);
        } else if (text[r.at()] != ']') {
            return r.fail(Fault::syntax);
        }
    }
}

} // namespace morvik_lib::loose_json
