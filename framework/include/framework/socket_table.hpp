#pragma once
// Linux's tables of TCP sockets (/proc/net/tcp and tcp6), read row by row: who owns each end of
// a loopback connection. The model client asks it who runs the server it talks to; the web host
// asks it who runs the client that connected.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace framework::socket_table {

// An address in its IPv6 form (an IPv4 one as ::ffff:a.b.c.d) and a port.
struct SocketAddress {
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};
// From an address's text ("127.0.0.1", "::1") and a port; nothing for a text that is none.
std::optional<SocketAddress> from_text(std::string_view ip, std::uint16_t port);
// "127.0.0.1:1234", "[::1]:1234".
std::string to_text(const SocketAddress& address);
// Whether it is ::ffff:a.b.c.d, and whether it is the "any" address of its family.
bool is_mapped(const SocketAddress& a);
bool is_any(const SocketAddress& a);

inline constexpr std::uint8_t k_established = 0x01;
inline constexpr std::uint8_t k_time_wait = 0x06;
inline constexpr std::uint8_t k_listen = 0x0A;

// One row of either table.
struct Entry {
    SocketAddress local;
    SocketAddress remote;
    std::uint8_t state = 0;
    std::uint32_t uid = 0;
    bool operator==(const Entry&) const = default;
};
// "   0: 0100007F:04D2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 …";
// nothing for the heading or a row that does not read.
std::optional<Entry> parse_row(std::string_view row);

// Calls `line` with each line of the file at `path`, read in small blocks; a line longer than
// `max_line` bytes is skipped. Fails when the file cannot be opened.
std::expected<void, std::string> read_lines(const char* path, std::size_t max_line,
                                            const std::function<void(std::string_view)>& line);
// Calls `row` with each row of both tables; fails only when neither can be read.
std::expected<void, std::string> each_row(const std::function<void(std::string_view)>& row);

// The uid owning the socket whose own end is `local`, connected to `remote` (a closed end
// waiting out its time is nobody's). Nothing when the tables show no such socket.
std::expected<std::optional<std::uint32_t>, std::string> owner_of(const SocketAddress& local,
                                                                  const SocketAddress& remote);

} // namespace framework::socket_table
