// The listening socket and the pages' token, handed from one image of the process to the next
// across a restart.
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "web_internal.hpp"

namespace framework {

namespace {

// Both descriptors as "SOCKET,PIPE"; nothing for anything else.
std::optional<std::pair<int, int>> parse_fds(std::string_view text) {
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        const auto comma = text.find(',');
        const std::string_view part = i == 0 ? text.substr(0, comma) : text;
        if (part.empty() || part.size() > 6 ||
            part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        fds[i] = std::atoi(std::string(part).c_str());
        if (i == 0) {
            if (comma == std::string_view::npos) return std::nullopt;
            text.remove_prefix(comma + 1);
        }
    }
    if (fds[0] <= 2 || fds[1] <= 2 || fds[0] == fds[1]) return std::nullopt;
    return std::pair{fds[0], fds[1]};
}

// The pipe's contents, written whole before the exec; never waits.
std::string read_token(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The port of a listening TCP socket on 127.0.0.1; nothing for any other descriptor.
std::optional<std::uint16_t> loopback_listener_port(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 1)
        return std::nullopt;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length != sizeof address || address.sin_family != AF_INET ||
        address.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return std::nullopt;
    return ntohs(address.sin_port);
}

bool is_token(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

std::shared_ptr<WebHandover> WebHandover::take() {
    const char* value = std::getenv(k_handover_env);
    if (!value) return nullptr;
    const std::string text = value;
    ::unsetenv(k_handover_env);
    const auto fds = parse_fds(text);
    if (!fds) {
        std::fprintf(stderr, "web host: ignoring %s=%s\n", k_handover_env, text.c_str());
        return nullptr;
    }
    const auto [socket, pipe] = *fds;
    for (int fd : {socket, pipe})
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const std::string token = read_token(pipe);
    ::close(pipe);
    const auto port = loopback_listener_port(socket);
    if (!port || !is_token(token)) {
        std::fprintf(stderr, "web host: what the previous image handed over is not a listening "
                             "socket on 127.0.0.1 and a token; listening anew\n");
        // Only a socket of ours is closed; another descriptor is left as it is.
        if (port) ::close(socket);
        return nullptr;
    }
    return std::make_shared<WebHandover>(socket, *port, token);
}

WebHandover::WebHandover(int socket, std::uint16_t port, std::string token)
    : m_socket(socket), m_port(port), m_token(std::move(token)) {}

WebHandover::~WebHandover() {
    if (m_socket >= 0) ::close(m_socket);
}

int WebHandover::take_socket() { return std::exchange(m_socket, -1); }

std::expected<std::string, std::string> WebHandover::variable_for(int socket,
                                                                  const std::string& token) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    // 32 bytes fit in any pipe's buffer: the write does not wait for the reader.
    const bool written =
        ::write(pipe_fds[1], token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::close(pipe_fds[1]);
    if (!written || ::fcntl(pipe_fds[0], F_SETFD, 0) != 0 || ::fcntl(socket, F_SETFD, 0) != 0) {
        const std::string why = std::strerror(errno);
        ::close(pipe_fds[0]);
        return std::unexpected(why);
    }
    return fmt::format("{}={},{}", k_handover_env, socket, pipe_fds[0]);
}

} // namespace framework
