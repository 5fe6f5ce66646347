/*
 * Asks a Querier who owns real loopback TCP sockets and compares the uid it names with the account
 * that made them. Two wrappers turn a failed lookup into a test failure, so an empty owner can
 * only pass as the answer "nobody". One test walks a connection through listening, queued,
 * accepted and closed, over IPv4 and IPv6. The other needs root, since it makes sockets under a
 * second uid to tell the two owners apart.
 */
#include "framework/socket_diag.hpp"

#include <netinet/tcp.h>
#include <sys/fsuid.h>

#include <optional>

#include <gtest/gtest.h>

#include "loopback_sockets.hpp"

namespace diag = framework::socket_diag;
using framework::socket_table::to_text;

namespace {

using Owner = std::optional<std::uint32_t>;

Owner owner_of(diag::Querier& q, const diag::SocketAddress& local,
               const diag::SocketAddress& remote) {
    auto found = diag::connection_owner(q, local, remote);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
}

Owner receiver_of(diag::Querier& q, const diag::SocketAddress& server,
                  const std::optional<diag::SocketAddress>& client) {
    auto found = diag::receiver(q, server, client);
    EXPECT_TRUE(found) << found.error().reason;
    return found ? *found : std::nullopt;
}

// What `make` opens, made by `uid` (the owner a socket keeps is who made it).
int made_by(std::uint32_t uid, const std::function<int()>& make) {
    // setfsuid returns the previous uid, kept here to be put back. The effective uid stays as it
    // was, and just the sockets opened by make get the other owner.
    const auto was = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(uid)));
    const int fd = make();
    ::setfsuid(was);
    return fd;
}

TEST(SocketDiag, FindsEachEndOfAConnectionAndItsListener) {
    const Owner me = static_cast<std::uint32_t>(::geteuid());
    diag::Querier q;
    for (const int family : {AF_INET, AF_INET6}) {
        Fd listener(listen_on(family));
        if (listener.fd < 0) {
            // IPv4 loopback is required, while a missing IPv6 one merely skips that round.
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback listener";
            continue; // a machine without IPv6 loopback
        }
        const auto server = bound(listener.fd);
        const std::string where = to_text(server);
        EXPECT_EQ(receiver_of(q, server, std::nullopt), me) << where;
        Fd client(connect_to(listener.fd));
        const auto from = bound(client.fd);
        Fd elsewhere(listen_on(family)); // a port nothing connects from
        const auto nobody = bound(elsewhere.fd);
        // The initialisers run in order, before the accept below, so these answers describe a
        // connection still waiting in the listener's queue.
        const struct {
            const char* what;
            Owner got;
            Owner want;
        } before[] = {
            {"the client's end", owner_of(q, from, server), me},
            {"the server's end, not yet accepted", owner_of(q, server, from), me},
            {"a listener is no connection", owner_of(q, server, nobody), std::nullopt},
            {"no such connection", owner_of(q, nobody, from), std::nullopt},
            {"who gets what the client sends", receiver_of(q, server, from), me},
        };
        for (const auto& c : before)
            EXPECT_EQ(c.got, c.want) << where << ": " << c.what;
        Fd accepted(::accept(listener.fd, nullptr, nullptr));
        EXPECT_EQ(owner_of(q, server, from), me) << where;

        // The client closes first, so its end waits out its time: nobody's.
        client.reset();
        // The order matters: the end closed first is the one left in TIME_WAIT.
        accepted.reset();
        EXPECT_EQ(owner_of(q, from, server), std::nullopt) << where;
        listener.reset();
        EXPECT_EQ(receiver_of(q, server, std::nullopt), std::nullopt) << where;
    }
}

TEST(SocketDiag, NamesAnotherAccountsSocketsNeverRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another account's sockets needs root";
    constexpr std::uint32_t k_other = 65534;
    diag::Querier q;
    // A listener that takes a connection only once data comes: until then the server's end is
    // shown without its owner.
    Fd listener(made_by(k_other, [] { return listen_on(AF_INET); }));
    ASSERT_GE(listener.fd, 0);
    const int seconds = 5;
    ASSERT_EQ(::setsockopt(listener.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds),
              0);
    const auto server = bound(listener.fd);
    Fd mine(connect_to(listener.fd));
    Fd theirs(made_by(k_other, [&] { return connect_to(listener.fd); }));
    // The server's end shows no owner yet, so the listener's owner is the answer.
    EXPECT_EQ(receiver_of(q, server, bound(mine.fd)), Owner(k_other));
    EXPECT_EQ(receiver_of(q, server, std::nullopt), Owner(k_other));
    // An answer of 0 here would name root for a socket that k_other's listener made.
    EXPECT_EQ(owner_of(q, server, bound(mine.fd)), std::nullopt);
    EXPECT_EQ(owner_of(q, bound(mine.fd), server), Owner(0));
    EXPECT_EQ(owner_of(q, bound(theirs.fd), server), Owner(k_other));
}

} // namespace
