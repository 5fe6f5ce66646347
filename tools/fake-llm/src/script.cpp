/*
 * Builds scripted replies in two ways: directly from C++ values, and from a JSON script that is
 * read into the same Reply and Step types. Streams go from text pieces through a chunk object and
 * an event text to one Step per event, with a StreamStyle deciding the extra events and the line
 * format. The JSON reader starts from the same builders and then lays the script's own status,
 * headers, framing and ending over the result. Its helpers report a bad script by throwing, and
 * parse_script turns that into an error text, so a caller gets either the whole list of routes or
 * none.
 */
#include "fake_llm/script.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace fake_llm {
namespace {

using Json = nlohmann::ordered_json;

// Compact, on one line, which an SSE data line needs. Bytes that are not valid UTF-8 are replaced
// instead of making dump throw, so a piece that ends inside a multi-byte character does not keep
// those bytes.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Identifier, time and model are constants, so equal input gives equal bytes in each run.
// `finish_reason` is null while text is flowing and "stop" in a closing chunk.
Json chunk_object(Json delta, const Json& finish_reason) {
    Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}};
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "fake-model"},
                {"choices", Json::array({std::move(choice)})}};
}

// The optional lines come before the data line and belong to the same event. In the plain style
// "[DONE]" becomes "data: [DONE]\n\n"; with pings, event lines and CR LF it starts ":
// ping\r\nevent: completion.chunk\r\n".
std::string event_text(const StreamStyle& style, const std::string& data) {
    const char* eol = style.crlf ? "\r\n" : "\n";
    std::string text;
    if (style.ping_comments) text += std::string(": ping") + eol;
    if (style.event_lines) text += std::string("event: completion.chunk") + eol;
    text += style.space_after_colon ? "data: " : "data:";
    text += data;
    text += eol;
    // The empty line ends the event; without it a client would join this data with the next
    // event's.
    text += eol;
    return text;
}

// Thrown by the helpers below with the place already in the text. It does not derive from
// std::exception, so parse_script catches it separately and adds no prefix.
struct ScriptError {
    std::string text;
};

// The result refers into `object` and is valid only as long as that is.
const Json& need(const Json& object, const char* key, const std::string& where) {
    if (!object.contains(key)) throw ScriptError{where + ": missing \"" + key + "\""};
    return object.at(key);
}

// Also serves as the type check, so callers run it before they look up keys. A misspelt key
// becomes an error instead of a setting silently left at its default.
void refuse_unknown(const Json& object, const std::set<std::string>& known,
                    const std::string& where) {
    if (!object.is_object()) throw ScriptError{where + ": must be an object"};
    for (const auto& [key, value] : object.items()) {
        if (!known.contains(key)) throw ScriptError{where + ": unknown key \"" + key + "\""};
    }
}

// Two digits make one byte: "0d0a" gives the bytes 13 and 10. Text such as "zz" makes std::stoi
// throw, which parse_script reports.
std::string from_hex(const std::string& hex, const std::string& where) {
    if (hex.size() % 2 != 0) throw ScriptError{where + ": odd number of hex digits"};
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Works in two passes: one key supplies the body, then the remaining keys adjust the reply. When
// several body keys are present, the first in the order models, stream, json, body, steps is used;
// with none of them the reply has no steps.
Reply read_reply(const Json& object, const std::string& where) {
    refuse_unknown(object,
                   {"status", "reason", "headerDelayMs", "headers", "framing", "ending",
                    "keepAlive", "body", "json", "steps", "stream", "models", "raw"},
                   where);
    Reply reply;
    if (object.contains("models")) {
        reply = models_reply(object.at("models").get<std::vector<std::string>>());
    } else if (object.contains("stream")) {
        const Json& stream = object.at("stream");
        refuse_unknown(stream, {"pieces", "style", "delayMs"}, where + ".stream");
        const std::string name = stream.value("style", std::string("plain"));
        const auto style = stream_style(name);
        if (!style) throw ScriptError{where + ".stream: unknown style \"" + name + "\""};
        reply =
            chat_reply(need(stream, "pieces", where + ".stream").get<std::vector<std::string>>(),
                       *style, Millis{stream.value("delayMs", 0)});
    } else if (object.contains("json")) {
        reply = body_reply(200, dump(object.at("json")), "application/json");
    } else if (object.contains("body")) {
        reply = body_reply(200, object.at("body").get<std::string>());
    } else if (object.contains("steps")) {
        std::size_t index = 0;
        for (const Json& step : object.at("steps")) {
            const std::string at = where + ".steps[" + std::to_string(index++) + "]";
            refuse_unknown(step, {"data", "hex", "delayMs"}, at);
            Step s;
            // "hex" wins over "data". With neither, the step is empty and the server only waits
            // for its delay.
            s.data = step.contains("hex") ? from_hex(step.at("hex").get<std::string>(), at)
                                          : step.value("data", std::string());
            s.delay = Millis{step.value("delayMs", 0)};
            reply.steps.push_back(std::move(s));
        }
    }
    // The builder's values are the defaults here, so {"models":["a"],"status":503} keeps the model
    // list as body and changes only the status. Run before the builders, these lines would be
    // overwritten.
    reply.status = object.value("status", reply.status);
    reply.reason = object.value("reason", reply.reason);
    reply.header_delay = Millis{object.value("headerDelayMs", 0)};
    reply.keep_alive = object.value("keepAlive", reply.keep_alive);
    reply.raw = object.value("raw", reply.raw);
    if (object.contains("headers")) {
        for (const auto& [name, value] : object.at("headers").items()) {
            // Drops the builder's header of the same spelling first, so a scripted Content-Type
            // replaces the default one and is not sent beside it.
            std::erase_if(reply.headers, [&](const auto& h) { return h.first == name; });
            reply.headers.emplace_back(name, value.get<std::string>());
        }
    }
    // Left out, the framing stays as built: content-length for models, json and body, chunked for
    // stream and steps.
    const std::string framing = object.value("framing", std::string());
    if (framing == "chunked")
        reply.framing = Framing::chunked;
    else if (framing == "content-length")
        reply.framing = Framing::content_length;
    else if (framing == "close")
        reply.framing = Framing::close_delimited;
    else if (!framing.empty())
        throw ScriptError{where + ": unknown framing \"" + framing + "\""};
    const std::string ending = object.value("ending", std::string());
    if (ending == "normal")
        reply.ending = Ending::normal;
    else if (ending == "abort")
        reply.ending = Ending::abort;
    else if (ending == "reset")
        reply.ending = Ending::reset;
    else if (ending == "hang")
        reply.ending = Ending::hang;
    else if (!ending.empty())
        throw ScriptError{where + ": unknown ending \"" + ending + "\""};
    return reply;
}

} // namespace

std::optional<StreamStyle> stream_style(std::string_view name) {
    StreamStyle style;
    if (name == "plain") return style;
    if (name == "role-usage") {
        style.role_first = style.null_content = style.usage_chunk = true;
        return style;
    }
    if (name == "pings-events-crlf") {
        // The only preset without "[DONE]"; sse_steps then closes the stream with a "stop" chunk.
        style.space_after_colon = false;
        style.ping_comments = style.event_lines = style.crlf = true;
        style.done = false;
        return style;
    }
    if (name == "full") {
        style.role_first = style.null_content = style.usage_chunk = true;
        style.ping_comments = style.event_lines = style.crlf = true;
        return style;
    }
    return std::nullopt;
}

// A name added to stream_style must be added here too; nothing ties the two lists together.
std::vector<std::string> stream_style_names() {
    return {"plain", "role-usage", "pings-events-crlf", "full"};
}

// An absent content gives "content":null, while an empty string gives "content":"".
std::string chunk_json(const std::optional<std::string>& content) {
    Json delta = Json::object();
    delta["content"] = content ? Json(*content) : Json(nullptr);
    return dump(chunk_object(std::move(delta), nullptr));
}

// For two pieces, "plain" gives 3 steps (two texts, [DONE]), "role-usage" gives 6 (role, two
// texts, closing chunk, usage, [DONE]) and "pings-events-crlf" gives 3 (two texts, closing chunk).
std::vector<Step> sse_steps(const std::vector<std::string>& pieces, const StreamStyle& style,
                            Millis delay) {
    std::vector<Step> steps;
    // The delay comes before each event, the role and "[DONE]" events included.
    auto add = [&](const std::string& data) { steps.push_back({event_text(style, data), delay}); };
    if (style.role_first) add(dump(chunk_object({{"role", "assistant"}}, nullptr)));
    for (const std::string& piece : pieces)
        add(chunk_json(piece));
    if (style.null_content) {
        add(dump(chunk_object({{"content", nullptr}}, "stop")));
    } else if (!style.done) {
        add(dump(chunk_object(Json::object(), "stop"))); // a stream needs one of the two ends
    }
    if (style.usage_chunk) {
        // Counts one completion token per piece. The empty choices array means that a client must
        // not expect a first choice in each chunk.
        add(dump(Json{{"id", "chatcmpl-fake"},
                      {"object", "chat.completion.chunk"},
                      {"choices", Json::array()},
                      {"usage", {{"prompt_tokens", 9}, {"completion_tokens", pieces.size()}}}}));
    }
    if (style.done) add("[DONE]");
    return steps;
}

// Framing stays at the Reply default, chunked, so each event travels as one HTTP chunk.
Reply chat_reply(const std::vector<std::string>& pieces, const StreamStyle& style, Millis delay) {
    Reply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    reply.steps = sse_steps(pieces, style, delay);
    return reply;
}

Reply models_reply(const std::vector<std::string>& ids) {
    // Starts as an array so that no ids give "data":[] and not null.
    Json data = Json::array();
    for (const std::string& id : ids) {
        data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    }
    return body_reply(200, dump(Json{{"object", "list"}, {"data", std::move(data)}}),
                      "application/json");
}

Reply body_reply(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.framing = Framing::content_length;
    reply.headers = {{"Content-Type", std::move(content_type)}};
    // An empty body gets no step; the server then declares a length of 0.
    if (!body.empty()) reply.steps.push_back({std::move(body), Millis{0}});
    return reply;
}

Reply redirect_reply(int status, const std::string& location) {
    Reply reply = body_reply(status, "moved to " + location);
    reply.headers.emplace_back("Location", location);
    return reply;
}

// Errors in the script's structure name their place, such as `routes[0].replies[2]: unknown key
// "x"`. JSON syntax errors, values of a wrong type and bad numbers arrive as library exceptions
// and get the prefix "script: ".
std::expected<std::vector<Route>, std::string> parse_script(std::string_view json_text) {
    try {
        const Json script = Json::parse(json_text);
        refuse_unknown(script, {"routes"}, "script");
        std::vector<Route> routes;
        std::size_t index = 0;
        for (const Json& entry : need(script, "routes", "script")) {
            const std::string where = "routes[" + std::to_string(index++) + "]";
            refuse_unknown(entry, {"method", "path", "replies"}, where);
            Route route{need(entry, "method", where).get<std::string>(),
                        need(entry, "path", where).get<std::string>(),
                        {}};
            std::size_t r = 0;
            for (const Json& reply : need(entry, "replies", where)) {
                route.replies.push_back(
                    read_reply(reply, where + ".replies[" + std::to_string(r++) + "]"));
            }
            // A route with an empty queue would be answered with 404, just like a path never
            // scripted, so it is refused here.
            if (route.replies.empty()) return std::unexpected(where + ": no replies");
            routes.push_back(std::move(route));
        }
        return routes;
    } catch (const ScriptError& e) {
        return std::unexpected(e.text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("script: ") + e.what());
    }
}

} // namespace fake_llm
