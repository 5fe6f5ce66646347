#pragma once
// Internals of the web host shared by its translation units. Everything here runs on the host
// loop thread unless a comment says otherwise.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "framework/host.hpp"
#include "framework/private_dir.hpp"
#include "web/web_host.hpp"

namespace framework::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Beast 1.74 hands out boost::string_view.
inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
// Without the spaces and tabs around it (a header value's optional white space).
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

class IpcSession;
class HttpConnection;

// One window's page connection; the session pointer changes when a page reconnects.
struct WindowSlot {
    std::weak_ptr<IpcSession> session;
    std::atomic<bool> drain_posted{false}; // coalesces frames_ready calls (any thread)
};

// What a request asked for once its target is split.
struct Target {
    std::string path;
    std::map<std::string, std::string> query; // first value of each key, percent-decoded
};
std::optional<Target> parse_target(std::string_view target);
// Whether an Accept-Encoding value allows brotli.
bool accepts_brotli(std::string_view accept_encoding);
// Comparison whose time does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);
// The icon as an .ico file; nullopt when its size is not one an .ico can hold.
std::optional<std::string> ico_file(const Icon& icon);
std::string html_escaped(std::string_view text);

// The launch step (web_launch.cpp). A launch file posts the window and the pages' token to
// /launch, whose answer sets the cookie and leads on to the window's address by a same-site
// step (a cookie of SameSite=Strict is not sent on the request that follows a cross-site one).
std::string launch_file_page(const std::string& product, const std::string& label,
                             std::uint16_t port, const std::string& token);
std::string cookie_name(std::uint16_t port);
// Every value of the cookie `name`, in the order sent: a page of another port of the same host
// may have set one of that name too (with another path, say), which the browser sends as well.
std::vector<std::string> cookie_values(const Request& req, std::string_view name);

// Who made each accepted connection (a socket keeps the owner it was made by), asked of the
// kernel on a thread of its own, so that a query that waits never holds up the loop. `done`
// runs on that thread with the owner, or nothing when the kernel shows no such socket or
// cannot say.
class PeerLookup {
public:
    using Done = std::function<void(std::uint64_t id, std::optional<std::uint32_t> owner)>;
    explicit PeerLookup(Done done);
    ~PeerLookup();
    PeerLookup(const PeerLookup&) = delete;
    PeerLookup& operator=(const PeerLookup&) = delete;
    // The owner of the socket whose own end is `remote` and far end `local`: the peer of the
    // connection we accepted.
    void ask(std::uint64_t id, const tcp::endpoint& local, const tcp::endpoint& remote);

private:
    struct Job {
        std::uint64_t id;
        tcp::endpoint local;
        tcp::endpoint remote;
    };
    void run();
    Done m_done;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

// Whether `owner` is one whose requests are served: this user or root.
bool own_owner(std::optional<std::uint32_t> owner);

// Test-control surface; `path` is the request path, e.g. "/control/tray".
struct ControlReply {
    http::status status = http::status::ok;
    Json body;
};
// Any thread for the program's routes; the framework's own (`is_builtin_control`) on the loop.
ControlReply handle_control(HostContext& ctx, http::verb method, const std::string& path,
                            std::string_view body);
bool is_builtin_control(http::verb method, const std::string& path);

// The state that outlives single connections. Owned by WebHost; sessions keep a raw pointer
// because every handler that uses it is owned by `io`, which dies first.
struct Server {
    explicit Server(WebHostOptions opts);

    WebHostOptions options;
    // Declared before `io` so that the sessions (owned by io's handlers) go first.
    std::optional<HostContext> ctx;
    // Connections that have not shown the token, oldest first, by the uid that made them: one
    // account's flood takes none of another's room.
    std::map<std::uint32_t, std::list<std::weak_ptr<HttpConnection>>> untrusted;
    // Refusals being written to other accounts' connections, by owner (none: unknown).
    std::map<std::optional<std::uint32_t>, std::size_t> refusing;
    std::atomic<std::size_t> http_connections{0};
    std::atomic<std::size_t> untrusted_count{0};
    std::atomic<std::size_t> ipc_sessions{0};
    std::atomic<std::size_t> outbound_high_water{0};
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    // Accepted sockets whose owner is being looked up, by the lookup's number; accepting waits
    // while there are `k_max_judged` of them. After `io`, whose sockets they are.
    std::map<std::uint64_t, tcp::socket> judged;
    std::uint64_t next_judged = 0;
    bool accept_waits = false;
    // Last, so it stops (and its last posts are dropped) before `io` goes.
    std::optional<PeerLookup> peers;
    std::string bind_error;
    std::uint16_t port = 0;
    std::string token;        // the pages'
    std::string script_token; // the scripts'
    // The launch files and the script token's file; made once the app is ready, removed when
    // the loop ends and before a restart.
    std::optional<PrivateDir> launch_dir;
    std::atomic<int> exit_code{0};

    std::atomic<bool> started{false}; // `windows` is complete and `ctx` set
    std::map<std::string, WindowSlot> windows;
    std::map<std::string, std::string> plain_assets; // decompressed on first use

    // Once per app, before any frame can be ready.
    void bind_context(HostContext& c);
    void accept();
    // An accepted socket's owner is known: its connection is served, or refused at once.
    void judge(std::uint64_t id, std::optional<std::uint32_t> owner);
    // A 403 and the end of the connection, holding its descriptor no longer than
    // `k_refusal_linger`; at once past `k_max_refusing` of one owner.
    void refuse(tcp::socket socket, std::optional<std::uint32_t> owner);
    // Makes room for a new connection by dropping the oldest one without the token: of `owner`,
    // or of whoever has the most.
    void drop_oldest_untrusted(std::optional<std::uint32_t> owner = std::nullopt);
    std::size_t untrusted_total() const;
    // Any thread: schedules a drain of `label`'s outbound queue.
    void schedule_drain(const std::string& label);
    void deliver(const std::string& label);
    void send_window_state(const std::string& label);
    void attach(const std::string& label, const std::shared_ptr<IpcSession>& session);
    void detach(const std::string& label, const IpcSession* session);

    // HTTP side: the response for one request that is not a WebSocket upgrade, handed to
    // `reply` on the loop thread: at once, or (a program's control route, which may take long)
    // once it has run on the blocking pool.
    void respond(Request req, std::function<void(Response)> reply);
    // The answer, or none for a program's control route, whose path is then in `program_route`.
    std::optional<Response> respond_now(const Request& req, std::string& program_route);
    // Nullopt when the upgrade may go ahead, else the refusal to send.
    std::optional<Response> check_upgrade(const Request& req, std::string& label);
    bool host_allowed(const Request& req) const;
    // From the request line and headers alone, before any body is read: nullopt when the body
    // may be read (capped by the parser), else the refusal to send. Host and Origin must be
    // right, and only a request that shows a token may carry a body (a launch, a small one).
    std::optional<Response> admit(const Request& head, std::optional<std::uint64_t> content_length,
                                  bool chunked) const;
    // "http://" and the request's Host: the origin of the pages served for it.
    static std::string own_origin(const Request& req);
    // Whether the request carries the cookie with the pages' token.
    bool cookie_ok(const Request& req) const;
    // POST /launch: the cookie for the pages' token in the body, and the step to the window.
    Response launch(const Request& req) const;
    // Whether the target's token is the scripts' one. The pages' token opens nothing from an
    // address: the pages carry it only in their cookie.
    bool script_token_ok(const Target& t) const;
    // Whether the request carries the right Host and the scripts' token, or the pages' cookie.
    bool shows_token(const Request& req) const;
    // Where the launch file of `label` is; empty before it is written.
    std::filesystem::path launch_file(const std::string& label) const;
    // Writes a launch file per window and the script token's file into a new private folder.
    std::expected<void, std::string> write_launch_files(const std::vector<std::string>& labels);
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // `owner`: the uid of the process at the other end, the user or root (another account's
    // connection never gets this far).
    HttpConnection(Server& server, tcp::socket socket, std::uint32_t owner);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    void start();
    // Closes the socket; pending reads and writes end with operation_aborted.
    void drop();

private:
    void read();
    void on_header(beast::error_code ec);
    void on_read(beast::error_code ec);
    void write(Response res);
    // After the last answer, within the deadline `write` set.
    void drain();
    void trust();

    Server& m_server;
    std::uint32_t m_owner;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::array<char, 4096> m_sink{};
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<std::list<std::weak_ptr<HttpConnection>>::iterator> m_untrusted_entry;
};

class IpcSession : public std::enable_shared_from_this<IpcSession> {
public:
    IpcSession(Server& server, beast::tcp_stream stream, std::string label);
    ~IpcSession();
    IpcSession(const IpcSession&) = delete;
    IpcSession& operator=(const IpcSession&) = delete;
    void start(Request req);
    void send(std::string frame);
    // Closes once the queued frames are written.
    void close();
    bool open() const { return m_open && !m_closing; }

private:
    void read();
    void write_next();
    void finish_close();
    // The page stopped reading: drop what waits and close the socket at once.
    void overflow(std::size_t incoming);

    Server& m_server;
    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    std::string m_label;
    std::deque<std::string> m_queue;
    std::size_t m_queued_bytes = 0;
    bool m_open = false;
    bool m_writing = false;
    bool m_closing = false;
};

} // namespace framework::web
