/*
 * Plays an HTTP server on loopback that lets a client get as far as one chosen phase of an
 * exchange and then goes silent with the connection still open. StallServer::listen opens the
 * port, reach accepts the client and carries the exchange up to the phase, and client_closed then
 * watches for the client giving up. Both work on the one connection kept in m_conn, so
 * client_closed reports false until reach has accepted somebody. In the connecting phase nothing
 * is accepted, and a full listen queue does the stalling.
 */
#include "fake_llm/stall.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fake_llm {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Rounds up so that a remaining 0.3 ms polls for 1 ms instead of spinning at 0. A deadline already
// past gives 0, since poll would take a negative timeout as waiting forever.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left_ms(deadline));
        // Also true on an error or hang-up, so the caller learns the outcome from its next socket
        // call.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error; otherwise SIGPIPE could end
        // the process. A send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(errno_text("send"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The request's head and as much of its body as Content-Length announces.
std::expected<void, std::string> read_request(int fd, Clock::time_point deadline) {
    std::string got;
    // npos means the end of the head has not been seen yet, so the total is unknown.
    std::size_t need = std::string::npos;
    char buffer[64 * 1024];
    while (need == std::string::npos || got.size() < need) {
        if (!wait_for(fd, POLLIN, deadline))
            return std::unexpected(std::string("the request did not arrive"));
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::unexpected(std::string("the client closed before its request was whole"));
        got.append(buffer, static_cast<std::size_t>(n));
        if (need != std::string::npos) continue;
        const std::size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string head = got.substr(0, end);
        // Header names are case-insensitive, so the search below runs on a lower-cased copy.
        std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t length = 0;
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
            // 17 is the length of the searched text, including its leading line break; strtoull
            // skips the space after the colon. Without the header the length stays 0.
            length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        }
        // With the blank line at offset 120 and a length of 30, need is 120 + 4 + 30 = 154,
        // counting body bytes that came along with the head.
        need = end + 4 + length;
    }
    return {};
}

constexpr std::string_view k_stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// The size is in hex: 26 bytes of data are preceded by "1a".
std::string chunked(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

} // namespace

std::string_view name(StallPhase phase) {
    switch (phase) {
    case StallPhase::connecting: return "connecting";
    case StallPhase::sending: return "sending";
    case StallPhase::status_line: return "status line";
    case StallPhase::headers: return "headers";
    case StallPhase::first_byte: return "first body byte";
    case StallPhase::mid_body: return "mid-body";
    case StallPhase::error_body: return "error body";
    }
    return "?";
}

std::expected<std::unique_ptr<StallServer>, std::string> StallServer::listen(StallPhase phase) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 holds one connection that is never accepted; a later one is left waiting.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, phase == StallPhase::connecting ? 0 : 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Taken before close, which may overwrite errno.
        const std::string why = errno_text("listen");
        ::close(fd);
        return std::unexpected(why);
    }
    // The server owns the listener from here on, so the early returns below close it through the
    // destructor.
    std::unique_ptr<StallServer> server(new StallServer(phase, fd, ntohs(addr.sin_port)));
    if (phase == StallPhase::connecting) {
        for (int& filler : server->m_fillers) {
            // Non-blocking, because a connect that finds the queue full would otherwise hang here;
            // EINPROGRESS is therefore accepted.
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (filler < 0) return std::unexpected(errno_text("socket"));
            if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                errno != EINPROGRESS) {
                return std::unexpected(errno_text("connect"));
            }
        }
        // The first one in the queue makes it full.
        if (!wait_for(server->m_fillers[0], POLLOUT, Clock::now() + std::chrono::seconds(5))) {
            return std::unexpected(std::string("the listen queue could not be filled"));
        }
    }
    return server;
}

StallServer::StallServer(StallPhase phase, int listener, int port)
    : m_phase(phase), m_listener(listener), m_port(port) {}

StallServer::~StallServer() {
    for (int fd : {m_conn, m_fillers[0], m_fillers[1], m_listener}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string StallServer::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// One deadline covers both the accept and the reading of the request. For the sending phase it
// returns without reading, so a request too big for the socket buffers stalls midway.
std::expected<void, std::string> StallServer::reach(std::chrono::milliseconds bound) {
    if (m_phase == StallPhase::connecting) return {};
    const auto deadline = Clock::now() + bound;
    if (m_conn < 0) {
        if (!wait_for(m_listener, POLLIN, deadline))
            return std::unexpected(std::string("no client connected"));
        m_conn = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_conn < 0) return std::unexpected(errno_text("accept"));
    }
    if (m_phase == StallPhase::sending) return {};
    if (auto read = read_request(m_conn, deadline); !read) return read;
    switch (m_phase) {
    // The status line is whole, but no blank line ends the head.
    case StallPhase::headers: return send_all(m_conn, "HTTP/1.1 200 OK\r\n");
    case StallPhase::first_byte: return send_all(m_conn, k_stream_head);
    // One complete chunk without the closing zero-size chunk, so the client must expect more.
    case StallPhase::mid_body:
        return send_all(m_conn,
                        std::string(k_stream_head) +
                            chunked("data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"));
    case StallPhase::error_body:
        // Announces 100 bytes and sends 12, leaving the client waiting for 88.
        return send_all(m_conn, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                                "Content-Length: 100\r\n\r\nmodel is loa");
    // The status_line phase ends here: the request was read and nothing is answered.
    default: return {};
    }
}

bool StallServer::client_closed(std::chrono::milliseconds bound) {
    if (m_conn < 0) return false;
    const auto deadline = Clock::now() + bound;
    char buffer[64 * 1024];
    for (;;) {
        if (!wait_for(m_conn, POLLIN, deadline)) return false;
        // Unread request bytes are drained and dropped, because the end of the stream shows only
        // after them.
        const ssize_t n = ::recv(m_conn, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        // A reset counts as closed too; other errors do not.
        if (n < 0 && errno != EINTR && errno != EAGAIN) return errno == ECONNRESET;
    }
}

} // namespace fake_llm
