// Who made each connection, asked off the loop, and the cheap refusal of another account's.
#include <array>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "framework/socket_diag.hpp"
#include "web_internal.hpp"

namespace framework::web {

namespace {

socket_table::SocketAddress diag_address(const tcp::endpoint& end) {
    return socket_table::from_text(end.address().to_string(), end.port())
        .value_or(socket_table::SocketAddress{});
}

// The same bytes for every refused connection: nothing of the request is read to write them.
constexpr std::string_view k_refusal = "HTTP/1.1 403 Forbidden\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n"
                                       "Cache-Control: no-store\r\n"
                                       "Connection: close\r\n"
                                       "Content-Length: 10\r\n\r\n"
                                       "forbidden\n";

// Writes the refusal, stops sending, then reads and drops what the peer sent until it closes
// or the linger ends: closing with unread bytes would reset the connection before the peer
// reads its answer.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(Server& server, tcp::socket socket, std::optional<std::uint32_t> owner)
        : m_server(server), m_owner(owner), m_stream(std::move(socket)) {
        ++m_server.refusing[m_owner];
    }
    ~Refusal() {
        if (--m_server.refusing[m_owner] == 0) m_server.refusing.erase(m_owner);
    }
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;

    void start() {
        m_stream.expires_after(m_server.options.refusal_linger);
        asio::async_write(m_stream, asio::buffer(k_refusal.data(), k_refusal.size()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                              self->drain();
                          });
    }

private:
    void drain() {
        m_stream.async_read_some(asio::buffer(m_sink),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (!ec) self->drain();
                                 });
    }

    Server& m_server;
    std::optional<std::uint32_t> m_owner;
    beast::tcp_stream m_stream;
    std::array<char, 4096> m_sink{};
};

} // namespace

bool own_owner(std::optional<std::uint32_t> owner) {
    return owner && (*owner == static_cast<std::uint32_t>(::geteuid()) || *owner == 0);
}

PeerLookup::PeerLookup(Done done) : m_done(std::move(done)), m_thread([this] { run(); }) {}

PeerLookup::~PeerLookup() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void PeerLookup::ask(std::uint64_t id, const tcp::endpoint& local, const tcp::endpoint& remote) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({id, local, remote});
    }
    m_wake.notify_one();
}

void PeerLookup::run() {
    socket_diag::Querier querier;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop) return;
            job = m_jobs.front();
            m_jobs.pop_front();
        }
        // The peer's socket is the one whose own end is the far one, connected to ours.
        const auto owner = socket_diag::connection_owner(querier, diag_address(job.remote),
                                                         diag_address(job.local));
        m_done(job.id, owner ? *owner : std::nullopt);
    }
}

void Server::judge(std::uint64_t id, std::optional<std::uint32_t> owner) {
    auto entry = judged.extract(id);
    if (accept_waits && judged.size() < k_max_judged) {
        accept_waits = false;
        accept();
    }
    if (entry.empty()) return;
    tcp::socket socket = std::move(entry.mapped());
    if (!own_owner(owner)) return refuse(std::move(socket), owner);
    auto& mine = untrusted[*owner];
    if (mine.size() >= options.max_untrusted_connections) drop_oldest_untrusted(*owner);
    std::make_shared<HttpConnection>(*this, std::move(socket), *owner)->start();
}

void Server::refuse(tcp::socket socket, std::optional<std::uint32_t> owner) {
    const auto held = refusing.find(owner);
    if (held == refusing.end() || held->second < k_max_refusing)
        return std::make_shared<Refusal>(*this, std::move(socket), owner)->start();
    // A flood of one account: one try to say why, and the descriptor goes at once.
    const ssize_t sent = ::send(socket.native_handle(), k_refusal.data(), k_refusal.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    static_cast<void>(sent);
    beast::error_code ec;
    socket.close(ec);
}

} // namespace framework::web
