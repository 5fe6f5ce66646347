// The endpoint rule is checked twice: by config::is_localhost on the endpoint text, then by the
// client on the URL as curl parses it. One table keeps the two in step.
#include "llm/ai_http_client.hpp"

#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"
#include "llm/ai.hpp"
#include "loopback_sockets.hpp"

namespace http = morvik_lib::ai::http_client;

namespace {

std::string fill(std::string text, const std::string& here, const std::string& there) {
    for (const auto& [mark, port] :
         {std::pair{std::string("{here}"), here}, {std::string("{there}"), there}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), port);
    }
    return text;
}

TEST(EndpointRule, TextCheckAndClientCheckAgree) {
    auto here = fake_llm::Server::start();
    ASSERT_TRUE(here) << here.error();
    fake_llm::Options there_options;
    there_options.address = "127.0.0.2";
    auto there = fake_llm::Server::start(there_options);
    ASSERT_TRUE(there) << there.error();
    (*here)->set_route("GET", "/v1/models", {fake_llm::models_reply({"a"})});

    const std::pair<const char*, bool> cases[] = {
        {"  HTTP://LocalHost:{here}/  ", true},
        {"localhost:{here}", true},
        {"127.0.0.1:{here}//", true},
        {"http://127.0.0.1:{here}/v1", true},
        {"https://localhost:{here}",
         true}, // reaches the port; the plain server then fails the handshake
        {"http://user@localhost:{here}", false},
        {"http://localhost:{here}@127.0.0.2:{there}/", false},
        {"http://localhost\\@127.0.0.2:{there}/", false},
        {"http://localhost\\127.0.0.2:{there}/", false},
        {"http://[::1]:{here}", false},
        {"http://localhostx:{here}", false},
        {"http://localhost.localdomain:{here}", false},
        {"http://127.0.0.2:{there}", false},
        {"ftp://localhost:{here}", false},
        {"", false},
    };
    const std::string here_port = std::to_string((*here)->port());
    const std::string there_port = std::to_string((*there)->port());
    for (const auto& [pattern, local] : cases) {
        const std::string endpoint = fill(pattern, here_port, there_port);
        EXPECT_EQ(morvik_lib::config::is_localhost(endpoint), local) << endpoint;
        const auto reached = [&] {
            return (*here)->connections_accepted() + (*here)->requests().size();
        };
        const auto before = reached();
        // The client's own check, without the text check in front of it.
        const auto outcome = http::perform({"GET", morvik_lib::ai::base(endpoint) + "/v1/models",
                                            "", std::chrono::seconds{1}, std::nullopt},
                                           {});
        EXPECT_EQ(reached() > before, local) << endpoint;
        if (!local) {
            ASSERT_FALSE(outcome) << endpoint;
            EXPECT_NE(outcome.error().stage, http::Failure::Stage::body)
                << endpoint << ": " << outcome.error().text;
        }
    }
    EXPECT_EQ((*there)->connections_accepted(), 0u);
}

// A listener of uid 65534 on 127.0.0.1 at `port`; -1 when the port is taken there.
int their_listener(std::uint16_t port) {
    const auto was = static_cast<uid_t>(::setfsuid(65534));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(was);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "localhost" is each loopback address in turn: the user's server on ::1 is found beside
// another account's on 127.0.0.1, and with none of the user's the refusal names the other.
TEST(Localhost, EachLoopbackAddressIsTriedBeforeARefusal) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another account's listener needs root";
    fake_llm::Options options;
    options.address = "::1";
    auto mine = fake_llm::Server::start(options);
    if (!mine) GTEST_SKIP() << "no IPv6 loopback: " << mine.error();
    (*mine)->set_route("GET", "/v1/models", {fake_llm::models_reply({"a"})});
    const std::uint16_t port = (*mine)->port();
    Fd theirs(their_listener(port));
    ASSERT_GE(theirs.fd, 0);
    const auto models = [&](const std::string& host) {
        return http::perform({"GET", fmt::format("http://{}:{}/v1/models", host, port), "",
                              std::chrono::seconds{5}, std::nullopt},
                             {});
    };
    EXPECT_TRUE(models("localhost"));
    EXPECT_EQ((*mine)->requests().size(), 1u);
    // The address named is the one asked.
    const auto named = models("127.0.0.1");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().kind, framework::ErrorKind::foreign_server);
    mine->reset();
    const auto refused = models("localhost");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, framework::ErrorKind::foreign_server);
    EXPECT_NE(refused.error().text.find("another user (uid 65534"), std::string::npos)
        << refused.error().text;
}

} // namespace
