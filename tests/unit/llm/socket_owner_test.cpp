/*
 * Checks how the uid behind a loopback model server is found and when sending to it is refused.
 * The first test asks about real sockets of this process; the next feeds made-up rows of the
 * kernel's socket tables to Lookup, which gathers the uids that own the server's end. The last two
 * take such uids further, first through the trust rule and the reading of its lowest login uid,
 * then through judge, which returns no value for a server that may be used and the refusal text
 * otherwise.
 */
#include "llm/socket_owner.hpp"

#include <optional>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_sockets.hpp"

namespace so = morvik_lib::socket_owner;

namespace {

TEST(SocketOwner, FindsTheTestsOwnListenerAndConnection) {
    // The sockets made here belong to the process's effective user, so this one uid is the whole
    // expected list.
    const std::vector<std::uint32_t> me{static_cast<std::uint32_t>(::geteuid())};
    for (const int family : {AF_INET, AF_INET6}) {
        Fd listener(listen_on(family));
        if (listener.fd < 0) {
            // Only the IPv6 listener may be missing; without IPv4 loopback the test fails instead
            // of passing with nothing checked.
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback listener";
            continue; // a machine without IPv6 loopback
        }
        const so::SocketAddress server = bound(listener.fd);
        EXPECT_EQ(so::receivers(server, std::nullopt), me) << so::to_text(server);
        // Not yet accepted, then accepted: the server's end is found either way.
        Fd client(connect_to(listener.fd));
        // The client's own address singles out one connection, so the lookup can look for the
        // server's end of it and not just for a listener.
        const so::SocketAddress from = bound(client.fd);
        EXPECT_EQ(so::receivers(server, from), me) << so::to_text(server);
        Fd accepted(::accept(listener.fd, nullptr, nullptr));
        EXPECT_EQ(so::receivers(server, from), me) << so::to_text(server);
        EXPECT_EQ(so::refusal(server, from, so::trust_for(std::nullopt)), std::nullopt);

        // Closed: nothing listens there, and nothing would be sent.
        accepted.reset();
        listener.reset();
        EXPECT_EQ(so::receivers(server, std::nullopt), std::vector<std::uint32_t>{});
    }
}

// A row as the kernel prints it: sl, local, remote, state, queues, timer, retransmits, uid, …
std::string row(std::string_view local, std::string_view remote, std::string_view state,
                unsigned uid) {
    // Only the addresses, the state and the uid vary; the remaining columns are filled so that the
    // uid stands in its place.
    return fmt::format("  12: {} {} {} 00000000:00000000 00:00000000 00000000 {:5}        0 4242 1 "
                       "0000000000000000 100 0 0 10 0",
                       local, remote, state, uid);
}

// Addresses as a little-endian machine's tables print them.
constexpr std::string_view k_v4_loop = "0100007F";
constexpr std::string_view k_v4_any = "00000000";
// An IPv6 address is printed as four 32-bit words, each with its bytes reversed: the last word of
// ::1 is 00 00 00 01 and reads 01000000.
constexpr std::string_view k_v6_loop = "00000000000000000000000001000000";
constexpr std::string_view k_v6_any = "00000000000000000000000000000000";
constexpr std::string_view k_v6_mapped_loop = "0000000000000000FFFF00000100007F";

// Unlike the address, the port is not byte-reversed: 1234 is written 04D2, as in the unreadable
// rows spelled out below.
std::string at(std::string_view address, std::uint16_t port) {
    return fmt::format("{}:{:04X}", address, port);
}

TEST(SocketOwner, ReadsTheTablesForEveryAddressForm) {
    // The checks after the loop use positions in this list: row 1 must stay the first listener,
    // and rows 0 and 10 to 14 the ones that do not read.
    const std::vector<std::string> rows = {
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode",
        // Another user on 127.0.0.1:1234, with a connection from port 40960 to it; our end of
        // that connection is root's and must not be taken for the server's.
        row(at(k_v4_loop, 1234), at(k_v4_any, 0), "0A", 65534),
        row(at(k_v4_loop, 1234), at(k_v4_loop, 40960), "01", 65534),
        row(at(k_v4_loop, 40960), at(k_v4_loop, 1234), "01", 0),
        // The user's server on 0.0.0.0:8080, and a closed connection to it waiting out its time.
        row(at(k_v4_any, 8080), at(k_v4_any, 0), "0A", 1000),
        row(at(k_v4_loop, 8080), at(k_v4_loop, 40961), "06", 0),
        // IPv6: the user on [::1]:12000, another user on [::]:12001 (which takes IPv4 too), and
        // a third on ::ffff:127.0.0.1:12002 with a connection to it.
        row(at(k_v6_loop, 12000), at(k_v6_any, 0), "0A", 1000),
        row(at(k_v6_any, 12001), at(k_v6_any, 0), "0A", 65534),
        row(at(k_v6_mapped_loop, 12002), at(k_v6_any, 0), "0A", 1001),
        row(at(k_v6_mapped_loop, 12002), at(k_v6_mapped_loop, 40962), "01", 1001),
        // Rows that do not read.
        "   3: 0100007F:04D2 00000000:0000 0A",
        row("0100007G:04D2", at(k_v4_any, 0), "0A", 7),
        row("0100007F04D2", at(k_v4_any, 0), "0A", 7),
        row(at("0100", 1234), at(k_v4_any, 0), "0A", 7),
        row(at(k_v4_loop, 1234), at(k_v4_any, 0), "A", 7),
    };
    using Uids = std::vector<std::uint32_t>;
    const auto v4 = [](std::uint16_t port) { return so::from_text("127.0.0.1", port).value(); };
    const auto v6 = [](std::uint16_t port) { return so::from_text("::1", port).value(); };
    struct Case {
        const char* name;
        so::SocketAddress server;
        std::optional<so::SocketAddress> client;
        Uids owners;
    };
    const Case cases[] = {
        {"squatter's listener", v4(1234), std::nullopt, {65534}},
        {"squatter's end of the connection", v4(1234), v4(40960), {65534}},
        {"a connection the tables do not show falls back to the listener",
         v4(1234),
         v4(5),
         {65534}},
        {"IPv4 wildcard listener", v4(8080), std::nullopt, {1000}},
        {"a closed end is no receiver; the listener is", v4(8080), v4(40961), {1000}},
        {"an IPv4 wildcard does not take IPv6", v6(8080), std::nullopt, {}},
        {"IPv6 loopback listener", v6(12000), std::nullopt, {1000}},
        {"an IPv6 loopback listener does not take IPv4", v4(12000), std::nullopt, {}},
        {"IPv6 wildcard takes IPv6", v6(12001), std::nullopt, {65534}},
        {"IPv6 wildcard takes IPv4", v4(12001), std::nullopt, {65534}},
        {"IPv4-mapped listener", v4(12002), std::nullopt, {1001}},
        {"IPv4-mapped connection", v4(12002), v4(40962), {1001}},
        {"nothing there", v4(9999), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        so::Lookup lookup(c.server, c.client);
        for (const std::string& r : rows)
            lookup.take(r);
        EXPECT_EQ(lookup.owners(), c.owners) << c.name;
    }
    EXPECT_EQ(so::parse_row(rows[1]),
              (so::Entry{v4(1234), so::from_text("0.0.0.0", 0).value(), so::k_listen, 65534}));
    for (std::size_t i : {0u, 10u, 11u, 12u, 13u, 14u})
        EXPECT_EQ(so::parse_row(rows[i]), std::nullopt) << rows[i];
}

TEST(SocketOwner, TrustsTheUserTheSystemAndTheOneUidNamed) {
    // The fields are the user's own uid, the first login uid and the one uid named as trusted.
    // Uids below the first login uid count as the system's, so with 5000 there, 4999 passes and
    // 5000 does not; with 1000 there, uid 1000 passes only as the user's own.
    const so::Trust plain{1000, 1000, std::nullopt};
    const so::Trust named{1000, 1000, 65534};
    const so::Trust higher_login{1200, 5000, std::nullopt};
    struct Case {
        std::uint32_t uid;
        const so::Trust& trust;
        bool trusted;
    };
    const Case cases[] = {
        {1000, plain, true},        {0, plain, true},           {999, plain, true},
        {1001, plain, false},       {65534, plain, false},      {65534, named, true},
        {1001, named, false},       {4999, higher_login, true}, {5000, higher_login, false},
        {1200, higher_login, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(so::trusted(c.uid, c.trust), c.trusted)
            << c.uid << " below " << c.trust.first_login;

    // The key must be the whole first word and its value a number; a later valid line replaces an
    // earlier one, so 500 followed by 2000 gives 2000.
    const std::pair<const char*, std::optional<std::uint32_t>> defs[] = {
        {"UID_MIN\t\t\t 1000\nUID_MAX 60000\n", 1000},
        {"# UID_MIN 10\nSYS_UID_MIN 100\n", std::nullopt},
        {"UID_MIN 500\n  UID_MIN   2000  \n", 2000},
        {"UID_MINIMUM 5\nUID_MIN five\nUID_MIN\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, uid] : defs)
        EXPECT_EQ(so::parse_uid_min(text), uid) << text;
}

TEST(SocketOwner, RefusalNamesTheUidOrWhyNoneIsKnown) {
    const so::Trust trust{1000, 1000, std::nullopt};
    const auto server = so::from_text("127.0.0.1", 1234).value();
    using Owners = std::expected<std::vector<std::uint32_t>, std::string>;
    const auto found = [](std::vector<std::uint32_t> uids) { return Owners(std::move(uids)); };
    // All owners must be trusted: the user and root together pass, while one stranger beside the
    // user is enough for a refusal.
    EXPECT_EQ(so::judge(found({1000, 0}), server, trust), std::nullopt);
    // The expected text holds the account's name, so this check needs a system where uid 65534 is
    // called nobody.
    EXPECT_EQ(so::judge(found({1000, 65534}), server, trust),
              "not sent to the model server on 127.0.0.1:1234: it is run by another user (uid "
              "65534, account nobody), not by you; trusting it would give that account every "
              "conversation and text Morvik sends to the model");
    // An uid with no account is named as such, and no text invites a copy into the file.
    const auto unnamed = so::judge(found({4000000000u}), server, trust).value_or("");
    EXPECT_NE(unnamed.find("(uid 4000000000, no account of that uid)"), std::string::npos)
        << unnamed;
    EXPECT_EQ(unnamed.find("trustedServerUid"), std::string::npos) << unnamed;
    EXPECT_EQ(so::judge(found({65534}), server, {1000, 1000, 65534}), std::nullopt);
    // Finding no owner is a refusal too, not a pass. An IPv6 address stands in brackets to keep
    // its colons apart from the port's.
    EXPECT_EQ(so::judge(found({}), so::from_text("::1", 80).value(), trust),
              "not sent to the model server on [::1]:80: the kernel shows no socket of it");
    // A failed lookup also refuses, and its error text is carried into the message.
    EXPECT_EQ(
        so::judge(std::unexpected(std::string("cannot read /proc/net/tcp: gone")), server, trust),
        "not sent to the model server on 127.0.0.1:1234: who runs it is unknown (cannot "
        "read /proc/net/tcp: gone)");
}

} // namespace
