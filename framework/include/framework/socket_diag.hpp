#pragma once
// The kernel's own answer to "whose socket is this": one NETLINK_SOCK_DIAG query for a TCP
// socket named by its four addresses, answered by a hash lookup in the kernel, so it costs the
// same however many sockets the machine has. The web host asks it who made the connection it
// accepted; the model client asks it who runs the server it talks to.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "framework/private_dir.hpp"
#include "framework/socket_table.hpp"

namespace framework::socket_diag {

using socket_table::SocketAddress;

// What the kernel tells of a socket.
struct Found {
    std::uint8_t state = 0; // socket_table's k_established, k_listen, …
    std::uint32_t uid = 0;
};

inline constexpr std::uint8_t k_syn_recv = 0x03;

// The reason of a failure, and whether the kernel has no such queries at all (then the socket
// tables are the way left).
struct Failure {
    std::string reason;
    bool unsupported = false;
};

// One netlink socket, opened on first use and kept: a query then takes no descriptor. Not for
// two threads at once.
class Querier {
public:
    // The socket the kernel would hand a segment from `remote` to `local`: the connection whose
    // own end is `local` and far end `remote` when one stands, else the listener on `local`
    // that would take it. Nothing when there is neither.
    std::expected<std::optional<Found>, Failure> find(const SocketAddress& local,
                                                      const SocketAddress& remote);

private:
    std::expected<void, Failure> open();
    UniqueFd m_fd;
    std::uint32_t m_sequence = 0;
};

// The uid owning the connected socket whose own end is `local` and far end `remote`: nothing
// for a listener, a closed end waiting out its time (shown as root's) or a connection not yet
// accepted (shown likewise). Falls back to the socket tables when the kernel has no such
// queries.
std::expected<std::optional<std::uint32_t>, std::string>
connection_owner(Querier& querier, const SocketAddress& local, const SocketAddress& remote);

// Who receives what is sent to `server` on the connection from `client` (none: on a new one):
// the owner of the server's end of the connection, else of the listener that takes it.
// Nothing when neither is there. Errors as `connection_owner`, without a fallback.
std::expected<std::optional<std::uint32_t>, Failure>
receiver(Querier& querier, const SocketAddress& server, const std::optional<SocketAddress>& client);

} // namespace framework::socket_diag
