#pragma once
// A scripted HTTP/1.1 server that stands in for a local chat-completions server in tests.
// It listens on a loopback address only, answers each route from a queue of scripted replies
// and records what it received. Every wait it makes is bounded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_llm {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

enum class Framing { chunked, content_length, close_delimited };

// How a reply ends after its last step.
enum class Ending {
    normal, // complete body; the connection stays open when keep-alive allows
    abort,  // the connection is closed mid-body (content length short, chunked unterminated)
    reset,  // the connection is reset (RST) after the steps
    hang,   // nothing more is sent until the client closes (or the hang bound passes)
};

// One write of the body: sent after `delay`, flushed as one write (one chunk when chunked).
struct Step {
    std::string data;
    Millis delay{0};
};

struct Reply {
    int status = 200;
    std::string reason; // empty: the standard phrase
    Millis header_delay{0};
    Headers headers; // extra response headers, e.g. Content-Type
    Framing framing = Framing::chunked;
    std::vector<Step> steps;
    Ending ending = Ending::normal;
    bool keep_alive = true;
    // The steps are the whole response, status line and headers included, sent as they are
    // (status, reason, headers and framing unused); then the connection is closed, or as
    // `ending` says.
    bool raw = false;
};

struct RequestRecord {
    std::uint64_t connection = 0;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const; // case-insensitive
};

struct Options {
    std::string address = "127.0.0.1"; // must be a loopback address
    std::uint16_t port = 0;            // 0: any free port
    Millis hang_bound{30000};          // the longest a hang or an idle connection is kept
    bool control = false;              // serve GET /_fake/log and POST /_fake/script
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> start(Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    std::string base_url() const; // "http://ADDRESS:PORT"

    // Replies for METHOD + path (the query is ignored), used in order; the last one repeats.
    void set_route(const std::string& method, const std::string& path, std::vector<Reply> replies);
    void clear_routes();

    std::vector<RequestRecord> requests() const;
    std::uint64_t connections_accepted() const;
    std::vector<std::uint64_t> client_closes() const; // connection ids, in the order seen

    // Bounded waits for the logs; true when the condition held before the bound.
    bool wait_for_requests(std::size_t count, Millis bound) const;
    bool wait_for_client_close(std::uint64_t connection, Millis bound) const;

    void stop(); // idempotent; also done by the destructor

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

std::string standard_reason(int status);

} // namespace fake_llm
