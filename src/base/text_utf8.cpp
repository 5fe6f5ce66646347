/*
 * Checks, decodes and writes UTF-8, and turns text of other charsets into it. `scan` judges one
 * sequence and nearly everything else rests on it, directly or through `valid_utf8_prefix`, which
 * skips valid text quickly. Malformed input is not an error: the decoders put U+FFFD in its place
 * and go on. `Utf8Decoder` handles input that arrives in pieces by holding back an unfinished last
 * character until the next `feed` or `finish`. `decode_body` picks the charset from a byte order
 * mark first, then from the content type.
 */
#include "base/text_utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <iconv.h>
#include <locale.h>

namespace morvik_lib::text_utf8 {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

// `incomplete` means the text ended inside a sequence that was well formed so far, so more bytes
// could still complete it. `cp` is meaningful only for `valid`.
struct Scan {
    enum Kind { valid, invalid, incomplete } kind;
    std::size_t length; // bytes used (for invalid: the maximal invalid subpart)
    char32_t cp;
};

// One sequence at `i`, with the ranges of well-formed UTF-8 (no overlongs, no surrogates).
Scan scan(std::string_view s, std::size_t i) {
    // The caller must make sure that `i` is inside the text.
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
        // A second byte below 0xA0 would encode a value under 0x800, which fits in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        // ED A0 and above would encode the surrogates from U+D800 on.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // A second byte below 0x90 would encode a value under 0x10000, which fits in three bytes.
        if (b0 == 0xF0) lo = 0x90;
        // F4 90 and above would exceed U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
        return {Scan::invalid, 1, 0};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {Scan::incomplete, k, 0};
        const auto b = static_cast<unsigned char>(s[i + k]);
        // The length leaves out the offending byte, which is then read again as a possible start.
        // E2 82 41 gives an invalid part of two bytes, followed by a normal "A". Only the first
        // continuation byte has the narrowed range.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {Scan::invalid, k, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {Scan::valid, need + 1, cp};
}

// Decodes `s` onto `out`; an incomplete sequence at its end is left in `rest` when `rest` is
// given. Valid runs are copied whole: only invalid sequences are rewritten.
void decode_into(std::string& out, std::string_view s, std::string* rest) {
    out.reserve(out.size() + s.size());
    // Start of the bytes that are checked but not yet copied to `out`.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        i += valid_utf8_prefix(s.substr(i));
        if (i == s.size()) break;
        const Scan sc = scan(s, i);
        out.append(s.substr(run, i - run));
        // Without `rest` no more input is expected, so the unfinished tail becomes one U+FFFD
        // below.
        if (sc.kind == Scan::incomplete && rest) {
            *rest = std::string(s.substr(i));
            return;
        }
        append_utf8(out, k_replacement);
        i += sc.length;
        run = i;
    }
    out.append(s.substr(run));
    // Reached when nothing is left over; clearing drops what an earlier call stored there.
    if (rest) rest->clear();
}

std::string decode(std::string_view s, std::string* rest) {
    std::string out;
    decode_into(out, s, rest);
    return out;
}

char32_t next_cp(std::string_view s, std::size_t& i) {
    const Scan sc = scan(s, i);
    // The length is at least 1 for any outcome, so loops built on this function always end. A
    // malformed part counts as one character, however many bytes it has.
    i += sc.length;
    return sc.kind == Scan::valid ? sc.cp : k_replacement;
}

locale_t utf8_locale() {
    // A fixed locale makes the character classes independent of the process locale. It is created
    // once and never freed; it can be null, so users test it before calling the `_l` functions.
    static const locale_t k_locale =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return k_locale;
}

bool is_cased_letter(char32_t cp) {
    const locale_t loc = utf8_locale();
    return loc &&
           (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
}

std::string decode_utf16(std::string_view s, bool little_endian) {
    std::string out;
    // Reads the two bytes at `i` and `i + 1`; callers check that both exist.
    auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(s[i]);
        const auto b = static_cast<unsigned char>(s[i + 1]);
        return static_cast<char32_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
    };
    std::size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
        const char32_t u = unit(i);
        // A pair needs four bytes. A high surrogate at the very end falls through and is replaced.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
                // skips the low half.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD; the unit after it is then read on its
        // own.
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? k_replacement : u);
    }
    // An odd last byte is half a unit.
    if (i < s.size()) append_utf8(out, k_replacement);
    return out;
}

// Any other charset through iconv; nothing when iconv does not know the name.
std::optional<std::string> decode_iconv(std::string_view s, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer;
    // iconv takes a non-const pointer but does not write to the input.
    char* in = const_cast<char*>(s.data());
    std::size_t in_left = s.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        const std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Output is kept before the result is checked, since iconv may have converted much of the
        // input before it stopped. It has also moved `in` and `in_left` past that part.
        out.append(buffer.data(), buffer.size() - dst_left);
        if (r == static_cast<std::size_t>(-1)) {
            // Only the buffer was full: the next round continues with an empty one.
            if (errno == E2BIG) continue;
            append_utf8(out, k_replacement);
            if (errno == EINVAL) break; // incomplete at the end
            ++in;                       // EILSEQ: skip one byte and go on
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::size_t pos = 0;
    // The search starts at the first semicolon, so the media type itself is never taken for a
    // parameter. `text/html; Charset="UTF-8"` gives `utf-8`; the first charset found wins, and
    // without one the result is empty.
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        // For the last parameter `find` returns npos; the count is then huge and `substr` cuts it
        // to the end.
        std::string_view param = trim(content_type.substr(pos, content_type.find(';', pos) - pos));
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || lower_ascii(trim(param.substr(0, eq))) != "charset")
            continue;
        std::string_view value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return lower_ascii(trim(value));
    }
    return {};
}

} // namespace

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The result is a view into `text`, so it lives only as long as those bytes. Malformed bytes are
// not space and stop the trimming at either end.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        if (static_cast<unsigned char>(text[begin]) < 0x80) { // most text: no decoding needed
            if (!is_space(static_cast<unsigned char>(text[begin]))) break;
            ++begin;
            continue;
        }
        std::size_t i = begin;
        if (!is_space(next_cp(text, i))) break;
        begin = i;
    }
    // From the end, only the last character is decoded: its lead byte is the nearest byte
    // before it that is not a continuation byte (a lead byte is never inside another sequence).
    std::size_t end = text.size();
    while (end > begin) {
        if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
            if (!is_space(static_cast<unsigned char>(text[end - 1]))) break;
            --end;
            continue;
        }
        std::size_t lead = end - 1;
        // Goes back at most three bytes, the most continuation bytes a sequence can have, and
        // never before `begin`.
        while (lead > begin && end - lead < 4 &&
               (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        const Scan sc = scan(text, lead);
        // The sequence must end exactly at `end`; otherwise the tail is malformed and stays.
        if (sc.kind != Scan::valid || lead + sc.length != end || !is_space(sc.cp)) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

std::string_view prefix_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; seen < count && i < text.size(); ++seen) {
        // A byte that starts no valid sequence counts as one character, which also keeps the loop
        // moving.
        i += std::max<std::size_t>(1, valid_sequence_length(text, i));
    }
    return text.substr(0, i);
}

std::size_t valid_utf8_prefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
#if defined(__SSE2__)
        // Sixteen bytes at a time while they are ASCII (no byte has its top bit set).
        while (text.size() - i >= 16) {
            // The unaligned load lets `i` be any position; the loop condition guarantees sixteen
            // readable bytes.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            const int high = _mm_movemask_epi8(v);
            if (high != 0) {
                // Bit k of the mask is the top bit of byte k, so the lowest set bit is the number
                // of ASCII bytes before the first other one. With that byte at offset 5, `i` moves
                // by 5.
                i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
                break;
            }
            i += 16;
        }
#endif
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        // One or more multi-byte sequences; ASCII again goes back to the wide loop.
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) {
            const Scan sc = scan(text, i);
            // An unfinished sequence at the end stops here too, so the result is always a
            // character boundary.
            if (sc.kind != Scan::valid) return i;
            i += sc.length;
        }
    }
    return i;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

// Returns 0 for an unfinished sequence as well as for an invalid one; `i` must be inside the text.
std::size_t valid_sequence_length(std::string_view text, std::size_t i) {
    const Scan sc = scan(text, i);
    return sc.kind == Scan::valid ? sc.length : 0;
}

// Does not check `cp`: surrogates and values above U+10FFFF must be replaced by the caller, as
// `decode_utf16` does. 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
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

bool is_alnum(char32_t cp) {
    // Setting bit 0x20 maps A-Z onto a-z, so one range test covers both cases.
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
    const locale_t loc = utf8_locale();
    return loc && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

bool is_upper(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
    const locale_t loc = utf8_locale();
    return loc && iswupper_l(static_cast<wint_t>(cp), loc);
}

Decoded decode(std::string_view text) {
    Decoded d;
    std::size_t i = 0;
    while (i < text.size()) {
        // `offsets` grows in step with `cps`, one entry per character, and each malformed byte
        // gets its own entry.
        d.offsets.push_back(i);
        const auto b0 = static_cast<unsigned char>(text[i]);
        const std::size_t len = text_utf8::valid_sequence_length(text, i);
        if (len == 0) {
            d.cps.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b0 : b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        d.cps.push_back(cp);
        i += len;
    }
    // The closing offset makes character k span `offsets[k]` to `offsets[k + 1]`, even for the
    // last one. "aé" gives 0, 1, 3, and an empty text gives just 0.
    d.offsets.push_back(text.size());
    return d;
}

std::u32string code_points(std::string_view text) {
    std::u32string cps;
    // The byte count is an upper limit, as no character takes less than one byte.
    cps.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        cps.push_back(next_cp(text, i));
    return cps;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n)
        (void)next_cp(text, i);
    return n;
}

std::string to_lower(std::string_view text) {
    const locale_t loc = utf8_locale();
    // Everything is decoded first because the sigma rule needs the character on each side.
    // Malformed parts come out as U+FFFD, and the result may differ from the input in byte length.
    std::u32string cps;
    for (std::size_t i = 0; i < text.size();)
        cps.push_back(next_cp(text, i));
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const char32_t cp = cps[k];
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
        } else if (cp == 0x130) { // capital I with dot above: i and a combining dot
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) { // capital sigma: final form at the end of a word
            const bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
            const bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
            // The last letter of "ΟΔΟΣ" has a letter before it and none after, so it becomes "ς";
            // a sigma standing alone becomes "σ".
            append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out,
                        loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
        }
    }
    return out;
}

std::string Utf8Decoder::feed(std::string_view bytes) {
    std::string scratch;
    const std::string_view text = feed_view(bytes, scratch);
    // When the view covers `scratch`, the string is returned directly rather than copied again.
    if (text.data() == scratch.data()) return scratch;
    return std::string(text);
}

// Returns a view of `bytes` when they need no change and of `scratch` otherwise, so both must
// outlive the use of the result. Pieces must be fed in order, since the held-back bytes are put
// before the next ones.
std::string_view Utf8Decoder::feed_view(std::string_view bytes, std::string& scratch) {
    if (m_pending.empty()) {
        const std::size_t valid = valid_utf8_prefix(bytes);
        if (valid == bytes.size()) return bytes;
        // When the only trouble is an unfinished tail, those bytes are stored and the part before
        // them is still returned without a copy.
        if (scan(bytes, valid).kind == Scan::incomplete) {
            m_pending.assign(bytes.substr(valid));
            return bytes.substr(0, valid);
        }
    }
    scratch.clear();
    if (m_pending.empty()) {
        decode_into(scratch, bytes, &m_pending);
    } else {
        // The joined copy lets `decode_into` overwrite `m_pending` while reading its old bytes.
        // After E2 82, feeding AC yields "€".
        const std::string joined = m_pending + std::string(bytes);
        decode_into(scratch, joined, &m_pending);
    }
    return scratch;
}

std::string Utf8Decoder::finish() {
    // Held-back bytes can no longer be completed and become one U+FFFD; with none the result is
    // empty. Clearing leaves the decoder ready for a new stream.
    std::string out = decode(m_pending, nullptr);
    m_pending.clear();
    return out;
}

std::string decode_lossy(std::string_view bytes) { return decode(bytes, nullptr); }

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    // A byte order mark overrides the declared charset and is removed from the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
    const std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8" ||
        charset == "unicode-1-1-utf-8") {
        return decode_lossy(bytes);
    }
    // Plain "utf-16" is read as little endian, because a mark would already have decided the order
    // above.
    if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(bytes, true);
    if (charset == "utf-16be") return decode_utf16(bytes, false);
    // Web usage: these labels all mean windows-1252.
    static const std::array<std::string_view, 8> k_latin1 = {
        "iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252"};
    const bool latin1 = std::find(k_latin1.begin(), k_latin1.end(), charset) != k_latin1.end();
    // The name is already lower case here. Characters such as "/" are kept from iconv, where a
    // suffix like "//IGNORE" changes the conversion.
    const bool plain_name = std::ranges::all_of(charset, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    });
    if (!plain_name) return decode_lossy(bytes);
    // A name iconv does not know falls back to UTF-8 with replacements, so a body always yields
    // text.
    if (auto decoded = decode_iconv(bytes, latin1 ? "WINDOWS-1252" : charset)) return *decoded;
    return decode_lossy(bytes);
}

} // namespace morvik_lib::text_utf8
