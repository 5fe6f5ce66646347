/*
 * Holds the streamed-body reader to a slower reference reader and to fixed tables of expected
 * pieces. StreamMaker builds random streams and cuts them into parts; same_as_reference gives both
 * readers the same bytes and compares pieces, reply, unfinished line, errors and cancel tests
 * after each part, once for each way of handing pieces on. Counts of what the streams reached
 * guard against a generator that no longer hits the hard cases. The table tests then fix what
 * agreement alone would not show: line ends and byte-order marks split over parts, and surrogate
 * escapes whose halves are split or alone.
 */
#include "llm/sse_body.hpp"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "base/text_utf8.hpp"
#include "llm/ai.hpp"
#include "sse_reference.hpp"

namespace ai = morvik_lib::ai;
namespace ref = sse_reference;

namespace {

// Random and hostile streams, built from fragments that each hit one rule of the reader.
class StreamMaker {
public:
    // The streams follow from the seed and from the order of the draws, so an added or moved draw
    // changes all cases after it. The standard does not fix the numbers uniform_int_distribution
    // yields, so another standard library may build other streams from the same seed.
    explicit StreamMaker(std::uint64_t seed) : m_rng(seed) {}

    // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap round to the largest value; callers
    // test for emptiness first.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng);
    }
    // The draw runs from 0 to 99, so chance(5) holds for 0 to 4, which is five cases in a hundred.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // An option listed several times is drawn that much more often. The result may outlive a
    // braced list given in the call, because the views point at string literals and not into the
    // list.
    template <std::size_t N>
    std::string_view pick(const std::string_view (&options)[N]) {
        return options[below(N)];
    }

    // The raw text between a string's quotes.
    std::string string_body() {
        // Mixes sound text with broken escapes, lone surrogate halves, raw control bytes and
        // malformed UTF-8. The parts are joined blindly, so two halves may meet and form a pair, a
        // bare quote ends the string early, and a bare backslash escapes whatever comes next,
        // which may be the closing quote.
        static constexpr std::string_view k_parts[] = {"The ",
                                                       "release",
                                                       " notes",
                                                       "xin ch\xC3\xA0o",
                                                       "b\xE1\xBA\xA1n",
                                                       "\xF0\x9F\x98\x80",
                                                       "\xC2\xA0",
                                                       "\xE2\x80\xA8",
                                                       "\xE3\x80\x80",
                                                       "\\n",
                                                       "\\t",
                                                       "\\\"",
                                                       "\\\\",
                                                       "\\/",
                                                       "\\b",
                                                       "\\f",
                                                       "\\r",
                                                       "\\u00e9",
                                                       "\\u0041",
                                                       "\\ud83d\\ude00",
                                                       "\\uD83D\\uDE00",
                                                       "\\ud83d",
                                                       "\\ude00",
                                                       "\\ude00\\ud83d",
                                                       "\\ud83d\\u0041",
                                                       "\\ud83dx",
                                                       "\\uZZZZ",
                                                       "\\u12",
                                                       "\\x",
                                                       "\\",
                                                       "\xFF",
                                                       "\xC0\xAF",
                                                       "\xED\xA0\x80",
                                                       "\xE2\x80",
                                                       "\xF0\x9F\x98",
                                                       "\x80",
                                                       "\xF5\x80\x80\x80",
                                                       "\xF4\x90\x80\x80",
                                                       "\xE0\x80\xAF",
                                                       "\x01",
                                                       "\x1F",
                                                       "\t",
                                                       "\x7F",
                                                       "\xC3\xA9\xC3\xA9\xC3\xA9",
                                                       "\"",
                                                       ""};
        std::string out;
        // Zero to five parts, each plain with a chance of 85 in 100; even five parts are all plain
        // in about 44 of 100 bodies, so that enough payloads stay readable.
        const std::size_t n = below(6);
        for (std::size_t k = 0; k < n; ++k) {
            if (chance(85)) {
                out += plain_run();
            } else {
                out += pick(k_parts);
            }
        }
        return out;
    }

    std::string plain_run() {
        static const std::string k_text = "Thanks for the review of the release notes, they are "
                                          "ready to go out tomorrow morning after the "
                                          "last check of the figures; all the links work and the "
                                          "screenshots are the new ones from Friday";
        // The start is below the text's size, as substr would throw beyond it; the length is 0 to
        // 47 and is cut short near the end of the text.
        std::string out = k_text.substr(below(k_text.size()), below(48));
        return out;
    }

    std::string number() {
        // Some of these break the JSON grammar, such as "01", "1." and "+1"; others keep it but
        // leave the range of a double or of a 64-bit integer, such as "1e400".
        static constexpr std::string_view k_numbers[] = {"0",
                                                         "-0",
                                                         "1700000000",
                                                         "18446744073709551615",
                                                         "123456789012345678901234567890",
                                                         "1.5",
                                                         "-2e-3",
                                                         "1E+2",
                                                         "1e308",
                                                         "1e400",
                                                         "-1e400",
                                                         "1.5e-400",
                                                         "01",
                                                         "1.",
                                                         ".5",
                                                         "+1",
                                                         "1e",
                                                         "1e+",
                                                         "-",
                                                         "00",
                                                         "999999999999999999",
                                                         "9999999999999999999",
                                                         "-999999999999999999",
                                                         "1e-999999999999"};
        // A run of 1 to 400 sevens. From 309 digits on, its value lies beyond the largest double,
        // which is about 1.8e308.
        if (chance(5)) return std::string(1 + below(400), '7');
        return std::string(pick(k_numbers));
    }

    std::string scalar() {
        // The near misses test that a literal is read to its end: "nul" stops too early and
        // "nulll" goes on too long.
        static constexpr std::string_view k_literals[] = {"true", "false", "null", "tru",
                                                          "nul",  "fals",  "nulll"};
        switch (below(3)) {
        case 0: return number();
        case 1: return std::string(pick(k_literals));
        default: return '"' + string_body() + '"';
        }
    }

    // White space inside a payload: not a CR, which ends the line as a LF does.
    std::string blank() {
        static constexpr std::string_view k_blanks[] = {"", "", "", "", " ", "\t", " \t", "  "};
        return std::string(pick(k_blanks));
    }

    std::string key_text() {
        static constexpr std::string_view k_keys[] = {
            "id",   "object", "created", "model",         "index", "content",
            "role", "delta",  "choices", "ch\\u006fices", "x",     "k"};
        return chance(85) ? std::string(pick(k_keys)) : string_body();
    }

    // Any JSON-like value, nested at most `depth` more levels.
    std::string any_value(int depth) {
        // Each array or object passes on depth - 1, so the recursion ends in a scalar at 0 at the
        // latest.
        if (depth <= 0 || chance(60)) return scalar();
        std::string out;
        if (chance(50)) {
            out = "[" + blank();
            const std::size_t n = below(4);
            for (std::size_t k = 0; k < n; ++k)
                out += (k ? "," : "") + any_value(depth - 1) + blank();
            // A trailing comma makes the array invalid JSON, also when it is empty.
            if (chance(3)) out += ",";
            return out + "]";
        }
        std::vector<std::string> keys;
        const std::size_t n = below(4);
        for (std::size_t k = 0; k < n; ++k)
            keys.push_back(key_text());
        if (n > 0 && chance(10)) keys.push_back(keys[below(keys.size())]); // a key given twice
        out = "{" + blank();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            out += (k ? "," : "") + ('"' + keys[k] + '"') + blank() + ":" + blank() +
                   any_value(depth - 1) + blank();
        }
        return out + "}";
    }

    // Takes the fields by value, since it reorders and extends its own copy.
    std::string members(std::vector<std::pair<std::string, std::string>> fields) {
        if (chance(20)) std::shuffle(fields.begin(), fields.end(), m_rng);
        // The repeated field keeps its value and goes to the end; a repeat with another value can
        // come from the key_text fields that callers add.
        if (!fields.empty() && chance(5)) fields.push_back(fields[below(fields.size())]);
        std::string out = "{" + blank();
        for (std::size_t k = 0; k < fields.size(); ++k) {
            out += (k ? "," : "") + blank() + ('"' + fields[k].first + '"') + blank() + ":" +
                   blank() + fields[k].second + blank();
        }
        return out + "}";
    }

    std::string delta() {
        if (chance(5)) return any_value(2);
        std::vector<std::pair<std::string, std::string>> fields;
        if (chance(10)) fields.emplace_back("role", "\"assistant\"");
        if (chance(92)) {
            // While a shape is being made, the bare hole stands for the whole value, quotes
            // included, so that content_token can later put something other than a string there.
            // Otherwise 90 in 100 contents are strings, 5 are null and 5 are any value.
            std::string content = m_shaping    ? std::string(k_hole)
                                  : chance(90) ? '"' + string_body() + '"'
                                  : chance(50) ? "null"
                                               : any_value(1);
            // The escaped spelling is the same key once decoded, so both readers must take its
            // value as content.
            fields.emplace_back(chance(3) ? "cont\\u0065nt" : "content", content);
        }
        if (chance(5)) fields.emplace_back(key_text(), any_value(2));
        return members(fields);
    }

    std::string choice() {
        if (chance(3)) return any_value(2);
        std::vector<std::pair<std::string, std::string>> fields = {{"index", "0"}};
        if (chance(95)) fields.emplace_back("delta", delta());
        if (chance(50)) {
            // Of the reasons given, 80 in 100 are null, 10 are "stop", 8 are "length" with an
            // escaped g and 2 are the number 7, which is not null and yet no text.
            fields.emplace_back("finish_reason", chance(80)   ? "null"
                                                 : chance(50) ? "\"stop\""
                                                 : chance(80) ? "\"len\\u0067th\""
                                                              : "7");
        }
        if (chance(5)) fields.emplace_back(key_text(), any_value(3));
        return members(fields);
    }

    // Puts the deep value ahead of the choices, so whether "deep" is handed on shows whether a
    // reader accepted the nesting before it.
    std::string nested(std::size_t depth) {
        return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
               R"(,"choices":[{"delta":{"content":"deep"}}]})";
    }

    std::string payload() {
        // The arrays are 510 to 514 deep, and the object around them adds one level more.
        if (chance(1)) return nested(510 + below(5));
        if (chance(3)) return any_value(4);
        std::string choices = "[";
        // 5 in 100 payloads have no choice at all; most others have one, and some have two or
        // three.
        const std::size_t n = chance(5) ? 0 : 1 + (chance(10) ? below(3) : 0);
        for (std::size_t k = 0; k < n; ++k)
            choices += (k ? "," : "") + choice();
        choices += "]";
        std::vector<std::pair<std::string, std::string>> fields = {
            {"id", "\"chatcmpl-" + plain_run() + '"'},
            {"object", "\"chat.completion.chunk\""},
            {"created", number()},
            {"model", '"' + string_body() + '"'},
            {"choices", chance(97) ? choices : any_value(1)}};
        if (chance(10)) fields.emplace_back(key_text(), any_value(3));
        // This mark stands inside a data line, before the payload, unlike the one that stream()
        // puts at the very start.
        std::string out = (chance(2) ? "\xEF\xBB\xBF" : "") + members(fields);
        if (chance(3)) out += pick({" x", ",", "}", " ", "\t"});
        if (chance(5)) mutate(out);
        return out;
    }

    // Changes, drops or cuts at one byte. The new byte may be a CR or LF, which splits the payload
    // over two lines, and a cut at position 0 leaves nothing.
    void mutate(std::string& text) {
        if (text.empty()) return;
        const std::size_t at = below(text.size());
        switch (below(3)) {
        case 0: text[at] = static_cast<char>(below(256)); break;
        case 1: text.erase(at, 1); break;
        default: text.resize(at); break;
        }
    }

    // What fills the content's place in a shaped stream: mostly a string, at times anything.
    std::string content_token() {
        // Several tokens reach past the content's own place: one closes the string and gives the
        // key a second time, another closes the object early. The token made of a quote, a
        // backslash and a quote looks closed but is not, because its last quote is escaped.
        static constexpr std::string_view k_tokens[] = {"null",
                                                        "5",
                                                        "{}",
                                                        "\"a\",\"content\":\"b\"",
                                                        "\"a\" , \"x\":1",
                                                        "\"unterminated",
                                                        "\"\"",
                                                        "\"\\\"",
                                                        "\"a\"}",
                                                        "\"\xC3\xA9\"",
                                                        "\"\x01\"",
                                                        "",
                                                        "\"a\"\"b\"",
                                                        "\"a\" "};
        if (chance(75)) return '"' + string_body() + '"';
        return std::string(pick(k_tokens));
    }

    std::string data_payload() {
        if (m_shape.empty()) return payload();
        std::string out = m_shape;
        // stream() keeps a shape only if it holds the hole, as replace would throw for a position
        // that find did not give. Only the first hole is filled; in a shape with several choices
        // the others stay as bare text, which is no JSON value.
        out.replace(out.find(k_hole), k_hole.size(), content_token());
        return out;
    }

    std::string line() {
        // Lines without a payload to read, among them near misses of the field name, such as
        // "DATA: {}" and "data :{}", and a [DONE] behind a Unicode line separator. The empty line
        // is listed three times to come up more often.
        static constexpr std::string_view k_other[] = {"data: [DONE]",
                                                       "data:[DONE]",
                                                       "data:",
                                                       "data",
                                                       "data: ",
                                                       ": ping",
                                                       ":",
                                                       "event: message",
                                                       "id: 7",
                                                       "retry: 100",
                                                       "DATA: {}",
                                                       "data :{}",
                                                       "dat",
                                                       "",
                                                       "",
                                                       "",
                                                       "\xC2\xA0",
                                                       "data: \xE2\x80\xA8[DONE]"};
        // White space in ASCII and beyond, and as the last entry the first byte of a two-byte
        // character alone, which is not white space but may look like the start of one.
        static constexpr std::string_view k_pads[] = {
            "",     "",         "",    " ", "\t", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80",
            "\x0B", "\xC2\x85", "\xC2"};
        if (chance(20)) return std::string(pick(k_other));
        std::string out = std::string(chance(10) ? pick(k_pads) : "") +
                          "data:" + std::string(pick(k_pads)) + data_payload() +
                          std::string(pick(k_pads));
        return out;
    }

    std::string line_end() {
        // Mixes the three line ends, also back to back: "\r\r\n" is a CR followed by a CR LF, so
        // it ends two lines and not three.
        static constexpr std::string_view k_ends[] = {
            "\n\n", "\n\n", "\n", "\r\n\r\n", "\r\n", "\r", "\n\r\n", "\r\r", "\r\n\r", "\r\r\n"};
        return std::string(pick(k_ends));
    }

    std::string stream() {
        std::string out;
        // Many streams keep one shape around a changing content, as servers send them.
        m_shape.clear();
        // A fifth of the streams use this fixed frame and 30 in 100 of the others try a random
        // one; the rest build a new payload for each data line.
        if (chance(20)) {
            m_shape = R"({"id":"chatcmpl-)" + plain_run() +
                      R"(","object":"chat.completion.chunk","created":)" + number() +
                      R"(,"model":"m","choices":[{"index":0,"delta":{"content":)" +
                      std::string(k_hole) + "}" + blank() + R"(,"finish_reason":null}]})";
        } else if (chance(30)) {
            // The flag is raised for this one payload only. Left set, it would put the hole into
            // the payloads of a stream whose shape is then dropped.
            m_shaping = true;
            m_shape = payload();
            m_shaping = false;
            // The payload may lack the hole: it can be any value, leave out its choices, delta or
            // content, or be damaged by mutate. Clearing the shape makes data_payload build fresh
            // payloads instead.
            if (m_shape.find(k_hole) == std::string::npos) m_shape.clear();
        }
        // A byte-order mark opens some streams; a second one is the first line's.
        if (chance(6)) out += chance(80) ? k_mark : std::string(k_mark) + std::string(k_mark);
        const std::size_t lines = below(12);
        for (std::size_t k = 0; k < lines; ++k)
            out += line() + line_end();
        if (below(1000) < 3) {
            // Past the caps: a line without an end longer than the line cap, or a reply longer than
            // the reply cap.
            if (chance(50)) {
                // With the six bytes of "data: ", the line is six to eight bytes longer than the
                // line cap.
                out += "data: " + std::string(ai::k_max_line_bytes + below(3), 'z');
            } else {
                const std::string piece = R"(data: {"choices":[{"delta":{"content":")" +
                                          std::string(64 * 1024, 'y') + "\"}}]}\n";
                // 17 pieces of 64 KiB make 1088 KiB of content, each in a complete line of its
                // own, so it is the reply that grows too long and not a line.
                for (std::size_t k = 0; k < 17; ++k)
                    out += piece;
            }
        }
        // A last line without an end should stay in the reader's buffer as the unfinished line.
        if (chance(30)) out += line();
        return out;
    }

    // Where the stream is cut into parts.
    std::vector<std::string_view> parts(std::string_view s) {
        // The parts are views into s, so the stream must outlive them; an empty stream gives no
        // parts.
        std::vector<std::string_view> out;
        const std::size_t mode = below(4);
        // The upper bound of a part's size: in mode 0 a part may hold the whole rest, mode 1 goes
        // byte by byte so that each sequence and line end is split, and the other two draw a bound
        // for the stream.
        std::size_t most = mode == 0   ? s.size() + 1
                           : mode == 1 ? 1
                           : mode == 2 ? 1 + below(48)
                                       : 1 + below(20000);
        // Streams past the caps come in large parts: the reference searches its whole buffer on
        // each part.
        if (s.size() > 64 * 1024) most = std::max<std::size_t>(most, 16 * 1024);
        for (std::size_t at = 0; at < s.size();) {
            // At least one byte is taken each time, so the loop ends; the minimum keeps the last
            // part within the stream.
            const std::size_t n = std::min(s.size() - at, 1 + below(most));
            out.push_back(s.substr(at, n));
            at += n;
        }
        return out;
    }

    static constexpr std::string_view k_mark = "\xEF\xBB\xBF";

private:
    static constexpr std::string_view k_hole = "@@content@@";
    std::mt19937_64 m_rng;
    bool m_shaping = false;
    std::string m_shape; // a payload with k_hole for its content, or empty
};

// Records what one reader hands on and how often it asks about cancelling. The callbacks capture
// this, so a Run must stay where it was built: a copy's callbacks would still write to the first
// one.
struct Run {
    std::vector<std::string> pieces;
    // Compared between the readers as well, so an extra or a missing cancel test counts as a
    // difference even if nothing is cancelled.
    std::size_t cancel_asks = 0;
    std::function<void(const std::string&)> on_piece;
    std::function<bool()> cancelled;

    Run(bool with_callback, const std::optional<std::size_t>& cancel_after) {
        // Without a callback on_piece stays empty, which the readers must accept while still
        // gathering the reply.
        if (with_callback) on_piece = [this](const std::string& p) { pieces.push_back(p); };
        // The count is tested before it grows: with n = 2 the first two asks give false and the
        // third, like those after it, gives true.
        if (cancel_after) cancelled = [this, n = *cancel_after] { return cancel_asks++ >= n; };
    }
};

// The reference reader handing on what one part brought as one piece: one cancel test before the
// part and one before its pieces, those that fit the cap joined.
class JoinedReference {
public:
    // Keeps references to both callbacks, so the Run behind them must outlive this object. Members
    // are built in the order of their declaration, so body has to stay below m_collect and
    // m_never, which its constructor is given.
    JoinedReference(const std::function<void(const std::string&)>& on_piece,
                    const std::function<bool()>& cancelled)
        : m_on_piece(on_piece), m_cancelled(cancelled), body(m_collect, m_never) {}

    bool take(std::string_view part) {
        // This first test comes before the part is read, so a cancel here leaves the reply as it
        // was.
        if (m_cancelled && m_cancelled()) {
            cancel_stop = true;
            return false;
        }
        m_joined.clear();
        const std::size_t before = body.reply.size();
        const bool go_on = body.take(part);
        // The second test is made only if the part made the reply longer. On a cancel, the pieces
        // just gathered are not handed on, though the reply already holds them.
        if (body.reply.size() > before && m_cancelled && m_cancelled()) {
            // A cancel wins over a cap exceeded in the same part, so the run ends as cancelled and
            // without an error.
            body.overflow.reset();
            cancel_stop = true;
            return false;
        }
        // Comes before the return also when the body stopped at a cap, so the pieces that still
        // fitted are handed on.
        if (!m_joined.empty() && m_on_piece) m_on_piece(m_joined);
        return go_on;
    }

private:
    const std::function<void(const std::string&)>& m_on_piece;
    const std::function<bool()>& m_cancelled;
    std::string m_joined;
    std::function<void(const std::string&)> m_collect = [this](const std::string& p) {
        m_joined += p;
    };
    // Left empty, so the inner body does not cancel by itself and the asking stays with take().
    std::function<bool()> m_never;

public:
    ref::Body body;
    bool cancel_stop = false;
};

// Makes a stream readable in a failure message: bytes outside printable ASCII appear as hex
// escapes, and so does the backslash (\x5C), so an escape shown is not mistaken for text of the
// stream. Only the first 600 bytes are shown.
std::string shown(std::string_view s) {
    std::string out;
    for (const unsigned char c : s.substr(0, 600)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return s.size() > 600 ? out + "..." : out;
}

// What the complete lines of `stream` say of it, by the document reader.
ai::StreamMarks reference_marks(std::string_view stream) {
    // Line ends are unified first, so the loop needs to look for LF alone. It stops at the last
    // LF, which leaves an unfinished line uncounted.
    const std::string text = ref::LineEnds().feed(stream);
    ai::StreamMarks marks;
    std::size_t start = 0;
    for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
         feed = text.find('\n', start)) {
        const std::string_view line =
            ref::text_utf8::trim(std::string_view(text).substr(start, feed - start));
        start = feed + 1;
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        // Set before the payload is looked at, so a bare "data:" counts as a data line too.
        marks.data_line = true;
        const std::string_view payload = ref::text_utf8::trim(line.substr(5));
        if (payload.empty()) continue;
        if (payload == "[DONE]") {
            marks.done = true;
            continue;
        }
        // A payload that is no chunk may be a server error, and the first such error ends the
        // reading: marks from later lines are not set. Other unreadable payloads are passed over.
        if (!ai::read_chunk(payload)) {
            if (auto message = ai::read_server_error(payload)) {
                marks.server_error = std::move(message);
                break;
            }
            continue;
        }
        marks.chunk = true;
        // Parses the payload once more as a whole document, to learn the finish marks without the
        // reader under test. The access to choices relies on read_chunk having accepted the
        // payload.
        const auto document = ai::parse_model_json(payload);
        for (const auto& choice : document->at("choices")) {
            if (const auto finish = choice.find("finish_reason");
                finish != choice.end() && !finish->is_null()) {
                // A reason that is not null finishes the reply even if it is no string: the number
                // 7 sets this flag but leaves an earlier reason's text in place. Among several
                // strings the last one stays.
                marks.finished = true;
                if (finish->is_string()) marks.finish_reason = finish->get<std::string>();
            }
        }
    }
    return marks;
}

bool same_marks(const ai::StreamMarks& a, const ai::StreamMarks& b) {
    return a.data_line == b.data_line && a.chunk == b.chunk && a.done == b.done &&
           a.finished == b.finished && a.finish_reason == b.finish_reason &&
           a.server_error == b.server_error;
}

// What the cases reached, so that a generator gone blind fails the test.
struct Reached {
    // These count streams, except split_cr_lf, which counts cuts between parts and so may grow
    // several times for one stream.
    std::size_t with_pieces = 0;
    std::size_t cancelled = 0;
    std::size_t overflows = 0;
    std::size_t finished = 0;
    std::size_t split_cr_lf = 0; // a part ends in CR, the next begins with LF
    std::size_t split_mark = 0;  // the stream's byte-order mark over two parts or more
};

// Everything observable of a streamed body and of the line reader, against the reference.
::testing::AssertionResult same_as_reference(StreamMaker& maker, std::size_t index,
                                             Reached& reached) {
    const std::string stream = maker.stream();
    const auto fail = [&](std::string_view what) {
        return ::testing::AssertionFailure()
               << "case " << index << ": " << what << "\nstream: " << shown(stream);
    };

    // The line reader alone over the raw bytes (also not valid UTF-8, which the decoder never
    // passes on).
    std::string buffer = stream;
    // The reference gets unified line ends and the tested reader the raw bytes. The buffers can
    // still be compared afterwards, since both should hold just the unfinished last line, which
    // has no line end in it.
    std::string ref_buffer = ref::LineEnds().feed(stream);
    // Both replies start with a text, so a reader that replaced the reply instead of adding to it
    // would show.
    std::string reply = "r";
    std::string ref_reply = "r";
    if (ai::drain_sse(buffer, reply) != ref::drain_sse(ref_buffer, ref_reply))
        return fail("drain_sse pieces");
    if (buffer != ref_buffer || reply != ref_reply) return fail("drain_sse buffer or reply");
    {
        // A new ChunkReader for each stream, so that no shape kept from an earlier case affects
        // this one.
        ai::ChunkReader reader;
        ai::StreamMarks marks;
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        ai::drain_lines(stream, reader, text, spans, marks);
        const ai::StreamMarks theirs_marks = reference_marks(stream);
        if (!same_marks(marks, theirs_marks)) {
            return fail(fmt::format(
                "stream marks: data {}/{} chunk {}/{} done {}/{} finished {}/{}", marks.data_line,
                theirs_marks.data_line, marks.chunk, theirs_marks.chunk, marks.done,
                theirs_marks.done, marks.finished, theirs_marks.finished));
        }
        reached.finished += marks.finished;
    }

    const std::vector<std::string_view> parts = maker.parts(stream);
    // Written as k + 1 < size, because size() - 1 would wrap round when an empty stream gives no
    // parts.
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        reached.split_cr_lf += parts[k].ends_with('\r') && parts[k + 1].starts_with('\n');
    }
    const std::string_view mark = StreamMaker::k_mark;
    // front() needs at least one part, which the test before it ensures: a stream that starts with
    // the mark is not empty.
    reached.split_mark += stream.starts_with(mark) && parts.front().size() < mark.size();
    const bool with_callback = !maker.chance(5);
    std::optional<std::size_t> cancel_after;
    // Cancels after 0 to 19 asks. Both runs get the same number, so they cancel at the same point
    // only if both readers ask equally often.
    if (maker.chance(10)) cancel_after = maker.below(20);
    Run ours(with_callback, cancel_after);
    Run theirs(with_callback, cancel_after);
    ai::SseBody body(ours.on_piece, ours.cancelled);
    ref::Body ref_body(theirs.on_piece, theirs.cancelled);
    morvik_lib::text_utf8::Utf8Decoder decoder;
    ref::text_utf8::Utf8Decoder ref_decoder;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // The decoders run beside the bodies and are compared on their own; the bodies are given
        // the raw part, not the decoded text.
        if (decoder.feed(parts[k]) != ref_decoder.feed(parts[k]))
            return fail(fmt::format("decoded part {}", k));
        const bool go_on = body.take(parts[k]);
        if (go_on != ref_body.take(parts[k])) return fail(fmt::format("part {}: go on", k));
        // The pieces of all parts so far are compared, with their borders: the same text cut into
        // other pieces fails.
        if (ours.pieces != theirs.pieces || ours.cancel_asks != theirs.cancel_asks) {
            return fail(fmt::format("part {}: pieces or cancel tests", k));
        }
        if (body.reply() != ref_body.reply) return fail(fmt::format("part {}: reply", k));
        if (body.unfinished() != ref_body.line_buffer)
            return fail(fmt::format("part {}: unfinished line", k));
        if (body.failure() != ref_body.overflow || body.cancelled() != ref_body.cancel_stop) {
            return fail(fmt::format("part {}: error or cancel", k));
        }
        // A body that has said stop is given nothing more. The decoders saw this last part too, so
        // both are still in step for finish() below.
        if (!go_on) break;
    }
    if (decoder.finish() != ref_decoder.finish()) return fail("decoder finish");

    // A second pass over the same parts with fresh counters, now with what each part brought
    // joined into one piece. It asks about cancelling at other points, so the same cancel_after
    // may stop it at another part than the first pass.
    Run joined(with_callback, cancel_after);
    Run joined_ref(with_callback, cancel_after);
    ai::SseBody per_read(joined.on_piece, joined.cancelled, ai::Handing::per_read);
    JoinedReference ref_per_read(joined_ref.on_piece, joined_ref.cancelled);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const bool go_on = per_read.take(parts[k]);
        if (go_on != ref_per_read.take(parts[k]))
            return fail(fmt::format("joined part {}: go on", k));
        if (joined.pieces != joined_ref.pieces || joined.cancel_asks != joined_ref.cancel_asks) {
            return fail(fmt::format("joined part {}: pieces or cancel tests", k));
        }
        if (per_read.reply() != ref_per_read.body.reply)
            return fail(fmt::format("joined part {}: reply", k));
        if (per_read.failure() != ref_per_read.body.overflow ||
            per_read.cancelled() != ref_per_read.cancel_stop) {
            return fail(fmt::format("joined part {}: error or cancel", k));
        }
        if (!go_on) break;
    }
    // Counted from the first pass, and only for streams on which both readers agreed, since each
    // failure returns earlier.
    reached.with_pieces += !body.reply().empty();
    reached.cancelled += body.cancelled();
    reached.overflows += body.failure().has_value();
    return ::testing::AssertionSuccess();
}

// 10^4 by default, to keep the sanitizer build's run short; MORVIK_SSE_DIFF_CASES asks for more.
std::size_t case_count() {
    const char* text = std::getenv("MORVIK_SSE_DIFF_CASES");
    return text ? std::strtoull(text, nullptr, 10) : 10000;
}

TEST(SseBody, ReadsEveryStreamLikeTheReferenceReader) {
    // One maker runs through all the cases, so a case depends on those before it and cannot be
    // rebuilt from its index alone; the failure text therefore shows the stream.
    StreamMaker maker(20260101);
    const std::size_t cases = case_count();
    std::size_t failures = 0;
    Reached reached;
    // Stops after five failures, since one fault tends to break many streams and would flood the
    // output.
    for (std::size_t i = 0; i < cases && failures < 5; ++i) {
        const auto same = same_as_reference(maker, i, reached);
        if (!same) ++failures;
        EXPECT_TRUE(same);
    }
    if (cases < 10000) return; // too few for the shares below
    // Bounded on both sides: with 10000 cases, more than 2500 and fewer than 9000 streams must
    // bring text, so that neither readable nor fruitless streams die out.
    EXPECT_GT(reached.with_pieces, cases / 4);
    EXPECT_LT(reached.with_pieces, cases - cases / 10);
    EXPECT_GT(reached.cancelled, cases / 50);
    // About 3 streams in 1000 are made to pass a cap, some 30 in 10000, of which more than 5 must
    // get there without being cancelled first.
    EXPECT_GT(reached.overflows, cases / 2000);
    EXPECT_GT(reached.finished, cases / 50);
    EXPECT_LT(reached.finished, cases - cases / 10);
    EXPECT_GT(reached.split_cr_lf, cases / 20);
    EXPECT_GT(reached.split_mark, cases / 500);
}

// Where the parts of a body split its line ends and its byte-order mark: each line is read,
// once, with the part that ends it, also when that part ends in the CR of a CR LF.
TEST(SseBody, LineEndsAndAByteOrderMarkOverParts) {
    // The doubled braces are fmt's way to write one brace; the single pair takes the text.
    const auto event = [](std::string_view text) {
        return fmt::format(R"(data: {{"choices":[{{"delta":{{"content":"{}"}}}}]}})", text);
    };
    const std::string a = event("A");
    const std::string b = event("B");
    const std::string mark = "\xEF\xBB\xBF";
    struct Case {
        std::string name;
        std::vector<std::string> parts;
        std::vector<std::string> handed; // after each part, the pieces of that part, joined
        std::string unfinished;          // after the last part
    };
    // A line that ends in CR is handed on at once, without waiting to see whether an LF follows;
    // if the next part opens with that LF, it brings nothing. Only a mark at the very start of the
    // stream is dropped: after two marks the second stays before "data:", so A is lost and B is
    // read, and a mark that opens a later line costs that line likewise.
    const std::vector<Case> cases = {
        {"CR alone", {a + "\r", b + "\r"}, {"A", "B"}, ""},
        {"CR LF split", {a + "\r", "\n", b + "\r\n"}, {"A", "", "B"}, ""},
        {"CR LF split around an empty part", {a + "\r", "", "\n" + b + "\n"}, {"A", "", "B"}, ""},
        {"CR, then a CR LF of its own", {a + "\r", "\r\n" + b + "\r", "\n\r"}, {"A", "B", ""}, ""},
        {"LF CR", {a + "\n\r" + b + "\n"}, {"AB"}, ""},
        {"a CR that splits a line", {a + "\r" + b + "\r"}, {"AB"}, ""},
        {"a line over parts ends in a split CR LF",
         {a.substr(0, 12), a.substr(12) + "\r", "\n" + b},
         {"", "A", ""},
         b},
        {"a line over parts ends in a whole CR LF",
         {a.substr(0, 12), a.substr(12) + "\r\n" + b + "\r"},
         {"", "AB"},
         ""},
        {"a line over parts ends in a CR",
         {a.substr(0, 12), a.substr(12) + "\r" + b.substr(0, 5)},
         {"", "A"},
         b.substr(0, 5)},
        {"a byte-order mark", {mark + a + "\n"}, {"A"}, ""},
        {"a byte-order mark alone first", {mark, a + "\n"}, {"", "A"}, ""},
        {"a byte-order mark split 1 + 2",
         {mark.substr(0, 1), mark.substr(1) + a + "\r"},
         {"", "A"},
         ""},
        {"a byte-order mark split 2 + 1",
         {mark.substr(0, 2), mark.substr(2) + a + "\n"},
         {"", "A"},
         ""},
        {"a byte-order mark byte by byte",
         {mark.substr(0, 1), mark.substr(1, 1), mark.substr(2), a + "\n"},
         {"", "", "", "A"},
         ""},
        {"two marks: the second is the first line's",
         {mark + mark + a + "\n" + b + "\n"},
         {"B"},
         ""},
        {"a mark after the first part is text", {a + "\n", mark + b + "\n"}, {"A", ""}, ""},
        {"a mark's first byte, then no mark", {mark.substr(0, 1), "A\n" + b + "\n"}, {"", "B"}, ""},
    };
    for (const Case& c : cases) {
        // The two modes differ in how pieces are cut, not in which part brings the text, so one
        // expected list of joined pieces serves both.
        for (const ai::Handing handing : {ai::Handing::each_piece, ai::Handing::per_read}) {
            std::vector<std::string> pieces;
            const ai::PieceCallback on_piece = [&](const std::string& p) { pieces.push_back(p); };
            const ai::CancelTest never;
            ai::SseBody body(on_piece, never, handing);
            std::vector<std::string> handed;
            for (const std::string& part : c.parts) {
                // Emptied before each part, so the joined text shows what this part alone brought.
                pieces.clear();
                ASSERT_TRUE(body.take(part)) << c.name;
                std::string joined;
                for (const std::string& piece : pieces)
                    joined += piece;
                handed.push_back(joined);
            }
            EXPECT_EQ(handed, c.handed) << c.name;
            EXPECT_EQ(body.unfinished(), c.unfinished) << c.name;
        }
    }
}

// The two halves of a pair sent in two events are one character; a half that no other half
// meets costs its own character only.
TEST(SseBody, TheHalvesOfAPairInTwoEventsAreJoined) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string grin = "\xF0\x9F\x98\x80";
    struct Case {
        std::vector<std::string> escaped; // one event each
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {{R"(Ok \ud83d)", R"(\ude00 done)"}, {"Ok ", grin + " done"}},
        {{R"(\ud83d)", R"(\ude00)"}, {grin}},
        {{R"(a\ud83d)", R"(b)"}, {"a", fffd + "b"}},
        {{R"(a\ud83d)", R"(\ud83d)", R"(\ude00!)"}, {"a", fffd, grin + "!"}},
        {{R"(a\ud83d)"}, {"a", fffd}},
        {{R"(a\ud83d\n)", R"(\ude00)"}, {"a" + fffd + "\n", fffd}},
        {{R"(a)", R"(\ude00b)"}, {"a", fffd + "b"}},
    };
    const ai::CancelTest never;
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        const ai::PieceCallback on_piece = [&](const std::string& p) { pieces.push_back(p); };
        ai::SseBody body(on_piece, never);
        for (const auto& e : c.escaped)
            ASSERT_TRUE(body.take(R"(data: {"choices":[{"delta":{"content":")" + e + "\"}}]}\n\n"));
        ASSERT_TRUE(body.take("data: [DONE]\n\n"));
        // A half still held when the stream ends has come out as the replacement character by the
        // time this returns, so the checks must follow it.
        body.end();
        EXPECT_FALSE(body.failure()) << c.escaped.front();
        EXPECT_EQ(pieces, c.pieces) << c.escaped.front();
        std::string joined;
        for (const auto& p : c.pieces)
            joined += p;
        EXPECT_EQ(body.reply(), joined) << c.escaped.front();
    }
}

// Half a surrogate pair costs its own character only, in an event and in a reply sent whole,
// also when the escape is split between two reads.
TEST(SseBody, ALoneSurrogateEscapeBecomesTheReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(A-\ud800-Z)", "A-" + fffd + "-Z"},
        {R"(A-\uDFFF-Z)", "A-" + fffd + "-Z"},
        {R"(\ud83d\u0041)", fffd + "A"},
        {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
        {R"(\ude00\ud83d)", fffd + fffd},
        {R"(\ud83d\ude00 kept)", "\xF0\x9F\x98\x80 kept"},
        {R"(\\ud800 is text)", R"(\ud800 is text)"},
    };
    const ai::CancelTest never;
    for (const auto& [escaped, text] : cases) {
        const std::string event =
            R"(data: {"choices":[{"delta":{"content":")" + escaped + "\"}}]}\n\n";
        const std::string done =
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n";
        for (std::size_t split : {std::size_t{0}, event.find('\\') + 3}) {
            std::vector<std::string> pieces;
            const ai::PieceCallback on_piece = [&](const std::string& p) { pieces.push_back(p); };
            ai::SseBody body(on_piece, never);
            if (split) {
                ASSERT_TRUE(body.take(event.substr(0, split)));
                ASSERT_TRUE(body.take(event.substr(split) + done));
            } else {
                ASSERT_TRUE(body.take(event + done));
            }
            body.end();
            EXPECT_FALSE(body.failure()) << escaped << ": " << body.failure().value_or("");
            // A high half that ends the content waits for the next piece, so it may come alone.
            std::string handed;
            for (const auto& p : pieces)
                handed += p;
            EXPECT_EQ(handed, text) << escaped << " split " << split;
            EXPECT_EQ(body.reply(), text) << escaped << " split " << split;
        }
        // A reply sent whole is one JSON document with a message in place of a delta and no data
        // line. It needs end(), as no line end marks it as complete, and the same repair must
        // apply to it without any callback.
        const ai::PieceCallback none;
        ai::SseBody whole(none, never);
        ASSERT_TRUE(whole.take(R"({"choices":[{"message":{"content":")" + escaped + "\"}}]}"));
        whole.end();
        EXPECT_FALSE(whole.failure()) << escaped;
        EXPECT_EQ(whole.reply(), text) << escaped;
    }
    // The text of a server error is mended in the same way.
    EXPECT_EQ(ai::read_server_error(R"({"error":"bad \udc00 input"})"), "bad " + fffd + " input");
    // A whole pair and other escapes leave nothing to mend, and the result is then empty.
    EXPECT_FALSE(ai::mend_lone_surrogates(R"({"a":"\ud83d\ude00 \n \u00e9"})"));
}

TEST(SseBody, TrimMatchesTheReference) {
    // stream() is not called here, so no shape is set and each data line carries a payload of its
    // own.
    StreamMaker maker(7);
    for (int i = 0; i < 5000; ++i) {
        const std::string line = maker.line();
        ASSERT_EQ(morvik_lib::text_utf8::trim(line), ref::text_utf8::trim(line)) << shown(line);
    }
}

} // namespace
