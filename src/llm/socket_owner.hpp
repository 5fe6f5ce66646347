#pragma once
// Who receives what the model client sends: the uid that owns the server's end of a loopback
// connection, asked of the kernel (framework/socket_diag; the socket tables where it has no such
// queries), and whose servers the client talks to. Another account can listen on the endpoint's
// port while the user's own server is down; it must not get the conversation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/socket_table.hpp"

namespace morvik_lib::socket_owner {

// The socket tables' reading is the framework's; these names stay the client's too.
using framework::socket_table::Entry;
using framework::socket_table::from_text;
using framework::socket_table::k_established;
using framework::socket_table::k_listen;
using framework::socket_table::k_time_wait;
using framework::socket_table::parse_row;
using framework::socket_table::SocketAddress;
using framework::socket_table::to_text;

// Gathers, row by row, who would receive what `client` sends to `server`.
class Lookup {
public:
    // Without a client: only the listeners are asked.
    Lookup(SocketAddress server, std::optional<SocketAddress> client);
    void take(std::string_view row);
    // The owner of the server's end of the connection when a row shows it (a connection not yet
    // accepted is shown with its listener's uid); else the owners of every listener that would
    // take it. Empty when the tables show neither.
    std::vector<std::uint32_t> owners() const;

private:
    SocketAddress m_server;
    std::optional<SocketAddress> m_client;
    std::optional<std::uint32_t> m_connection;
    std::vector<std::uint32_t> m_listeners; // distinct; a port has few listeners
};

// Asks the kernel; reads both tables through a Lookup where it cannot say. Fails when neither
// way answers.
std::expected<std::vector<std::uint32_t>, std::string>
receivers(const SocketAddress& server, const std::optional<SocketAddress>& client);

// Whose servers are used: the user's, the system accounts' (root and every uid below the first
// login uid) and one more when the user names it.
struct Trust {
    std::uint32_t own = 0;
    std::uint32_t first_login = 1000;
    std::optional<std::uint32_t> extra;
};
bool trusted(std::uint32_t uid, const Trust& trust);
// UID_MIN of a login.defs text; nothing when it sets none.
std::optional<std::uint32_t> parse_uid_min(std::string_view login_defs);
// This process's user, /etc/login.defs' UID_MIN (1000 without it) and `extra`.
Trust trust_for(std::optional<std::uint32_t> extra);

// What `receivers` found, judged: nothing when every receiver is trusted, else why the request
// is not sent (naming the uid and its account, and what trusting it would mean). No receiver
// found, or no table read, refuses too.
std::optional<std::string>
judge(const std::expected<std::vector<std::uint32_t>, std::string>& owners,
      const SocketAddress& server, const Trust& trust);
// Asked before a request goes out on the connection from `client` to `server`: `judge` of the
// tables read now.
std::optional<std::string> refusal(const SocketAddress& server,
                                   const std::optional<SocketAddress>& client, const Trust& trust);

} // namespace morvik_lib::socket_owner
