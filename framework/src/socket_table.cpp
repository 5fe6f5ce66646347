// The rows of /proc/net/tcp and tcp6, and the owner of one connection's end.
#include "framework/socket_table.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

namespace framework::socket_table {
namespace {

constexpr std::size_t k_max_row_bytes = 1024; // a row is about 150; a longer one is skipped

// An IPv4 address is kept in its IPv4-mapped IPv6 form, ::ffff:a.b.c.d, so one 16-byte array
// serves both families. The IPv4 part is always bytes 12 to 15, the offset the functions below
// use.
constexpr std::array<std::uint8_t, 12> k_mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

SocketAddress mapped(const std::array<std::uint8_t, 4>& v4, std::uint16_t port) {
    SocketAddress a;
    std::copy(k_mapped_prefix.begin(), k_mapped_prefix.end(), a.ip.begin());
    std::copy(v4.begin(), v4.end(), a.ip.begin() + 12);
    a.port = port;
    return a;
}

// The whole text must be one hexadecimal number that fits T: "1F90" as a 16-bit value gives 8080.
// Empty text, a stray character after the digits or a number too large for T gives nullopt, not a
// partial value.
template <typename T>
std::optional<T> hex_of(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The table prints each 32-bit word of the address as the number its bytes make in this
// machine's order, so the word's bytes in memory are the address's bytes.
std::optional<SocketAddress> table_address(std::string_view text) {
    // The port after the colon is printed as a plain number, so unlike the address it needs no
    // care about byte order.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    const auto port = hex_of<std::uint16_t>(text.substr(colon + 1));
    // Eight digits are one IPv4 word and 32 digits are four IPv6 words. Any other length is
    // refused here, which also keeps the loop below within the 16 bytes.
    if (!port || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    std::uint8_t bytes[16];
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = hex_of<std::uint32_t>(hex.substr(word * 8, 8));
        if (!value) return std::nullopt;
        std::memcpy(bytes + word * 4, &*value, 4);
    }
    if (hex.size() == 8) return mapped({bytes[0], bytes[1], bytes[2], bytes[3]}, *port);
    SocketAddress a;
    std::copy(std::begin(bytes), std::end(bytes), a.ip.begin());
    a.port = *port;
    return a;
}

} // namespace

bool is_mapped(const SocketAddress& a) {
    return std::equal(k_mapped_prefix.begin(), k_mapped_prefix.end(), a.ip.begin());
}

bool is_any(const SocketAddress& a) {
    const auto zero = [](const std::uint8_t* from, const std::uint8_t* to) {
        return std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
    };
    if (is_mapped(a)) return zero(a.ip.data() + 12, a.ip.data() + 16);
    return zero(a.ip.data(), a.ip.data() + 16);
}

std::optional<SocketAddress> from_text(std::string_view ip, std::uint16_t port) {
    const std::string text(ip);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return mapped(v4, port);
    SocketAddress a;
    if (::inet_pton(AF_INET6, text.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.port = port;
    return a;
}

std::string to_text(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    const bool v4 = is_mapped(address);
    ::inet_ntop(v4 ? AF_INET : AF_INET6, address.ip.data() + (v4 ? 12 : 0), text, sizeof text);
    return v4 ? std::string(text) + ":" + std::to_string(address.port)
              : "[" + std::string(text) + "]:" + std::to_string(address.port);
}

// Answers nullopt for a row that does not parse in full. The table's heading line is dropped the
// same way, as its first field does not end with a colon.
std::optional<Entry> parse_row(std::string_view row) {
    std::vector<std::string_view> fields;
    // Splitting stops at the eighth field, the uid, as nothing after it is used.
    for (std::size_t i = 0; i < row.size() && fields.size() < 8;) {
        const auto start = row.find_first_not_of(" \t", i);
        if (start == std::string_view::npos) break;
        // When the last field runs to the end of the row the search finds nothing and returns
        // npos, which min() turns into the row's size.
        const auto end = std::min(row.find_first_of(" \t", start), row.size());
        fields.push_back(row.substr(start, end - start));
        i = end;
    }
    // sl, local, remote, state, queues, timer, retransmits, uid
    if (fields.size() < 8 || !fields[0].ends_with(':')) return std::nullopt;
    const auto local = table_address(fields[1]);
    const auto remote = table_address(fields[2]);
    const auto state = fields[3].size() == 2 ? hex_of<std::uint8_t>(fields[3]) : std::nullopt;
    std::uint32_t uid = 0;
    const std::string_view u = fields[7];
    // The uid is printed in decimal, unlike the addresses and the state, so hex_of() would misread
    // it.
    const auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), uid);
    if (!local || !remote || !state || ec != std::errc{} || end != u.data() + u.size())
        return std::nullopt;
    return Entry{*local, *remote, *state, uid};
}

// Calls `line` for each line without its newline. The view points into a buffer that is reused for
// the next line, so a callback must copy what it wants to keep.
std::expected<void, std::string> read_lines(const char* path, std::size_t max_line,
                                            const std::function<void(std::string_view)>& line) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::string("cannot read ") + path + ": " + std::strerror(errno));
    std::string text;
    bool too_long = false;
    char block[8192];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A line may be split across two blocks, so `text` and `too_long` carry over from one read
        // to the next.
        for (const char c : std::string_view(block, static_cast<std::size_t>(n))) {
            if (c == '\n') {
                if (!too_long) line(std::string_view(text));
                text.clear();
                too_long = false;
            } else if (text.size() < max_line) {
                text += c;
            } else {
                // A line of exactly max_line bytes still passes. One byte more marks it, and the
                // line is then dropped whole at its newline instead of being passed on cut short.
                too_long = true;
            }
        }
    }
    ::close(fd);
    // A last line without a newline is still delivered.
    if (!text.empty() && !too_long) line(std::string_view(text));
    return {};
}

// One table that cannot be opened is accepted, since a system without IPv6 has no tcp6. Only when
// both fail is there an error, and the IPv4 one is reported.
std::expected<void, std::string> each_row(const std::function<void(std::string_view)>& row) {
    const auto v4 = read_lines("/proc/net/tcp", k_max_row_bytes, row);
    const auto v6 = read_lines("/proc/net/tcp6", k_max_row_bytes, row);
    if (!v4 && !v6) return std::unexpected(v4.error());
    return {};
}

// Nullopt means the tables were read and no live row matched, while an error means neither could
// be opened. Both tables are scanned to the end, so if several rows match, the last one decides.
std::expected<std::optional<std::uint32_t>, std::string> owner_of(const SocketAddress& local,
                                                                  const SocketAddress& remote) {
    std::optional<std::uint32_t> owner;
    auto read = each_row([&](std::string_view text) {
        const auto entry = parse_row(text);
        // A closed end waiting out its time shows uid 0; nobody reads from it.
        if (entry && entry->state != k_listen && entry->state != k_time_wait &&
            entry->local == local && entry->remote == remote)
            owner = entry->uid;
    });
    if (!read) return std::unexpected(read.error());
    return owner;
}

} // namespace framework::socket_table
