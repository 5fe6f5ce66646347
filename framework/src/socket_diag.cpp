// One TCP socket's state and owner, asked of the kernel over NETLINK_SOCK_DIAG.
#include "framework/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace framework::socket_diag {
namespace {

// The kernel answers at once; a wait past this is a kernel too busy to trust the answer of.
constexpr timeval k_answer_wait{1, 0};

std::string errno_text(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

bool all_zero(const SocketAddress& a) {
    return std::all_of(a.ip.begin(), a.ip.end(), [](std::uint8_t b) { return b == 0; });
}

struct Query {
    nlmsghdr head;
    inet_diag_req_v2 body;
};

// The addresses in the request's form: an IPv4 pair as AF_INET, else AF_INET6. A far end left
// empty is the "any" address of the own end's family.
Query query_for(const SocketAddress& local, const SocketAddress& remote, std::uint32_t sequence) {
    Query q{};
    q.head.nlmsg_len = sizeof q;
    q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.head.nlmsg_flags = NLM_F_REQUEST;
    q.head.nlmsg_seq = sequence;
    const bool v4 =
        socket_table::is_mapped(local) && (socket_table::is_mapped(remote) || all_zero(remote));
    q.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    q.body.sdiag_protocol = IPPROTO_TCP;
    q.body.idiag_states = ~0U;
    q.body.id.idiag_sport = htons(local.port);
    q.body.id.idiag_dport = htons(remote.port);
    const std::size_t from = v4 ? 12 : 0;
    std::memcpy(q.body.id.idiag_src, local.ip.data() + from, 16 - from);
    if (!all_zero(remote)) std::memcpy(q.body.id.idiag_dst, remote.ip.data() + from, 16 - from);
    q.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return q;
}

// Sends `q` and reads the kernel's answer to it: the socket's record, nothing (no such
// socket), or the error.
std::expected<std::optional<Found>, Failure> exchange(int fd, const Query& q) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) <
        0)
        return std::unexpected(Failure{errno_text("sock_diag query", errno)});
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Failure{errno_text("sock_diag answer", errno)});
        if (from.nl_pid != 0) continue; // only the kernel answers
        int left = static_cast<int>(n);
        for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left);
             m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != q.head.nlmsg_seq) continue; // an answer to an abandoned query
            if (m->nlmsg_type == NLMSG_DONE) return std::nullopt;
            if (m->nlmsg_type == NLMSG_ERROR) {
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return std::unexpected(Failure{"sock_diag: a short error"});
                const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
                if (err == ENOENT) return std::nullopt;
                return std::unexpected(Failure{errno_text("sock_diag", err)});
            }
            if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
            return Found{msg->idiag_state, msg->idiag_uid};
        }
    }
}

} // namespace

std::expected<void, Failure> Querier::open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) {
        const int err = errno;
        return std::unexpected(Failure{errno_text("netlink socket", err),
                                       err == EPROTONOSUPPORT || err == EAFNOSUPPORT});
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &k_answer_wait, sizeof k_answer_wait) != 0)
        return std::unexpected(Failure{errno_text("netlink socket", errno)});
    // A listing of no state walks no table; it fails only where TCP has no such queries, whose
    // "no such socket" would otherwise read as an answer.
    Query probe = query_for({}, {}, ++m_sequence);
    probe.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    probe.body.idiag_states = 0;
    probe.body.sdiag_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::unexpected(Failure{errno_text("sock_diag query", errno)});
    alignas(nlmsghdr) char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::unexpected(Failure{errno_text("sock_diag answer", errno)});
    auto* m = reinterpret_cast<nlmsghdr*>(buffer);
    int left = static_cast<int>(n);
    if (NLMSG_OK(m, left) && m->nlmsg_type == NLMSG_ERROR &&
        m->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
        return std::unexpected(Failure{errno_text("sock_diag for TCP", err), true});
    }
    m_fd = std::move(fd);
    return {};
}

std::expected<std::optional<Found>, Failure> Querier::find(const SocketAddress& local,
                                                           const SocketAddress& remote) {
    if (!m_fd) {
        if (auto opened = open(); !opened) return std::unexpected(opened.error());
    }
    auto found = exchange(m_fd.get(), query_for(local, remote, ++m_sequence));
    // A socket that failed once (a lost answer, a full buffer) is made anew for the next one.
    if (!found) m_fd.reset();
    return found;
}

std::expected<std::optional<std::uint32_t>, std::string>
connection_owner(Querier& querier, const SocketAddress& local, const SocketAddress& remote) {
    auto found = querier.find(local, remote);
    if (!found) {
        if (found.error().unsupported) return socket_table::owner_of(local, remote);
        return std::unexpected(found.error().reason);
    }
    if (!*found) return std::nullopt;
    const auto state = (*found)->state;
    if (state == socket_table::k_listen || state == socket_table::k_time_wait ||
        state == k_syn_recv)
        return std::nullopt;
    return (*found)->uid;
}

std::expected<std::optional<std::uint32_t>, Failure>
receiver(Querier& querier, const SocketAddress& server,
         const std::optional<SocketAddress>& client) {
    if (client) {
        auto found = querier.find(server, *client);
        if (!found) return std::unexpected(found.error());
        // Not yet accepted (a listener may wait for data first) or already closed: its
        // listener is who gets it.
        if (*found && (*found)->state != socket_table::k_time_wait && (*found)->state != k_syn_recv)
            return (*found)->uid;
    }
    auto listener = querier.find(server, {});
    if (!listener) return std::unexpected(listener.error());
    if (*listener && (*listener)->state == socket_table::k_listen) return (*listener)->uid;
    return std::nullopt;
}

} // namespace framework::socket_diag
