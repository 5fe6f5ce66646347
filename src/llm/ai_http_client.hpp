#pragma once
// The one HTTP client of the model exchanges, on libcurl's multi interface so that a silent
// stream can still be stopped. Connections are reused between calls; a transfer that is
// stopped or abandoned closes its connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace morvik_lib::ai::http_client {

enum class Flow { Continue, Stop };

struct Handlers {
    // The final response's status and Content-Type, once, before any body part.
    std::function<void(long status, std::string_view content_type)> on_head;
    // Each body part as it arrives.
    std::function<Flow(std::string_view bytes)> on_body;
    // Asked before anything is sent and then in every phase (connecting, sending, awaiting the
    // status line and the first byte, a silent body) at least every few tens of milliseconds;
    // true ends the transfer and closes its connection. A body that flows is stopped through
    // `on_body` instead, so this is not asked for every part.
    std::function<bool()> stop_requested;
};

struct Request {
    std::string method; // "GET" or "POST"
    std::string url;
    std::string json_body; // sent with a JSON content type when method is POST
    std::optional<std::chrono::milliseconds> time_limit; // the whole exchange; none: no limit
    // Besides the user's own and the system accounts', the one account whose server may get it.
    std::optional<std::uint32_t> trusted_uid;
};

struct Failure {
    // endpoint: refused by the rule, or by who owns the server's socket; request: no whole head
    // arrived (also a close inside it); body: after the head.
    enum class Stage { endpoint, request, body } stage;
    std::string text;
    // refused_endpoint, foreign_server, not_running (nothing listens), timeout, io, …
    framework::ErrorKind kind = framework::ErrorKind::io;
};

// stopped: `on_body` answered Stop; cancelled: `stop_requested` answered yes.
enum class Outcome { completed, stopped, cancelled };

// Runs one exchange on the calling thread. The URL's host must be "localhost" or "127.0.0.1"
// as curl itself reads it (no user information); "localhost" is pinned to loopback and no
// proxy is used, so the connection goes exactly where the endpoint rule looked. Before the
// request goes out on a connection, new or reused, the owner of the server's end of it is
// looked up (`socket_owner`); a server run by another account gets nothing.
std::expected<Outcome, Failure> perform(const Request& request, const Handlers& handlers);

// The standard reason phrase of a status, empty when it has none.
std::string_view reason_phrase(long status);

} // namespace morvik_lib::ai::http_client
