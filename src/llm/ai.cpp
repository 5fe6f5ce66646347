/*
 * Talks HTTP to a local model server: it lists the models as a health check and streams chat
 * completions. Each exchange first refuses an endpoint that is not local, then runs one blocking
 * request whose handlers record the status and collect the body, and only afterwards turns status,
 * body and transport outcome into one result. The chat entry points share a single streaming
 * routine and differ in time limit, temperature and what they make of a stopped run. Server JSON
 * passes through one parser that mends broken surrogate escapes first, and the readers then check
 * its shape field by field.
 */
#include "llm/ai.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/config.hpp"
#include "base/text_utf8.hpp"
#include "llm/ai_http_client.hpp"
#include "llm/sse_body.hpp"

namespace morvik_lib::ai {
namespace {

using framework::Json;
using http_client::Flow;

constexpr std::chrono::milliseconds k_health_bound{4000};
constexpr std::string_view k_stopped = "the request was stopped";
// Error bodies and model lists past the event line's cap are refused rather than held in memory.
constexpr std::size_t k_cap = k_max_line_bytes;

bool success(long status) { return status >= 200 && status <= 299; }

// Gives "404 Not Found" where a phrase is known and the bare number otherwise, padded to three
// digits.
std::string status_text(long status) {
    const std::string_view phrase = http_client::reason_phrase(status);
    return phrase.empty() ? fmt::format("{:03}", status) : fmt::format("{:03} {}", status, phrase);
}

// Compact output. Invalid UTF-8 in a string is replaced by U+FFFD; the library's default handler
// would throw instead.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string type_error(std::string_view where, std::string_view expected) {
    return fmt::format("invalid type at {}, expected {}", where, expected);
}

std::expected<Json, std::string> parse_object(std::string_view text) {
    auto value = parse_model_json(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(type_error("top level", "an object"));
    return value;
}

// The array under `key`, every element an object.
std::expected<const Json*, std::string> object_array(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field \"{}\"", key));
    if (!it->is_array()) return std::unexpected(type_error(key, "an array"));
    // Checked up front so that callers can call find() on each element; the error names the first
    // bad one, such as "data[2]".
    for (std::size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_object())
            return std::unexpected(type_error(fmt::format("{}[{}]", key, i), "an object"));
    }
    return &*it;
}

// JSON has no NaN or infinity, so those become null. Text with neither a dot nor an exponent gets
// ".0", so 1 is written "1.0", while 0.7 and 1e+20 stay as they are.
std::string float_text(float value) {
    if (!std::isfinite(value)) return "null";
    std::string text = fmt::format("{}", value); // shortest form that reads back as this float
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

using framework::Error;
using framework::ErrorKind;

std::expected<StreamReply, Error>
stream(const Endpoint& endpoint, const std::string& model, const std::vector<ChatMessage>& messages,
       std::optional<float> temperature, const PieceCallback& on_piece, const CancelTest& cancelled,
       std::optional<std::chrono::milliseconds> time_limit, Handing handing = Handing::each_piece) {
    if (!config::is_localhost(endpoint.url))
        return std::unexpected(
            Error(ErrorKind::refused_endpoint, std::string(config::k_not_local_error)));
    // Stays 0, which is no success, until the response head arrives; on_body relies on it to tell
    // an error body from a reply.
    long status = 0;
    std::string content_type;
    std::string error_body;
    SseBody body(on_piece, cancelled, handing);

    http_client::Handlers handlers;
    handlers.on_head = [&](long s, std::string_view type) {
        status = s;
        content_type = type;
    };
    handlers.on_body = [&](std::string_view part) {
        if (!success(status)) {
            // error_body never grows past k_cap, so this cannot wrap. With 6 bytes of room and a
            // part of 10, the first 6 are kept and the exchange stops; a part that fits exactly
            // lets it go on.
            const std::size_t room = k_cap - error_body.size();
            error_body.append(part.substr(0, room));
            return part.size() > room ? Flow::Stop : Flow::Continue;
        }
        return body.take(part) ? Flow::Continue : Flow::Stop;
    };
    // In every phase of the exchange, an error body's too: a stop ends the run at once.
    if (cancelled) handlers.stop_requested = [&] { return !body.keep_going(); };

    const auto outcome = http_client::perform(
        {"POST", api_url(endpoint.url, "/v1/chat/completions"),
         to_json_text({model, messages, true, temperature}), time_limit, endpoint.trusted_uid},
        handlers);
    // The reply body is asked before the transport outcome: when take() refuses a part the
    // exchange is stopped from here, and only the body knows why. A cancelled run returns the text
    // gathered so far as a success.
    if (body.failure()) return std::unexpected(Error(ErrorKind::server_error, *body.failure()));
    if (body.cancelled()) return StreamReply{std::move(body.reply())};
    if (!outcome) {
        const http_client::Failure& f = outcome.error();
        // Failures of the endpoint stage keep their own text and those of the request stage get a
        // prefix. A failure in the body stage leaves the switch, since its meaning depends on the
        // status already received.
        switch (f.stage) {
        case http_client::Failure::Stage::endpoint: return std::unexpected(Error(f.kind, f.text));
        case http_client::Failure::Stage::request:
            return std::unexpected(Error(f.kind, fmt::format("request failed: {}", f.text)));
        case http_client::Failure::Stage::body: break;
        }
        // An error body that cannot be read whole counts as empty.
        if (!success(status)) {
            // A timeout keeps its kind so that callers can still recognize it; other failures give
            // way to the HTTP status, with nothing after the colon.
            return std::unexpected(
                Error(f.kind == ErrorKind::timeout ? f.kind : ErrorKind::http_status,
                      fmt::format("HTTP {}: ", status_text(status)), static_cast<int>(status)));
        }
        // The test is asked once more, so a connection that breaks just as the caller stops yields
        // the partial text and not a stream error.
        if (cancelled && cancelled()) return StreamReply{std::move(body.reply())};
        return std::unexpected(Error(f.kind, fmt::format("stream error: {}", f.text)));
    }
    if (!success(status)) {
        return std::unexpected(Error(ErrorKind::http_status,
                                     fmt::format("HTTP {}: {}", status_text(status),
                                                 text_utf8::decode_body(error_body, content_type)),
                                     static_cast<int>(status)));
    }
    // Ending the body can itself bring up a failure, hence the second check. It must also come
    // before the finish reason is read and the reply is moved out.
    body.end();
    if (body.failure()) return std::unexpected(Error(ErrorKind::server_error, *body.failure()));
    const bool cut = body.marks().finish_reason == "length";
    return StreamReply{std::move(body.reply()), cut};
}

} // namespace

std::string to_json_text(const ChatRequest& request) {
    Json messages = Json::array();
    for (const ChatMessage& m : request.messages)
        messages.push_back({{"role", m.role}, {"content", m.content}});
    // Assembled by hand so the temperature can be written from its float text. Stored as a Json
    // number it would be widened to double, and 0.7 would go out as 0.699999988079071.
    std::string out = "{\"model\":" + dump(Json(request.model)) +
                      ",\"messages\":" + dump(messages) +
                      ",\"stream\":" + (request.stream ? "true" : "false");
    if (request.temperature) out += ",\"temperature\":" + float_text(*request.temperature);
    out += "}";
    return out;
}

Json to_json(const HealthResult& result) {
    // The "error" key is present in either case, null when there is no error.
    return Json{{"connected", result.connected},
                {"models", result.models},
                {"error", result.error ? Json(*result.error) : Json(nullptr)}};
}

// All or nothing: one entry without a string "id" fails the whole list. An empty "data" array is
// valid and gives no models.
std::expected<ModelsResponse, std::string> read_models(std::string_view text) {
    auto value = parse_object(text);
    if (!value) return std::unexpected(value.error());
    auto data = object_array(*value, "data");
    if (!data) return std::unexpected(data.error());
    ModelsResponse response;
    for (std::size_t i = 0; i < (*data)->size(); ++i) {
        const Json& entry = (**data)[i];
        const auto id = entry.find("id");
        if (id == entry.end())
            return std::unexpected(fmt::format("missing field \"id\" at data[{}]", i));
        if (!id->is_string())
            return std::unexpected(type_error(fmt::format("data[{}].id", i), "a string"));
        response.data.push_back({id->get<std::string>()});
    }
    return response;
}

namespace {

// The value of four hex digits at `at`, or nothing.
std::optional<char32_t> hex_unit(std::string_view s, std::size_t at) {
    // A text that ends inside the escape gives nothing, which also keeps the loop within bounds.
    if (at + 4 > s.size()) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const char c = s[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
        unit = unit << 4 | static_cast<char32_t>(digit);
    }
    return unit;
}

// UTF-16 writes a character above U+FFFF as a high unit followed by a low one; either without its
// partner is no character.
bool is_high(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

std::optional<std::string> mend_lone_surrogates(std::string_view json) {
    // Backslashes stand only inside strings in JSON, so escapes are found without tracking
    // strings; text that is no JSON stays as refused as it was.
    std::optional<std::string> out;
    std::size_t copied = 0;
    std::size_t i = json.find('\\');
    while (i != std::string_view::npos && i + 1 < json.size()) {
        if (json[i + 1] != 'u') {
            i = json.find('\\', i + 2);
            continue;
        }
        const auto unit = hex_unit(json, i + 2);
        std::size_t length = 6;
        bool lone = unit && is_low(*unit);
        if (unit && is_high(*unit)) {
            // The size test comes first because it guards the two index reads; hex_unit checks the
            // four digits after them itself.
            const bool paired = i + 8 <= json.size() && json[i + 6] == '\\' && json[i + 7] == 'u' &&
                                hex_unit(json, i + 8).transform(is_low).value_or(false);
            // The whole pair is stepped over, otherwise its low half would be met next and taken
            // for a lone one. After an unpaired high half only 6 characters are skipped, so a
            // following escape is judged on its own.
            if (paired) length = 12;
            lone = !paired;
        }
        if (lone) {
            if (!out) out.emplace();
            out->append(json, copied, i - copied);
            out->append("\\ufffd");
            copied = i + 6;
        }
        i = json.find('\\', i + (unit ? length : 2));
    }
    if (out) out->append(json, copied);
    return out;
}

std::expected<Json, std::string> parse_model_json(std::string_view text) {
    if (auto mended = mend_lone_surrogates(text)) return framework::parse_json_strict(*mended);
    return framework::parse_json_strict(text);
}

std::expected<StreamChunk, std::string> read_chunk(std::string_view text) {
    auto value = parse_object(text);
    if (!value) return std::unexpected(value.error());
    auto choices = object_array(*value, "choices");
    if (!choices) return std::unexpected(choices.error());
    // An empty "choices" array gives a chunk without choices and is no error. Within a delta, an
    // empty string counts as present content, unlike null or a missing key.
    StreamChunk chunk;
    for (std::size_t i = 0; i < (*choices)->size(); ++i) {
        const Json& choice = (**choices)[i];
        const auto delta = choice.find("delta");
        if (delta == choice.end())
            return std::unexpected(fmt::format("missing field \"delta\" at choices[{}]", i));
        if (!delta->is_object())
            return std::unexpected(type_error(fmt::format("choices[{}].delta", i), "an object"));
        StreamChoice parsed;
        if (const auto content = delta->find("content");
            content != delta->end() && !content->is_null()) {
            if (!content->is_string()) {
                return std::unexpected(
                    type_error(fmt::format("choices[{}].delta.content", i), "a string"));
            }
            parsed.delta.content = content->get<std::string>();
        }
        chunk.choices.push_back(std::move(parsed));
    }
    return chunk;
}

std::optional<std::string> server_error(const Json& value) {
    // "choices" takes precedence: a value holding both it and "error" is treated as a reply.
    if (!value.is_object() || value.contains("choices")) return std::nullopt;
    const auto error = value.find("error");
    if (error == value.end()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (!error->is_object()) return std::nullopt;
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

// Text that does not parse gives nothing, so the caller keeps its own parse error to report.
std::optional<std::string> read_server_error(std::string_view text) {
    const auto value = parse_model_json(text);
    return value ? server_error(*value) : std::nullopt;
}

std::optional<std::string> completion_content(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto choices = value.find("choices");
    // Only the first choice is read. The emptiness test must precede front(), which is undefined
    // on an empty array.
    if (choices == value.end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object()) {
        return std::nullopt;
    }
    const auto message = choices->front().find("message");
    if (message == choices->front().end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
}

std::string base(std::string_view endpoint) {
    // Blanks go first, since a trailing one would hide the slashes from the loop. An endpoint of
    // slashes alone becomes empty.
    std::string_view text = text_utf8::trim(endpoint);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string api_url(std::string_view endpoint, std::string_view path) {
    std::string url = base(endpoint);
    if (url.ends_with("/v1") && path.starts_with("/v1/")) url.resize(url.size() - 3);
    url += path;
    return url;
}

// `connected` tells whether a server answered with a success status, not whether its list was
// usable: an unreadable, oversized or broken-off list still counts as connected, with the reason
// in `error`.
HealthResult check_health(const Endpoint& endpoint, const CancelTest& cancelled) {
    if (!config::is_localhost(endpoint.url))
        return {false, {}, std::string(config::k_not_local_error)};
    long status = 0;
    std::string body;
    bool too_large = false;
    http_client::Handlers handlers;
    handlers.on_head = [&](long s, std::string_view) { status = s; };
    handlers.on_body = [&](std::string_view part) {
        if (!success(status)) return Flow::Stop; // only the status matters then
        // Tested before appending, so the body never exceeds the cap; exactly k_cap bytes are
        // accepted. Nothing is truncated to fit, as half a JSON document could not be parsed.
        if (body.size() + part.size() > k_cap) {
            too_large = true;
            return Flow::Stop;
        }
        body.append(part);
        return Flow::Continue;
    };
    if (cancelled) handlers.stop_requested = cancelled;
    const auto outcome = http_client::perform(
        {"GET", api_url(endpoint.url, "/v1/models"), "", k_health_bound, endpoint.trusted_uid},
        handlers);
    if (outcome && *outcome == http_client::Outcome::cancelled)
        return {false, {}, std::string(k_stopped)};
    const auto parse_failure = [](const std::string& why) {
        return HealthResult{
            true, {}, fmt::format("connected, but failed to parse models: {}", why)};
    };
    if (!outcome) {
        const http_client::Failure& f = outcome.error();
        // Before the body stage there is no usable answer, so the failure text stands alone. In
        // the body stage the status is known and decides between an HTTP error and a list that
        // broke off.
        if (f.stage != http_client::Failure::Stage::body) return {false, {}, f.text};
        if (!success(status)) return {false, {}, fmt::format("HTTP {}", status_text(status))};
        return parse_failure(f.text);
    }
    if (!success(status)) return {false, {}, fmt::format("HTTP {}", status_text(status))};
    if (too_large) return parse_failure(fmt::format("model list larger than {} bytes", k_cap));
    auto models = read_models(body);
    if (!models) {
        // A server that answers unknown paths with a success status says why in an error object.
        if (auto message = read_server_error(body))
            return {true, {}, fmt::format("server error: {}", *message)};
        return parse_failure(models.error());
    }
    HealthResult result{true, {}, std::nullopt};
    for (ModelEntry& entry : models->data)
        result.models.push_back(std::move(entry.id));
    return result;
}

std::expected<std::string, framework::Error>
chat_stream(const Endpoint& endpoint, const std::string& model,
            const std::vector<ChatMessage>& messages, std::optional<float> temperature,
            const PieceCallback& on_piece, const CancelTest& cancelled, Handing handing) {
    // Drops the cut_by_limit flag, so a caller that must tell a shortened reply from a finished
    // one needs chat_stream_reply.
    return std::move(
        TRY(chat_stream_reply(endpoint, model, messages, temperature, on_piece, cancelled, handing))
            .text);
}

std::expected<StreamReply, framework::Error>
chat_stream_reply(const Endpoint& endpoint, const std::string& model,
                  const std::vector<ChatMessage>& messages, std::optional<float> temperature,
                  const PieceCallback& on_piece, const CancelTest& cancelled, Handing handing) {
    // No time limit is passed, so a slow reply may run on until it ends, fails or is cancelled.
    return stream(endpoint, model, messages, temperature, on_piece, cancelled, std::nullopt,
                  handing);
}

std::expected<std::string, framework::Error>
chat_once_within(const Endpoint& endpoint, const std::string& model,
                 const std::vector<ChatMessage>& messages, std::chrono::seconds bound,
                 const CancelTest& cancelled) {
    // A stopped call is a failure here: its caller must not take a part of a reply for the whole.
    bool stopped = false;
    // Remembers a yes: once stopped, the caller's test is not asked again and the answer stays
    // yes. The flag is needed because stream() returns a stopped run as a success with partial
    // text.
    const CancelTest test = [&] { return stopped = stopped || (cancelled && cancelled()); };
    // Without a caller's test an empty one is passed, so that stream() installs no stop check at
    // all.
    auto result = stream(endpoint, model, messages, std::nullopt, nullptr,
                         cancelled ? test : CancelTest{}, bound);
    // Comes before the result is looked at, so a stop wins over a timeout or text that arrived
    // with it.
    if (stopped) return std::unexpected(Error(ErrorKind::stopped, std::string(k_stopped)));
    if (!result && result.error().kind == ErrorKind::timeout) {
        return std::unexpected(
            Error(ErrorKind::timeout, fmt::format("AI call timed out after {}s", bound.count())));
    }
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(result->text);
}

} // namespace morvik_lib::ai
