/*
 * Serves scripted replies from one background thread that runs an io_context. The accept loop
 * starts a session for each connection, and the session starts a reader beside it: the reader
 * fills the input buffer and notices the client leaving, while the session parses requests, takes
 * replies and writes them. The two meet in Connection, whose timer the reader cancels to wake the
 * session. Connection state belongs to the io thread and has no lock; routes and logs are shared
 * with callers' threads under one mutex. Server::start binds before it starts the thread, and stop
 * closes everything on that thread and then joins it.
 */
#include "fake_llm/server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "fake_llm/script.hpp"

namespace fake_llm {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

// Bound on the unparsed input of one connection, checked by read_loop before it appends.
constexpr std::size_t k_max_request = 8 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // std::tolower is undefined for negative values other than EOF, which a plain char above
        // 127 can be, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

struct Parsed {
    RequestRecord record;
    bool wants_close = false;
    // Length of head, blank line and body together: what the session removes from the front of its
    // buffer.
    std::size_t consumed = 0;
};

// A whole request at the front of `in`, nothing when more bytes are needed.
std::optional<Parsed> try_parse(const std::string& in) {
    // Parsing starts anew on the whole buffer each time; no state is kept between calls.
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Parsed p;
    // Always found, at `end` at the latest, because the end of the head itself begins with CR LF.
    std::size_t line_end = in.find("\r\n");
    const std::string request_line = in.substr(0, line_end);
    const std::size_t s1 = request_line.find(' ');
    // With no first space the search starts at npos and finds nothing. npos + 1 would wrap to 0
    // and search from the front again.
    const std::size_t s2 = request_line.find(' ', s1 == std::string::npos ? s1 : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
    p.record.method = request_line.substr(0, s1);
    p.record.target = request_line.substr(s1 + 1, s2 - s1 - 1);
    const bool http10 = request_line.substr(s2 + 1) == "HTTP/1.0";
    std::size_t length = 0;
    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n", line_end is 14, pos starts at 16 and end is 23. The
    // Host line ends at 23, pos becomes 25 and the loop stops; the body starts at 27.
    for (std::size_t pos = line_end + 2; pos < end;) {
        const std::size_t next = in.find("\r\n", pos);
        const std::string line = in.substr(pos, next - pos);
        pos = next + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        // Throws on a value that is no number; the session catches that and closes the connection.
        if (iequals(name, "Content-Length")) length = std::stoul(value);
        if (iequals(name, "Connection") && iequals(value, "close")) p.wants_close = true;
        p.record.headers.emplace_back(std::move(name), std::move(value));
    }
    // An HTTP/1.0 request is treated as if it had asked for "Connection: close".
    if (http10) p.wants_close = true;
    if (in.size() < end + 4 + length) return std::nullopt;
    p.record.body = in.substr(end + 4, length);
    p.consumed = end + 4 + length;
    return p;
}

// Shared by a session and its read_loop, which both run on the io thread. Each holds a
// ConnectionPtr, so the object outlives whichever ends first.
struct Connection {
    Connection(tcp::socket s, std::uint64_t i)
        : socket(std::move(s)), wake(socket.get_executor()), id(i) {}
    // Declared before `wake`, which takes its executor from this member: members are initialised
    // in declaration order.
    tcp::socket socket;
    asio::steady_timer wake; // cancelled whenever input arrives or the peer goes
    std::string in;
    std::uint64_t id;
    // Whichever of these two flags is set first tells who ended the connection; only the client's
    // closes go into the log.
    bool peer_closed = false;
    bool closed_here = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

} // namespace

std::optional<std::string> RequestRecord::header(std::string_view name) const {
    // For a repeated header the first value is returned.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// `options` and `port` are set before the thread starts and not changed afterwards. What follows
// `mutex` is shared between threads and is touched only while holding it.
struct Server::Impl {
    Options options;
    std::uint16_t port = 0;
    // One thread runs this context, so coroutines take turns only at co_await and connection state
    // needs no lock.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::set<ConnectionPtr> live; // io thread only

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Keyed by method and path; the front of a queue is the next reply.
    std::map<std::pair<std::string, std::string>, std::deque<Reply>> routes;
    std::vector<RequestRecord> requests;
    std::vector<std::uint64_t> closes;
    // Also the source of connection ids, which therefore start at 1.
    std::uint64_t accepted = 0;
    bool stopped = false;

    void note_client_close(Connection& c) {
        // A close can be noticed by the reader and by a failed write; it is logged once. After
        // close_here the pending read fails too, and this check keeps that out of the log.
        if (c.peer_closed || c.closed_here) return;
        c.peer_closed = true;
        c.wake.cancel();
        std::lock_guard lock(mutex);
        closes.push_back(c.id);
        changed.notify_all();
    }

    // Bytes sent to the client and not yet acknowledged.
    static int unacked(Connection& c) {
        int n = 0;
        // A failed query counts as nothing outstanding, so the loop that polls this ends.
        if (::ioctl(c.socket.native_handle(), SIOCOUTQ, &n) != 0) return 0;
        return n;
    }

    void close_here(Connection& c, bool reset = false) {
        if (c.closed_here) return;
        // Set before the socket is closed, so the reader's resulting error is not taken for the
        // client's close.
        c.closed_here = true;
        error_code ec;
        // Lingering with a zero timeout makes close() send RST. The shutdown below is skipped for
        // a reset because it would end the stream in the orderly way first.
        if (reset) c.socket.set_option(asio::socket_base::linger(true, 0), ec);
        if (!reset && !c.peer_closed) c.socket.shutdown(tcp::socket::shutdown_both, ec);
        c.socket.close(ec);
        c.wake.cancel();
    }

    Reply take_reply(const RequestRecord& request) {
        // "/v1/models?x=1" is looked up as "/v1/models"; without a '?' the whole target is the
        // path.
        const std::string path = request.target.substr(0, request.target.find('?'));
        std::lock_guard lock(mutex);
        auto it = routes.find({request.method, path});
        if (it == routes.end() || it->second.empty()) {
            return body_reply(404, "no scripted reply for " + request.method + " " + path);
        }
        // Copied, because the last reply stays in the queue. With A and B scripted, requests get
        // A, B, B and so on, whichever connection they come from.
        Reply reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return reply;
    }

    // Keeps reading while a reply is being sent, which is how a client that leaves in mid-stream
    // is noticed during a delay or a hang.
    awaitable<void> read_loop(ConnectionPtr c) {
        std::array<char, 16384> buffer;
        for (;;) {
            error_code ec;
            const std::size_t n = co_await c->socket.async_read_some(
                asio::buffer(buffer), redirect_error(use_awaitable, ec));
            // Input over the limit ends the reading just as a read error or the end of the stream
            // does.
            if (ec || c->in.size() + n > k_max_request) {
                note_client_close(*c);
                co_return;
            }
            c->in.append(buffer.data(), n);
            c->wake.cancel();
        }
    }

    // Waits until `deadline`, the peer's close, or `ready()`; every wait here ends by itself.
    template <typename Ready>
    awaitable<void> wait(Connection& c, Clock::time_point deadline, Ready ready) {
        // A cancelled timer only causes another look at the conditions. Input arriving during a
        // step's delay thus does not shorten it, as the deadline is a fixed point in time.
        // `ready()` is asked before the clock, so a request already complete is taken even at the
        // deadline.
        while (!c.peer_closed && !c.closed_here && !ready() && Clock::now() < deadline) {
            c.wake.expires_at(deadline);
            error_code ec;
            co_await c.wake.async_wait(redirect_error(use_awaitable, ec));
        }
    }

    // `bytes` is held by reference across the suspension, so the caller must keep the string alive
    // until this returns. False tells the caller to send nothing more.
    awaitable<bool> write(Connection& c, const std::string& bytes) {
        if (c.peer_closed || c.closed_here) co_return false;
        error_code ec;
        co_await asio::async_write(c.socket, asio::buffer(bytes),
                                   redirect_error(use_awaitable, ec));
        if (ec) note_client_close(c);
        co_return !ec;
    }

    // Bytes as scripted, head included: nothing frames them, so the connection ends with them.
    awaitable<bool> serve_raw(Connection& c, const Reply& reply) {
        for (const Step& s : reply.steps) {
            co_await wait(c, Clock::now() + s.delay, [] { return false; });
            if (!s.data.empty() && !co_await write(c, s.data)) co_return false;
        }
        // After the optional hang the connection is closed for each ending; only `reset` changes
        // how.
        if (reply.ending == Ending::hang) {
            co_await wait(c, Clock::now() + options.hang_bound, [] { return false; });
        }
        close_here(c, reply.ending == Ending::reset);
        co_return false;
    }

    // Sends one reply; true when the connection can carry another request.
    awaitable<bool> serve(Connection& c, const Reply& reply, bool client_wants_close) {
        // Stands before the raw branch, so a raw reply waits for its header delay too.
        co_await wait(c, Clock::now() + reply.header_delay, [] { return false; });
        if (reply.raw) co_return co_await serve_raw(c, reply);
        std::size_t total = 0;
        for (const Step& s : reply.steps)
            total += s.data.size();
        // Needs all four: a body delimited by closing, or an ending other than normal, rules out
        // another request on this connection.
        const bool keep = reply.keep_alive && !client_wants_close &&
                          reply.ending == Ending::normal &&
                          reply.framing != Framing::close_delimited;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           (reply.reason.empty() ? standard_reason(reply.status) : reply.reason) +
                           "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        if (reply.framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
        if (reply.framing == Framing::content_length) {
            // An aborted body promises more than it delivers.
            const std::size_t declared = total + (reply.ending == Ending::normal ? 0 : 64);
            head += "Content-Length: " + std::to_string(declared) + "\r\n";
        }
        if (!keep) head += "Connection: close\r\n";
        head += "\r\n";
        // Written by itself, before the first step's delay, so the client can see the status while
        // the body is still pending.
        if (!co_await write(c, head)) co_return false;
        for (const Step& s : reply.steps) {
            co_await wait(c, Clock::now() + s.delay, [] { return false; });
            // An empty step is a pure pause. Sent as a chunk, its size of 0 would end the body.
            if (s.data.empty()) continue;
            std::string bytes = s.data;
            if (reply.framing == Framing::chunked) {
                // Sixteen hex digits, CR LF and the terminating null need 19 bytes, so 20 hold any
                // 64-bit size. "Hello" is sent as "5\r\nHello\r\n".
                std::array<char, 20> size{};
                const int len = std::snprintf(size.data(), size.size(), "%zx\r\n", s.data.size());
                bytes = std::string(size.data(), static_cast<std::size_t>(len)) + s.data + "\r\n";
            }
            if (!co_await write(c, bytes)) co_return false;
        }
        switch (reply.ending) {
        case Ending::normal:
            // Only a normal ending sends the closing chunk; the others leave the chunked body
            // unterminated.
            if (reply.framing == Framing::chunked && !co_await write(c, "0\r\n\r\n"))
                co_return false;
            co_return keep;
        case Ending::abort: close_here(c); co_return false;
        // The polling is bound to 80 rounds of 25 ms, 2 seconds at most, and 200 ms follow. A
        // client that closes ends these waits early.
        case Ending::reset:
            // A reset throws away what the client has not read yet, and the script means it to
            // get every byte sent: the send queue empty first, then a moment for the reader.
            for (int i = 0; i < 80 && unacked(c) > 0; ++i)
                co_await wait(c, Clock::now() + std::chrono::milliseconds(25),
                              [] { return false; });
            co_await wait(c, Clock::now() + std::chrono::milliseconds(200), [] { return false; });
            close_here(c, true);
            co_return false;
        case Ending::hang:
            // Further input from the client does not end this wait; its close, the server's stop
            // or the bound does.
            co_await wait(c, Clock::now() + options.hang_bound, [] { return false; });
            co_return false;
        }
        co_return false;
    }

    // A POST to /_fake/script replaces all routes; other requests that reach this function get the
    // log.
    Reply control_reply(const RequestRecord& request) {
        using Json = nlohmann::ordered_json;
        if (request.method == "POST" && request.target == "/_fake/script") {
            // Parsed before the lock is taken and the routes are cleared, so a bad script gets a
            // 400 and leaves the old routes working.
            auto routes_read = parse_script(request.body);
            if (!routes_read) return body_reply(400, routes_read.error());
            std::lock_guard lock(mutex);
            routes.clear();
            for (Route& r : *routes_read) {
                routes[{r.method, r.path}] = std::deque<Reply>(r.replies.begin(), r.replies.end());
            }
            return body_reply(200, "{}", "application/json");
        }
        std::lock_guard lock(mutex);
        Json log = {{"connections", accepted}, {"requests", Json::array()}, {"closes", closes}};
        for (const RequestRecord& r : requests) {
            // Control requests are recorded like others and only left out of this log. The
            // "connections" count does include the connections they came on.
            if (r.target.starts_with("/_fake/")) continue;
            // A list of [name, value] pairs keeps the order of the headers and repeated names,
            // which an object could not.
            Json headers = Json::array();
            for (const auto& [name, value] : r.headers)
                headers.push_back({name, value});
            log["requests"].push_back({{"connection", r.connection},
                                       {"method", r.method},
                                       {"target", r.target},
                                       {"headers", headers},
                                       {"body", r.body}});
        }
        return body_reply(200, log.dump(-1, ' ', false, Json::error_handler_t::replace),
                          "application/json");
    }

    awaitable<void> session(ConnectionPtr c) {
        asio::co_spawn(io, read_loop(c), asio::detached);
        for (;;) {
            std::optional<Parsed> request;
            bool bad = false;
            // The same bound covers the first request and the idle time between requests.
            co_await wait(*c, Clock::now() + options.hang_bound, [&] {
                try {
                    request = try_parse(c->in);
                } catch (const std::exception&) {
                    // An exception leaves `request` empty; the flag ends the wait at once instead
                    // of at the bound.
                    bad = true;
                }
                return request.has_value() || bad;
            });
            if (!request) break;
            // Bytes of a following request stay in the buffer. The next wait tries to parse before
            // it sleeps, so that request is served without new input arriving.
            c->in.erase(0, request->consumed);
            request->record.connection = c->id;
            {
                // The lock ends with this block, before the coroutine can suspend. The request is
                // recorded before its reply is sent, so a client that has its answer can rely on
                // the log.
                std::lock_guard lock(mutex);
                requests.push_back(request->record);
                changed.notify_all();
            }
            const bool control = options.control && request->record.target.starts_with("/_fake/");
            // A copy kept in this frame: changing the routes while it is being sent does not
            // affect it.
            const Reply reply =
                control ? control_reply(request->record) : take_reply(request->record);
            if (!co_await serve(*c, reply, request->wants_close)) break;
        }
        close_here(*c);
        // read_loop may still hold its own pointer until its pending read has failed.
        live.erase(c);
    }

    awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
            if (ec) {
                // A closed acceptor means stop(); after other errors the loop accepts again.
                if (!acceptor.is_open()) co_return;
                continue;
            }
            // Turns off Nagle's algorithm, which could hold back a small step and merge it with
            // the next.
            socket.set_option(tcp::no_delay(true), ec);
            std::uint64_t id = 0;
            {
                std::lock_guard lock(mutex);
                id = ++accepted;
            }
            auto c = std::make_shared<Connection>(std::move(socket), id);
            live.insert(c);
            asio::co_spawn(io, session(c), asio::detached);
        }
    }
};

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    // make_address takes numeric addresses only, so "localhost" is refused here as well.
    if (ec || !address.is_loopback())
        return std::unexpected("not a loopback address: " + options.address);
    const tcp::endpoint endpoint(address, options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("listen on " + options.address + ": " + ec.message());
    // Read back from the socket, because with port 0 the system chooses one.
    impl->port = impl->acceptor.local_endpoint(ec).port();
    Impl* raw = impl.get();
    // Queued before the thread starts: run() returns at once when it has no work. The raw pointer
    // stays valid when `impl` moves into the Server, since only the owner changes, and stop()
    // joins the thread before Impl is destroyed.
    asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
    raw->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopped) return;
        m_impl->stopped = true;
    }
    Impl* impl = m_impl.get();
    // Posted because the acceptor and `live` belong to the io thread. The mutex is already
    // released here; held through the join, it could block that thread for ever.
    asio::post(impl->io, [impl] {
        error_code ec;
        impl->acceptor.close(ec);
        for (const ConnectionPtr& c :
             std::vector<ConnectionPtr>(impl->live.begin(), impl->live.end())) {
            impl->close_here(*c);
        }
        impl->io.stop();
    });
    if (impl->thread.joinable()) impl->thread.join();
}

std::uint16_t Server::port() const { return m_impl->port; }

std::string Server::base_url() const {
    return "http://" + m_impl->options.address + ":" + std::to_string(port());
}

void Server::set_route(const std::string& method, const std::string& path,
                       std::vector<Reply> replies) {
    std::lock_guard lock(m_impl->mutex);
    // Replaces what was left of an earlier queue. An empty list makes the route answer 404.
    m_impl->routes[{method, path}] = std::deque<Reply>(replies.begin(), replies.end());
}

void Server::clear_routes() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.clear();
}

std::vector<RequestRecord> Server::requests() const {
    std::lock_guard lock(m_impl->mutex);
    // Returns a copy made under the lock; later requests do not appear in it.
    return m_impl->requests;
}

std::uint64_t Server::connections_accepted() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->accepted;
}

std::vector<std::uint64_t> Server::client_closes() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->closes;
}

bool Server::wait_for_requests(std::size_t count, Millis bound) const {
    std::unique_lock lock(m_impl->mutex);
    // The count is a total since the start, not of new requests. The condition is checked before
    // waiting, so a count already reached returns at once.
    return m_impl->changed.wait_for(lock, bound, [&] { return m_impl->requests.size() >= count; });
}

bool Server::wait_for_client_close(std::uint64_t connection, Millis bound) const {
    std::unique_lock lock(m_impl->mutex);
    // `connection` is an id as found in RequestRecord; a close logged before the call counts too.
    return m_impl->changed.wait_for(lock, bound, [&] {
        return std::ranges::find(m_impl->closes, connection) != m_impl->closes.end();
    });
}

std::string standard_reason(int status) {
    static const std::map<int, std::string> k_reasons = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    const auto it = k_reasons.find(status);
    // A status not listed still gets a phrase: 418 is sent as "HTTP/1.1 418 Status".
    return it == k_reasons.end() ? "Status" : it->second;
}

} // namespace fake_llm
