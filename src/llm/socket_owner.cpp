/*
 * Finds the uids that would receive data sent to a local server address and turns them into a
 * refusal text, or nothing when each one is accepted. The kernel is asked directly first; where it
 * lacks that query, the socket table's rows pass through a collector that prefers the exact
 * connection over listeners. The uids are then held against a policy built from the process's
 * effective user, the login.defs threshold and an optional extra uid. A failed lookup and an empty
 * result both end in refusal.
 */
#include "llm/socket_owner.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "base/text_utf8.hpp"
#include "framework/socket_diag.hpp"

namespace morvik_lib::socket_owner {
namespace {

constexpr std::size_t k_max_line_bytes = 1024; // login.defs' lines are short
constexpr std::size_t k_max_listeners = 16;    // the kernel allows a port far fewer
constexpr std::size_t k_max_login_defs = 64 * 1024;
constexpr std::uint32_t k_default_first_login = 1000;

// A listener bound to `local` takes connections to `server`. One bound to "::" may take IPv4
// ones too (unless it is IPv6-only, which the table does not say), so it counts for both.
bool takes(const SocketAddress& local, const SocketAddress& server) {
    if (local.port != server.port) return false;
    if (local.ip == server.ip) return true;
    if (!framework::socket_table::is_any(local)) return false;
    return !framework::socket_table::is_mapped(local) || framework::socket_table::is_mapped(server);
}

// The name of the account `uid`, when the user database has one.
std::optional<std::string> account_name(std::uint32_t uid) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found || !found->pw_name)
        return std::nullopt;
    // The entry's strings point into the local buffer, so the name is copied out before it goes.
    return std::string(found->pw_name);
}

} // namespace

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

// Call it after the last row: the connection's row may follow the listeners' and overrides them.
std::vector<std::uint32_t> Lookup::owners() const {
    if (m_connection) return {*m_connection};
    return m_listeners;
}

std::expected<std::vector<std::uint32_t>, std::string>
receivers(const SocketAddress& server, const std::optional<SocketAddress>& client) {
    framework::socket_diag::Querier querier;
    const auto found = framework::socket_diag::receiver(querier, server, client);
    // An answer that names no receiver is final too: it becomes an empty list, not a reason to
    // read the tables.
    if (found) return *found ? std::vector{**found} : std::vector<std::uint32_t>{};
    if (!found.error().unsupported) return std::unexpected(found.error().reason);
    // A kernel without the queries: the tables, read whole.
    Lookup lookup(server, client);
    const auto read =
        framework::socket_table::each_row([&](std::string_view row) { lookup.take(row); });
    if (!read) return std::unexpected(read.error());
    return lookup.owners();
}

bool trusted(std::uint32_t uid, const Trust& trust) {
    // Root has its own test because with a first login uid of 0 no uid is below it. An unset extra
    // equals no uid.
    return uid == trust.own || uid == 0 || uid < trust.first_login || trust.extra == uid;
}

std::optional<std::uint32_t> parse_uid_min(std::string_view login_defs) {
    std::optional<std::uint32_t> found;
    for (std::size_t start = 0; start < login_defs.size();) {
        // A last line without a newline ends at the text's size, and the next start then lies past
        // it, which ends the loop.
        const auto end = std::min(login_defs.find('\n', start), login_defs.size());
        std::string_view line = text_utf8::trim(login_defs.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with("UID_MIN")) continue;
        line.remove_prefix(7);
        // A blank must follow the name, so a longer key that merely begins with it is skipped.
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
        line = text_utf8::trim(line);
        std::uint32_t value = 0;
        const auto [at, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The whole rest must be a number that fits: "1000" counts, "1000x" or an overflowing
        // value leaves the earlier one standing. The last valid line wins.
        if (ec == std::errc{} && at == line.data() + line.size()) found = value;
    }
    return found;
}

Trust trust_for(std::optional<std::uint32_t> extra) {
    Trust trust{static_cast<std::uint32_t>(::geteuid()), k_default_first_login, extra};
    std::string text;
    // Without the file the common first login uid stands.
    (void)framework::socket_table::read_lines("/etc/login.defs", k_max_line_bytes,
                                              [&](std::string_view line) {
                                                  // A line is added whole or not at all, so the size
                                                  // cap cannot cut a number short.
                                                  if (text.size() + line.size() < k_max_login_defs)
                                                      (text += line) += '\n';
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
        return fmt::format("not sent to the model server on {}: the kernel shows no socket of it",
                           where);
    // One unaccepted uid is enough to refuse, even beside accepted ones, since any of these
    // listeners might get the connection.
    for (const std::uint32_t uid : *owners) {
        if (trusted(uid, trust)) continue;
        const auto account = account_name(uid);
        // No line to copy: trusting an account is a choice the user makes knowing what it means.
        return fmt::format("not sent to the model server on {}: it is run by another user (uid "
                           "{}, {}), not by you; trusting it would give that account every "
                           "conversation and text Morvik sends to the model",
                           where, uid,
                           account ? "account " + *account : std::string("no account of that uid"));
    }
    return std::nullopt;
}

std::optional<std::string> refusal(const SocketAddress& server,
                                   const std::optional<SocketAddress>& client, const Trust& trust) {
    return judge(receivers(server, client), server, trust);
}

} // namespace morvik_lib::socket_owner
