#pragma once
// Builders for common replies, the stream styles of the servers users run, and the JSON
// script that the executable reads.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_llm/server.hpp"

namespace fake_llm {

// Features of one server-sent-event stream. Each piece of text becomes one chunk event.
struct StreamStyle {
    bool space_after_colon = true; // "data: {...}" rather than "data:{...}"
    bool role_first = false;       // a first delta carrying only the role
    bool null_content = false;     // a closing delta with "content":null and a finish reason
    bool ping_comments = false;    // ": ping" comment lines between events
    bool event_lines = false;      // an "event:" line before each data line
    bool crlf = false;             // lines end with CR LF
    bool usage_chunk = false;      // a last chunk with "choices":[] and token usage
    bool done = true;              // "data: [DONE]" at the end
};

// Named presets: "plain", "role-usage", "pings-events-crlf", "full".
std::optional<StreamStyle> stream_style(std::string_view name);
std::vector<std::string> stream_style_names();

// The data line of one chunk whose first choice carries `content` (null when absent).
std::string chunk_json(const std::optional<std::string>& content);

// The events of a whole stream, one step per piece (plus the style's extra events).
std::vector<Step> sse_steps(const std::vector<std::string>& pieces, const StreamStyle& style,
                            Millis delay = Millis{0});

Reply chat_reply(const std::vector<std::string>& pieces, const StreamStyle& style = {},
                 Millis delay = Millis{0});
Reply models_reply(const std::vector<std::string>& ids);
Reply body_reply(int status, std::string body,
                 std::string content_type = "text/plain; charset=utf-8");
Reply redirect_reply(int status, const std::string& location);

struct Route {
    std::string method;
    std::string path;
    std::vector<Reply> replies;
};

// Reads a script: {"routes":[{"method":…,"path":…,"replies":[…]}]} (see the README).
std::expected<std::vector<Route>, std::string> parse_script(std::string_view json_text);

} // namespace fake_llm
