#pragma once
// The local model client: the model listing used as a health check and the streamed chat
// completion. Every call blocks the calling thread; run it on a worker or the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"
#include "framework/json.hpp"

namespace morvik_lib::ai {

struct ChatMessage {
    std::string role; // "system" or "user"
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

// Refers to the caller's texts; written compactly, "temperature" left out when absent.
struct ChatRequest {
    const std::string& model;
    const std::vector<ChatMessage>& messages;
    bool stream = true;
    std::optional<float> temperature;
};
std::string to_json_text(const ChatRequest& request);

struct HealthResult {
    bool connected = false;
    std::vector<std::string> models;
    std::optional<std::string> error;
    bool operator==(const HealthResult&) const = default;
};
framework::Json to_json(const HealthResult& result);

// What is read from the server. Unknown keys are ignored; a duplicate key, a missing required
// key or a wrong type makes the whole payload unreadable.
struct ModelEntry {
    std::string id;
};
struct ModelsResponse {
    std::vector<ModelEntry> data;
};
struct Delta {
    std::optional<std::string> content; // missing and null both mean no text
};
struct StreamChoice {
    Delta delta;
};
struct StreamChunk {
    std::vector<StreamChoice> choices;
};
std::expected<ModelsResponse, std::string> read_models(std::string_view text);
std::expected<StreamChunk, std::string> read_chunk(std::string_view text);

// A model's JSON may hold a "\u" escape of half a surrogate pair, which JSON readers refuse
// along with the whole value. Each such escape becomes the one of U+FFFD, as an invalid UTF-8
// byte does, so only that character is lost; nothing when the text holds none.
std::optional<std::string> mend_lone_surrogates(std::string_view json);
// The strict parser over the text so mended.
std::expected<framework::Json, std::string> parse_model_json(std::string_view text);

// What a server sends in place of a reply. The message of an error object, {"error":"…"} or
// {"error":{"message":"…"}} without "choices"; nothing for any other value or text.
std::optional<std::string> server_error(const framework::Json& value);
std::optional<std::string> read_server_error(std::string_view text);
// The reply of a completion sent whole: a string "choices"[0]."message"."content".
std::optional<std::string> completion_content(const framework::Json& value);

// The endpoint without surrounding white space and without trailing "/".
std::string base(std::string_view endpoint);
// The address of an API path ("/v1/…") under the endpoint. A base that already ends in "/v1",
// as servers document theirs, does not get it twice.
std::string api_url(std::string_view endpoint, std::string_view path);

// Where the model server is: the endpoint as the settings hold it, and the one account besides
// the user's own and the system's whose server may be used ("trustedServerUid"). Made from a
// bare endpoint, it trusts no other account.
struct Endpoint {
    Endpoint(std::string_view endpoint, std::optional<std::uint32_t> uid = std::nullopt)
        : url(endpoint), trusted_uid(uid) {}
    Endpoint(const std::string& endpoint, std::optional<std::uint32_t> uid = std::nullopt)
        : url(endpoint), trusted_uid(uid) {}
    Endpoint(const char* endpoint) : url(endpoint) {}
    std::string_view url; // the caller's text; not copied
    std::optional<std::uint32_t> trusted_uid;
};

using PieceCallback = std::function<void(const std::string& piece)>;
using CancelTest = std::function<bool()>;

// How a streamed reply's pieces reach the piece callback: each as the server sent it, or those
// that arrived in one read joined into one. A fast server sends hundreds in a read, and a
// caller that passes each piece on pays for every one.
enum class Handing { each_piece, per_read };

// Each exchange sends nothing to a server whose socket another account owns (`socket_owner`):
// the health check answers not connected and a chat call fails, with the refusal naming the uid.

// The model listing, bounded to 4 seconds for the whole exchange. Never fails. The cancel test
// is asked in every phase; a "yes" ends it within tens of milliseconds as not connected, with
// "the request was stopped".
HealthResult check_health(const Endpoint& endpoint, const CancelTest& cancelled = nullptr);

// What one exchange may hold of a server's answer. A gathered reply longer than this ends the
// run with "stream error: reply longer than {} bytes"; a model's context is far smaller.
inline constexpr std::size_t k_max_reply_bytes = 1024 * 1024;
// An unfinished event line past this size ends the run; an error body or a model list is cut
// at it too.
inline constexpr std::size_t k_max_line_bytes = 1024 * 1024;

// Its errors' kinds: refused_endpoint, foreign_server, not_running, timeout, http_status (with
// the status), server_error (an error object or an unusable reply), io.

// Streams a completion and returns the whole reply. The cancel test is asked before the request
// is sent, in every phase until the body begins and while it stays silent, when each part of the
// body arrives and before each piece is handed on; a "yes" ends the call within tens of
// milliseconds with the text so far (not an error) and closes the connection.
std::expected<std::string, framework::Error>
chat_stream(const Endpoint& endpoint, const std::string& model,
            const std::vector<ChatMessage>& messages, std::optional<float> temperature,
            const PieceCallback& on_piece, const CancelTest& cancelled,
            Handing handing = Handing::each_piece);

// A streamed reply and whether the model stopped at its token limit (finish reason "length")
// after some text: then the text is cut, not finished.
struct StreamReply {
    std::string text;
    bool cut_by_limit = false;
};

// chat_stream, telling a reply cut by the model's limit from a finished one.
std::expected<StreamReply, framework::Error>
chat_stream_reply(const Endpoint& endpoint, const std::string& model,
                  const std::vector<ChatMessage>& messages, std::optional<float> temperature,
                  const PieceCallback& on_piece, const CancelTest& cancelled,
                  Handing handing = Handing::each_piece);

// chat_stream without temperature or piece callback, abandoned after `bound` with "AI call timed
// out after {}s", or when the cancel test answers yes with "the request was stopped"; the abandoned
// request's connection is closed.
std::expected<std::string, framework::Error>
chat_once_within(const Endpoint& endpoint, const std::string& model,
                 const std::vector<ChatMessage>& messages, std::chrono::seconds bound,
                 const CancelTest& cancelled = nullptr);

} // namespace morvik_lib::ai
