#include "llm/socket_owner.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/text_utf8.hpp"

namespace morvik_lib::socket_owner {
namespace {

constexpr std::size_t k_max_row_bytes = 1024; // a row is about 150; a longer one is skipped
constexpr std::size_t k_max_listeners = 16;   // the kernel allows a port far fewer
constexpr std::size_t k_max_login_defs = 64 * 1024;
constexpr std::uint32_t k_default_first_login = 1000;

constexpr std::array<std::uint8_t, 12> k_mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const SocketAddress& a) {
    return std::equal(k_mapped_prefix.begin(), k_mapped_prefix.end(), a.ip.begin());
}

SocketAddress mapped(const std::array<std::uint8_t, 4>& v4, std::uint16_t port) {
    SocketAddress a;
    std::copy(k_mapped_prefix.begin(), k_mapped_prefix.end(), a.ip.begin());
    std::copy(v4.begin(), v4.end(), a.ip.begin() + 12);
    a.port = port;
    return a;
}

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
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    const auto port = hex_of<std::uint16_t>(text.substr(colon + 1));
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

bool is_any(const SocketAddress& a) {
    const auto zero = [](const std::uint8_t* from, const std::uint8_t* to) {
        return std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
    };
    if (is_mapped(a)) return zero(a.ip.data() + 12, a.ip.data() + 16);
    return zero(a.ip.data(), a.ip.data() + 16);
}

// A listener bound to `local` takes connections to `server`. One bound to "::" may take IPv4
// ones too (unless it is IPv6-only, which the table does not say), so it counts for both.
bool takes(const SocketAddress& local, const SocketAddress& server) {
    if (local.port != server.port) return false;
    if (local.ip == server.ip) return true;
    if (!is_any(local)) return false;
    return !is_mapped(local) || is_mapped(server);
}

// Calls `row` with each line of the file, read in small blocks.
template <typename Row>
std::expected<void, std::string> for_each_row(const char* path, Row row) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    std::string line;
    bool too_long = false;
    char block[8192];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (const char c : std::string_view(block, static_cast<std::size_t>(n))) {
            if (c == '\n') {
                if (!too_long) row(std::string_view(line));
                line.clear();
                too_long = false;
            } else if (line.size() < k_max_row_bytes) {
                line += c;
            } else {
                too_long = true;
            }
        }
    }
    ::close(fd);
    if (!line.empty() && !too_long) row(std::string_view(line));
    return {};
}

} // namespace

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
    if (is_mapped(address)) {
        ::inet_ntop(AF_INET, address.ip.data() + 12, text, sizeof text);
        return fmt::format("{}:{}", text, address.port);
    }
    ::inet_ntop(AF_INET6, address.ip.data(), text, sizeof text);
    return fmt::format("[{}]:{}", text, address.port);
}

std::optional<Entry> parse_row(std::string_view row) {
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < row.size() && fields.size() < 8;) {
        const auto start = row.find_first_not_of(" \t", i);
        if (start == std::string_view::npos) break;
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
    const auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), uid);
    if (!local || !remote || !state || ec != std::errc{} || end != u.data() + u.size())
        return std::nullopt;
    return Entry{*local, *remote, *state, uid};
}

Lookup::Lookup(SocketAddress server, std::optional<SocketAddress> client)
    : m_server(server), m_client(client) {}

void Lookup::take(std::string_view row) {
    const auto entry = parse_row(row);
    if (!entry) return;
    if (entry->state == k_listen) {
        if (takes(entry->local, m_server) &&
            std::ranges::find(m_listeners, entry->uid) == m_listeners.end() &&
            m_listeners.size() < k_max_listeners)
            m_listeners.push_back(entry->uid);
        return;
    }
    // A closed end waiting out its time shows uid 0; nobody reads from it.
    if (m_client && entry->state != k_time_wait && entry->local == m_server &&
        entry->remote == *m_client)
        m_connection = entry->uid;
}

std::vector<std::uint32_t> Lookup::owners() const {
    if (m_connection) return {*m_connection};
    return m_listeners;
}

std::expected<std::vector<std::uint32_t>, std::string>
receivers(const SocketAddress& server, const std::optional<SocketAddress>& client) {
    Lookup lookup(server, client);
    const auto take = [&](std::string_view row) { lookup.take(row); };
    const auto v4 = for_each_row("/proc/net/tcp", take);
    const auto v6 = for_each_row("/proc/net/tcp6", take);
    if (!v4 && !v6) return std::unexpected(v4.error());
    return lookup.owners();
}

bool trusted(std::uint32_t uid, const Trust& trust) {
    return uid == trust.own || uid == 0 || uid < trust.first_login || trust.extra == uid;
}

std::optional<std::uint32_t> parse_uid_min(std::string_view login_defs) {
    std::optional<std::uint32_t> found;
    for (std::size_t start = 0; start < login_defs.size();) {
        const auto end = std::min(login_defs.find('\n', start), login_defs.size());
        std::string_view line = text_utf8::trim(login_defs.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with("UID_MIN")) continue;
        line.remove_prefix(7);
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
        line = text_utf8::trim(line);
        std::uint32_t value = 0;
        const auto [at, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec == std::errc{} && at == line.data() + line.size()) found = value;
    }
    return found;
}

Trust trust_for(std::optional<std::uint32_t> extra) {
    Trust trust{static_cast<std::uint32_t>(::geteuid()), k_default_first_login, extra};
    std::string text;
    // Without the file the common first login uid stands.
    (void)for_each_row("/etc/login.defs", [&](std::string_view line) {
        if (text.size() + line.size() < k_max_login_defs) (text += line) += '\n';
    });
    trust.first_login = parse_uid_min(text).value_or(k_default_first_login);
    return trust;
}

std::optional<std::string>
judge(const std::expected<std::vector<std::uint32_t>, std::string>& owners,
      const SocketAddress& server, const Trust& trust) {
    const std::string where = to_text(server);
    if (!owners)
        return fmt::format("not sent to the model server on {}: who runs it is unknown ({})", where,
                           owners.error());
    if (owners->empty())
        return fmt::format("not sent to the model server on {}: no socket of it is listed in "
                           "/proc/net/tcp",
                           where);
    for (const std::uint32_t uid : *owners) {
        if (!trusted(uid, trust))
            return fmt::format("not sent to the model server on {}: it is run by another user "
                               "(uid {}); \"trustedServerUid\": {} in config.json trusts it",
                               where, uid, uid);
    }
    return std::nullopt;
}

std::optional<std::string> refusal(const SocketAddress& server,
                                   const std::optional<SocketAddress>& client, const Trust& trust) {
    return judge(receivers(server, client), server, trust);
}

} // namespace morvik_lib::socket_owner
