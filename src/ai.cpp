/*
 * Talks to a chat completion server on localhost: it lists the models as a health check and
 * streams replies. The chat calls share `stream`, which sends body bytes through a UTF-8 decoder
 * into a line buffer; `drain_sse` cuts finished lines from that buffer and `ChunkReader` pulls the
 * text out of their payloads. Pieces collect in one reply and also go to the caller's callback. A
 * cancelled run counts as success and returns the reply so far, while failures come back as text.
 * Endpoints that `config::is_localhost` rejects are refused before a request is made.
 */
#include "ai.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "ai_http_client.hpp"
#include "config.hpp"
#include "text_utf8.hpp"

namespace morvik_lib::ai {
namespace {

using framework::Json;
using http_client::Flow;

constexpr std::string_view k_localhost_error = "endpoint must be localhost (127.0.0.1 / localhost)";
constexpr std::chrono::milliseconds k_health_bound{4000};
// Lines, error bodies and model lists past this size are refused rather than held in memory.
constexpr std::size_t k_cap = 1024 * 1024;

bool success(long status) { return status >= 200 && status <= 299; }

// An unknown status gives the bare number, so the text has no trailing space.
std::string status_text(long status) {
    const std::string_view phrase = http_client::reason_phrase(status);
    return phrase.empty() ? fmt::format("{:03}", status) : fmt::format("{:03} {}", status, phrase);
}

// With the `replace` handler, invalid UTF-8 in a message becomes U+FFFD; the default handler would
// throw out of `to_json_text`.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string type_error(std::string_view where, std::string_view expected) {
    return fmt::format("invalid type at {}, expected {}", where, expected);
}

std::expected<Json, std::string> parse_object(std::string_view text) {
    auto value = framework::parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(type_error("top level", "an object"));
    return value;
}

// The array under `key`, every element an object.
std::expected<const Json*, std::string> object_array(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field \"{}\"", key));
    if (!it->is_array()) return std::unexpected(type_error(key, "an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_object()) return std::unexpected(type_error(fmt::format("{}[{}]", key, i), "an object"));
    }
    // The pointer leads into `object`, so the caller must keep that document alive while using it.
    return &*it;
}

// Formats the float itself: 0.7f gives "0.7", whereas widened to double it would read 0.69999998….
// JSON has no NaN or infinity, so those become null.
std::string float_text(float value) {
    if (!std::isfinite(value)) return "null";
    std::string text = fmt::format("{}", value); // shortest form that reads back as this float
    // Keeps whole numbers recognisable as floating point: 1.0f formats as "1" and leaves as "1.0",
    // while "1e+20" already has its exponent and stays.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Reads a chunk's payload without building a document and keeps only the first choice's
// content. It refuses exactly what the strict parser and `read_chunk` refuse (malformed JSON,
// a key given twice anywhere, nesting past 512, a number out of range, a missing or mistyped
// listed field), so a payload is skipped on the same terms.
class ChunkReader {
public:
    // The first choice's content; empty when absent, null or the payload is unreadable.
    std::string_view first_content(std::string_view payload) {
        m_s = payload;
        m_i = payload.starts_with("\xEF\xBB\xBF") ? 3 : 0; // the JSON reader skips a leading byte-order mark
        m_roles.clear();
        // `m_keys` is not cleared here: `parse_object` empties a list before using it, so the
        // lists' memory serves again for the next payload.
        m_objects = 0;
        m_next = Expect::any;
        m_take_string = false;
        m_content.clear();
        // After the top value nothing but blanks may follow. The content may already be captured
        // when a later error turns up, so a failed read clears it again.
        const bool read = parse_value() && (skip_blanks(), m_i == m_s.size());
        if (!read) m_content.clear();
        return m_content;
    }

private:
    enum class Kind { null, string, object, array, other };
    enum class Expect { any, choices, delta, content };
    // The role of an open container, kept on the `m_roles` stack. `Expect` instead describes the
    // one value that follows a key.
    enum class Role { other, top, choices, choice, delta };
    static constexpr std::size_t k_max_depth = 512;

    void skip_blanks() {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r')) ++m_i;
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

    // Reads one value of any kind. Strings and containers pass through `value` before their text
    // is read, because it decides whether a string is kept and pushes the container's role.
    bool parse_value() {
        skip_blanks();
        if (m_i >= m_s.size()) return false;
        switch (m_s[m_i]) {
        case '{': return parse_object();
        case '[': return parse_array();
        case '"': {
            std::string_view text;
            if (!value(Kind::string) || !parse_string(text)) return false;
            // Copied, since `text` may be a view of `m_buffer`, which the next string with escapes
            // overwrites.
            if (m_take_string) m_content = text;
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
        // `m_objects` is the number of open objects and indexes their key lists. Sibling objects
        // at the same depth share a slot, which is why it is emptied on entry.
        if (m_objects == m_keys.size()) m_keys.emplace_back();
        m_keys[m_objects++].clear();
        if (!take('}')) {
            do {
                std::string_view name;
                // The order matters: `key` copies the name and sets `m_next` before `parse_value`
                // can overwrite the buffer or consume that expectation.
                if (!at('"') || !parse_string(name) || !key(name) || !take(':') || !parse_value()) return false;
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
                // A trailing comma fails here: at ']' the value falls through to `parse_number`,
                // which finds no digit.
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
        while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
        return m_i > from;
    }

    // Follows the JSON grammar, so a leading zero stands alone: for "01" this consumes the 0, and
    // the caller then fails on the 1 where it wants a comma or a closing bracket.
    bool parse_number() {
        const std::size_t from = m_i;
        if (m_s[m_i] == '-') ++m_i;
        if (m_i < m_s.size() && m_s[m_i] == '0') {
            ++m_i;
        } else if (!digits()) {
            return false;
        }
        // Up to 18 characters, sign included, fit a signed 64-bit integer and cannot be out of
        // range, so plain integers that short skip the conversion below.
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
        // `strtod` needs a terminated string, hence the copy. 1e400 turns into infinity and is
        // refused; 1e-400 underflows towards zero and passes.
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }

    bool hex4(char32_t& unit) {
        // `m_i` never passes the end of `m_s`, so the subtraction cannot wrap.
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
        // Steps over the backslash; a payload that ends right after it is refused.
        if (++m_i >= m_s.size()) return false;
        const char c = m_s[m_i++];
        constexpr std::string_view k_from = "\"\\/bfnrt";
        constexpr std::string_view k_to = "\"\\/\b\f\n\r\t";
        // The two tables match by position: 'n' is at index 5 in `k_from`, and `k_to[5]` is the
        // newline.
        if (const std::size_t k = k_from.find(c); k != std::string_view::npos) {
            m_buffer.push_back(k_to[k]);
            return true;
        }
        char32_t cp = 0;
        if (c != 'u' || !hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes itself.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text_utf8::append_utf8(m_buffer, cp);
        return true;
    }

    // A string at m_i; its text is a view of the payload unless it holds escapes.
    bool parse_string(std::string_view& text) {
        const std::size_t from = ++m_i;
        bool escaped = false;
        while (m_i < m_s.size()) {
            const auto c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                // A view of `m_buffer` lasts until the next string with escapes, so callers copy
                // what they keep.
                text = escaped ? std::string_view(m_buffer) : m_s.substr(from, m_i - from);
                ++m_i;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                // The first escape moves the plain text read so far into the buffer. From then on
                // each piece must be appended, because the payload no longer matches the decoded
                // text.
                if (!escaped) m_buffer.assign(m_s.substr(from, m_i - from));
                escaped = true;
                if (!escape()) return false;
                continue;
            }
            // A length of 0 marks a malformed sequence and refuses the whole payload.
            const std::size_t length = c < 0x80 ? 1 : text_utf8::valid_sequence_length(m_s, m_i);
            if (length == 0) return false;
            if (escaped) m_buffer.append(m_s.substr(m_i, length));
            m_i += length;
        }
        return false;
    }

    bool key(std::string_view name) {
        // The same limit as in `value`: a 513th nested container may open, but a key or value
        // inside it is refused, so it passes only when empty.
        if (m_roles.size() > k_max_depth) return false;
        std::vector<std::string>& seen = m_keys[m_objects - 1];
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
        seen.emplace_back(name);
        // `value` has already pushed the current object, so this is the role of the object that
        // owns the key. A "choices" key deeper down therefore gets no special treatment.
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
            // The root must be an object, as `parse_object` demands for whole documents.
            if (kind != Kind::object) return false;
            role = Role::top;
            m_has_choices = false;
        } else if (m_roles.back() == Role::choices) {
            if (kind != Kind::object) return false;
            role = Role::choice;
            // True for index 0 alone. Later choices are still checked in full, but their content
            // is not kept.
            m_first_choice = m_choice_count++ == 0;
            // Reset per choice, so that one choice's delta cannot stand in for a missing one in
            // the next.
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
            // Null is allowed but captures nothing, which leaves the content empty.
            m_take_string = m_first_choice && kind == Kind::string;
        }
        // The expectation covers one value; left set, it would also apply to values nested inside
        // that one.
        m_next = Expect::any;
        if (kind == Kind::object || kind == Kind::array) m_roles.push_back(role);
        return true;
    }

    // Required fields can be judged only once their object ends: {"choices":[{}]} fails for want
    // of a delta, while {"choices":[]} passes with empty content.
    bool close() {
        const Role role = m_roles.back();
        m_roles.pop_back();
        if (role == Role::top && !m_has_choices) return false;
        if (role == Role::choice && !m_has_delta) return false;
        return true;
    }

    // Views the caller's payload, which must outlive the `first_content` call.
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
    // Backs the view that `first_content` returns, so that view is valid until the next call on
    // this reader.
    std::string m_content;
};

struct StreamFailure {
    std::string text;
    bool timed_out = false;
};

std::expected<std::string, StreamFailure> stream(std::string_view endpoint, const std::string& model,
                                                 const std::vector<ChatMessage>& messages,
                                                 std::optional<float> temperature, const PieceCallback& on_piece,
                                                 const CancelTest& cancelled,
                                                 std::optional<std::chrono::milliseconds> time_limit) {
    if (!config::is_localhost(endpoint)) return std::unexpected(StreamFailure{std::string(k_localhost_error)});
    const auto is_cancelled = [&] { return cancelled && cancelled(); };
    long status = 0;
    std::string content_type;
    std::string error_body;
    std::string line_buffer;
    std::string reply;
    // Lives outside the handlers so that its state carries over from one body part to the next.
    text_utf8::Utf8Decoder decoder;
    bool cancel_stop = false;
    std::optional<std::string> overflow;
    std::size_t handed_bytes = 0;

    http_client::Handlers handlers;
    handlers.on_head = [&](long s, std::string_view type) {
        status = s;
        content_type = type;
    };
    handlers.on_body = [&](std::string_view part) {
        if (!success(status)) {
            // Appends are clipped to the remaining room, so `error_body` never exceeds the cap and
            // this subtraction cannot wrap.
            const std::size_t room = k_cap - error_body.size();
            error_body.append(part.substr(0, room));
            return part.size() > room ? Flow::Stop : Flow::Continue;
        }
        if (is_cancelled()) {
            cancel_stop = true;
            return Flow::Stop;
        }
        line_buffer += decoder.feed(part);
        // `drain_sse` adds the whole batch to `reply` before the loop hands out its first piece,
        // so after a cancel here `reply` can hold more than `on_piece` received.
        for (const std::string& piece : drain_sse(line_buffer, reply)) {
            if (is_cancelled()) {
                cancel_stop = true;
                return Flow::Stop;
            }
            // A reply past the cap ends the run; what was handed on stays handed on.
            handed_bytes += piece.size();
            // Counted whether or not there is a callback, so the calls that only want the final
            // reply are bounded too.
            if (handed_bytes > k_max_reply_bytes) {
                overflow = fmt::format("stream error: reply longer than {} bytes", k_max_reply_bytes);
                return Flow::Stop;
            }
            if (on_piece) on_piece(piece);
        }
        // After draining, the buffer holds just the unfinished last line. The check bounds memory
        // when a server sends no newline.
        if (line_buffer.size() > k_cap) {
            overflow = fmt::format("stream error: event line longer than {} bytes", k_cap);
            return Flow::Stop;
        }
        return Flow::Continue;
    };
    handlers.on_idle = [&] {
        // `status` stays 0 until the head arrives, so a cancel while waiting for it is not acted
        // on here.
        if (success(status) && is_cancelled()) {
            cancel_stop = true;
            return Flow::Stop;
        }
        return Flow::Continue;
    };

    const auto outcome = http_client::perform(
        {"POST", base(endpoint) + "/v1/chat/completions", to_json_text({model, messages, true, temperature}), time_limit},
        handlers);
    // Both flags are set by handlers that stopped the transfer themselves. Testing them before
    // `outcome` gives the real reason however `perform` reports a stopped run.
    if (overflow) return std::unexpected(StreamFailure{*overflow});
    if (cancel_stop) return reply;
    if (!outcome) {
        const http_client::Failure& f = outcome.error();
        switch (f.stage) {
        case http_client::Failure::Stage::endpoint: return std::unexpected(StreamFailure{f.text});
        case http_client::Failure::Stage::request:
            return std::unexpected(StreamFailure{fmt::format("request failed: {}", f.text), f.timed_out});
        case http_client::Failure::Stage::body: break;
        }
        // An error body that cannot be read whole counts as empty.
        if (!success(status)) {
            return std::unexpected(StreamFailure{fmt::format("HTTP {}: ", status_text(status)), f.timed_out});
        }
        // The body can break off just as the user cancels; that still counts as a cancel and keeps
        // the partial reply.
        if (is_cancelled()) return reply;
        return std::unexpected(StreamFailure{fmt::format("stream error: {}", f.text), f.timed_out});
    }
    if (!success(status)) {
        return std::unexpected(StreamFailure{
            fmt::format("HTTP {}: {}", status_text(status), text_utf8::decode_body(error_body, content_type))});
    }
    return reply;
}

} // namespace

// Building the outer object as text fixes the key order and lets the temperature go through
// `float_text`. Without a temperature the key is left out, so the server applies its own default.
std::string to_json_text(const ChatRequest& request) {
    Json messages = Json::array();
    for (const ChatMessage& m : request.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
    std::string out = "{\"model\":" + dump(Json(request.model)) + ",\"messages\":" + dump(messages) +
                      ",\"stream\":" + (request.stream ? "true" : "false");
    if (request.temperature) out += ",\"temperature\":" + float_text(*request.temperature);
    out += "}";
    return out;
}

Json to_json(const HealthResult& result) {
    return Json{{"connected", result.connected},
                {"models", result.models},
                {"error", result.error ? Json(*result.error) : Json(nullptr)}};
}

// One bad entry refuses the whole list, and the error names its index, such as `data[2].id`. An
// empty "data" array is valid and yields no models.
std::expected<ModelsResponse, std::string> read_models(std::string_view text) {
    auto value = parse_object(text);
    if (!value) return std::unexpected(value.error());
    auto data = object_array(*value, "data");
    if (!data) return std::unexpected(data.error());
    ModelsResponse response;
    for (std::size_t i = 0; i < (*data)->size(); ++i) {
        const Json& entry = (**data)[i];
        const auto id = entry.find("id");
        if (id == entry.end()) return std::unexpected(fmt::format("missing field \"id\" at data[{}]", i));
        if (!id->is_string()) return std::unexpected(type_error(fmt::format("data[{}].id", i), "a string"));
        response.data.push_back({id->get<std::string>()});
    }
    return response;
}

// Builds the full document and keeps every choice. `ChunkReader` applies the same acceptance
// rules, so a change to a required field or type here must be made there as well.
std::expected<StreamChunk, std::string> read_chunk(std::string_view text) {
    auto value = parse_object(text);
    if (!value) return std::unexpected(value.error());
    auto choices = object_array(*value, "choices");
    if (!choices) return std::unexpected(choices.error());
    StreamChunk chunk;
    for (std::size_t i = 0; i < (*choices)->size(); ++i) {
        const Json& choice = (**choices)[i];
        const auto delta = choice.find("delta");
        if (delta == choice.end()) return std::unexpected(fmt::format("missing field \"delta\" at choices[{}]", i));
        if (!delta->is_object()) return std::unexpected(type_error(fmt::format("choices[{}].delta", i), "an object"));
        StreamChoice parsed;
        // Absent and null content both leave the field unset, which stays distinct from an empty
        // string.
        if (const auto content = delta->find("content"); content != delta->end() && !content->is_null()) {
            if (!content->is_string()) {
                return std::unexpected(type_error(fmt::format("choices[{}].delta.content", i), "a string"));
            }
            parsed.delta.content = content->get<std::string>();
        }
        chunk.choices.push_back(std::move(parsed));
    }
    return chunk;
}

// Strips trailing slashes so that an appended path gives no double slash: "host//" becomes "host",
// then "host/v1/models".
std::string base(std::string_view endpoint) {
    std::string_view text = text_utf8::trim(endpoint);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// `connected` tells whether the server answered with a 2xx status, not whether its answer was
// usable: a list that cannot be parsed gives true together with an error text.
HealthResult check_health(std::string_view endpoint) {
    if (!config::is_localhost(endpoint)) return {false, {}, std::string(k_localhost_error)};
    long status = 0;
    std::string body;
    bool too_large = false;
    http_client::Handlers handlers;
    handlers.on_head = [&](long s, std::string_view) { status = s; };
    handlers.on_body = [&](std::string_view part) {
        if (!success(status)) return Flow::Stop; // only the status matters then
        // Checked before appending, so `body` never grows beyond the cap.
        if (body.size() + part.size() > k_cap) {
            too_large = true;
            return Flow::Stop;
        }
        body.append(part);
        return Flow::Continue;
    };
    const auto outcome = http_client::perform({"GET", base(endpoint) + "/v1/models", "", k_health_bound}, handlers);
    const auto parse_failure = [](const std::string& why) {
        return HealthResult{true, {}, fmt::format("connected, but failed to parse models: {}", why)};
    };
    if (!outcome) {
        const http_client::Failure& f = outcome.error();
        // A failure before the body stage means no usable answer came, so its text is passed on as
        // it is. In the body stage the status is known and decides between an HTTP error and a
        // parse failure.
        if (f.stage != http_client::Failure::Stage::body) return {false, {}, f.text};
        if (!success(status)) return {false, {}, fmt::format("HTTP {}", status_text(status))};
        return parse_failure(f.text);
    }
    if (!success(status)) return {false, {}, fmt::format("HTTP {}", status_text(status))};
    if (too_large) return parse_failure(fmt::format("model list larger than {} bytes", k_cap));
    auto models = read_models(body);
    if (!models) return parse_failure(models.error());
    HealthResult result{true, {}, std::nullopt};
    for (ModelEntry& entry : models->data) result.models.push_back(std::move(entry.id));
    return result;
}

std::expected<std::string, std::string> chat_stream(std::string_view endpoint, const std::string& model,
                                                    const std::vector<ChatMessage>& messages,
                                                    std::optional<float> temperature, const PieceCallback& on_piece,
                                                    const CancelTest& cancelled) {
    // No time limit is passed, so a long reply may keep streaming; `cancelled` is the caller's way
    // to end it early.
    auto result = stream(endpoint, model, messages, temperature, on_piece, cancelled, std::nullopt);
    if (!result) return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}

std::expected<std::string, std::string> chat_once(std::string_view endpoint, const std::string& model,
                                                  const std::vector<ChatMessage>& messages) {
    return chat_stream(endpoint, model, messages, std::nullopt, nullptr, nullptr);
}

std::expected<std::string, std::string> chat_once_within(std::string_view endpoint, const std::string& model,
                                                         const std::vector<ChatMessage>& messages,
                                                         std::chrono::seconds bound) {
    auto result = stream(endpoint, model, messages, std::nullopt, nullptr, nullptr, bound);
    // Replaces the transport's text with one naming the limit: a bound of 30 seconds reports "AI
    // call timed out after 30s". Text received before the timeout is dropped.
    if (!result && result.error().timed_out) {
        return std::unexpected(fmt::format("AI call timed out after {}s", bound.count()));
    }
    if (!result) return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}

// Takes the finished lines out of `line_buffer` and leaves the unfinished tail for the next call,
// so the caller must keep passing the same buffer. Given "data: A\ndata: B", it handles the first
// line and leaves "data: B" behind.
std::vector<std::string> drain_sse(std::string& line_buffer, std::string& reply) {
    std::vector<std::string> pieces;
    ChunkReader reader;
    std::size_t start = 0;
    for (std::size_t feed = line_buffer.find('\n'); feed != std::string::npos; feed = line_buffer.find('\n', start)) {
        const std::string_view line = text_utf8::trim(std::string_view(line_buffer).substr(start, feed - start));
        start = feed + 1;
        // Other event stream fields, comments and the blank lines between events are passed over;
        // each data line is read as a complete payload.
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        const std::string_view payload = text_utf8::trim(line.substr(5));
        // The end marker is skipped like an empty payload and does not stop the loop; the run ends
        // with the response.
        if (payload.empty() || payload == "[DONE]") continue;
        const std::string_view content = reader.first_content(payload);
        if (content.empty()) continue;
        reply += content;
        pieces.emplace_back(content);
    }
    // Erased once after the loop, because `line` and `payload` are views into the buffer and
    // removing text per line would shift the rest each time.
    line_buffer.erase(0, start);
    return pieces;
}

} // namespace morvik_lib::ai
