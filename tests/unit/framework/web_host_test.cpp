// The web host over real loopback sockets: who gets in, what is served, and the IPC path.
#include <utility>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "env_var.hpp"
#include "framework/app.hpp"
#include "framework/private_dir.hpp"
#include "morvik_ui/assets.hpp"
#include "web/web_host.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using framework::Json;

// The parts of a response the tests compare. A header the host did not send reads as an empty
// string, so a test can expect "" for "not there".
struct Reply {
    unsigned status = 0;
    std::string content_type;
    std::string content_encoding;
    std::string body;
    std::string set_cookie;
    std::string frame_options;
};

using Headers = std::vector<std::pair<http::field, std::string>>;

// Makes one blocking request on a connection of its own, which closes on return. These calls throw
// on a network error, so a test that expects the host to hang up talks to its socket directly
// instead.
Reply http_request(std::uint16_t port, http::verb method, const std::string& target,
                   const std::string& host, const std::string& accept_encoding = "",
                   const std::string& body = "", const Headers& extra = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host);
    if (!accept_encoding.empty()) req.set(http::field::accept_encoding, accept_encoding);
    for (const auto& [field, value] : extra)
        req.set(field, value);
    if (!body.empty()) {
        // JSON is just the default: the launch tests pass their own form type in extra, which has
        // to win here.
        if (req.find(http::field::content_type) == req.end())
            req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    // Sets Content-Length from the body, so it must come after the body is in place.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(),
            std::string(res[http::field::content_type]),
            std::string(res[http::field::content_encoding]),
            res.body(),
            std::string(res[http::field::set_cookie]),
            std::string(res["X-Frame-Options"])};
}

// A page's end of the IPC connection, with blocking calls. It must go through ws_connect before
// the first send or read.
struct WsClient {
    // Declared before ws, which is built on it and has to be destroyed first.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    // Sends the text as it stands, so a test can also send what is no valid frame, such as an
    // oversized one.
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    void send(const Json& frame) { send(frame.dump()); }
    // Blocks until one whole message has come. Window-state frames are returned too, so a test
    // that counts frames must expect them.
    Json next() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return Json::parse(beast::buffers_to_string(buffer.data()));
    }
    // The next frame that is not a window-state frame.
    Json next_ipc() {
        // Window-state frames come when the host has news, not as replies, so they can stand
        // before an answer. A frame without a kind is returned rather than skipped.
        for (;;) {
            Json j = next();
            if (j.value("kind", "") != "window") return j;
        }
    }
    // Returns the first frame that is not about window state, without matching its id. A command
    // that streams on a channel would give its first item here, so such commands go through send
    // and next_ipc.
    Json invoke(int id, const std::string& cmd, Json args = Json::object()) {
        send(Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
        return next_ipc();
    }
};

// 101 when the WebSocket is open; 0 when the handshake was declined.
unsigned ws_connect(WsClient& c, std::uint16_t port, const std::string& target,
                    const std::string& host, const std::optional<std::string>& origin,
                    const std::string& cookie = "") {
    c.ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator edits the upgrade request while the handshake builds it, so it has to be set
    // before the handshake. It holds copies of the origin and the cookie, as the stream keeps it
    // after this function returns.
    c.ws.set_option(
        websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
            if (origin) req.set(http::field::origin, *origin);
            if (!cookie.empty()) req.set(http::field::cookie, cookie);
        }));
    // The overload with an error code is used because a refusal is an expected outcome here and
    // must not throw.
    beast::error_code ec;
    c.ws.handshake(host, target, ec);
    return ec ? 0 : 101;
}

// The status a WebSocket upgrade request gets (Beast's client hides a refusal's status).
unsigned upgrade_status(std::uint16_t port, const std::string& target, const std::string& host,
                        const std::optional<std::string>& origin, const Headers& extra = {}) {
    // Writes the upgrade as a plain request, so the refusal's own status can be read. A 101 has no
    // body, so the call returns at once and the connection closes with it.
    Headers h = {{http::field::connection, "Upgrade"},
                 {http::field::upgrade, "websocket"},
                 {http::field::sec_websocket_version, "13"},
                 {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (origin) h.emplace_back(http::field::origin, *origin);
    h.insert(h.end(), extra.begin(), extra.end());
    return http_request(port, http::verb::get, target, host, "", "", h).status;
}

// Two windows with unequal rights: main may use the core defaults and hide windows, while logs has
// no entry in the permissions. The tests rely on that difference, and on both labels existing.
framework::Manifest test_manifest() {
    framework::Manifest m;
    m.product_name = "Test";
    m.version = "0.0.1";
    m.identifier = "dev.morvik.test";
    for (const char* label : {"main", "logs"}) {
        framework::WindowConfig w;
        w.label = label;
        w.title = label;
        m.windows.push_back(w);
    }
    m.permissions["main"] = {framework::perm::k_core_default, framework::perm::k_window_hide};
    // The program's real embedded files, so the file tests cover what is shipped in this build.
    m.assets = morvik_ui::assets();
    return m;
}

// "echo" answers its arguments; "count" streams 0..n-1 on its channel, then answers n.
void tiny_table(const framework::Invoke& inv, framework::Responder done) {
    // Each path calls done once and returns, so a request gets a single answer, whether a value or
    // an error.
    if (inv.command() == "echo") return done(inv.args());
    if (inv.command() == "count") {
        auto ch = inv.channel("on_item");
        auto n = inv.u64_arg("n");
        // A missing or malformed argument becomes the command's answer, and nothing is streamed.
        if (!ch) return done(std::unexpected(ch.error()));
        if (!n) return done(std::unexpected(n.error()));
        // All items are sent before done is called, which is what the round trip test checks from
        // the page's side.
        for (std::uint64_t i = 0; i < *n; ++i)
            ch->send(Json(i));
        return done(Json(*n));
    }
    // "blob" streams n texts of `bytes` bytes each, as a busy window would.
    if (inv.command() == "blob") {
        auto ch = inv.channel("on_item");
        auto n = inv.u64_arg("n");
        auto bytes = inv.u64_arg("bytes");
        if (!ch || !n || !bytes) return done(std::unexpected(std::string("blob: bad arguments")));
        // One text is built and sent n times, so the amount queued for the page is about n *
        // bytes.
        const Json text(std::string(*bytes, 'b'));
        for (std::uint64_t i = 0; i < *n; ++i)
            ch->send(text);
        return done(Json(*n));
    }
    // The framework's own wording is used, so a test can compare the answer with the same
    // function's result.
    done(std::unexpected(framework::unknown_command_error(inv.command())));
}

// Runs a real host and app on a thread of their own while the test body plays the browser or
// script. A test calls start or start_with once, then talks to the port; stop ends the run and
// joins the thread, by hand or from TearDown.
class WebHostTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests do not collide with a port in use. The
    // tests read the chosen one through port().
    void start(bool control) { start_with({.port = 0, .control = control, .out = &m_out}); }
    void start_with(framework::WebHostOptions options) {
        // Set for every caller, so what the host prints lands in m_out whatever options a test
        // brings.
        options.out = &m_out;
        // Shared with the app, as the tests go on asking the host for its port, tokens and
        // counters.
        m_host = std::make_shared<framework::WebHost>(options);
        framework::Builder builder;
        builder.command_table(tiny_table);
        // Gives the control tests one route with three ends: an error result, an exception and a
        // normal reply with the body inside "got".
        builder.control_route("POST", "/control/echo",
                              [](const Json& body) -> framework::CommandResult {
                                  if (body.contains("fail"))
                                      return std::unexpected(std::string("asked to fail"));
                                  // The key is absent in the test's body, so at() throws. The
                                  // control test expects a 500 for it and a working host
                                  // afterwards.
                                  if (body.contains("throw")) return Json(body.at("missing"));
                                  return Json{{"got", body}};
                              });
        builder.plugin(framework::GlobalShortcutSpec{
            [](const framework::Shortcut&, framework::ShortcutState) {}});
        builder.setup([](framework::AppHandle app) -> std::expected<void, std::string> {
            // Registers ctrl+KeyA, the one shortcut for which the control test expects "delivered"
            // to be true. A failed registration fails the setup with its reason.
            auto registered =
                app.global_shortcut()->register_shortcut({framework::mods::k_ctrl, "KeyA"});
            if (!registered) return std::unexpected(registered.error());
            return {};
        });
        // Holds its request until the test lets it go, as a long reminder run would.
        builder.control_route(
            "POST", "/control/wait", [this](const Json&) -> framework::CommandResult {
                // Tells the test that the route is running. A promise can be set once, so a second
                // request to this route in the same test would throw.
                m_entered.set_value();
                // The limit keeps a failing test from hanging for good; the reply then says
                // released is false.
                const bool released =
                    m_release.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
                return Json{{"released", released}};
            });
        auto app = builder.build(test_manifest(), m_host);
        // A failed assertion leaves just this helper, not the test. The loop thread is then not
        // started, which stop allows for.
        ASSERT_TRUE(app) << app.error();
        m_app.emplace(std::move(*app));
        // m_code is written on the loop thread, so it may be read only after stop has joined it.
        m_loop = std::thread([this] { m_code = m_app->run(); });
    }
    void stop() {
        // Not joinable means that the run never began or was already stopped, so TearDown may
        // follow a test's own stop.
        if (!m_loop.joinable()) return;
        // Exit comes before the join, because the thread ends when run returns. Without the join,
        // destroying a running std::thread would end the whole test program.
        m_app->handle().exit(0);
        m_loop.join();
    }
    void TearDown() override { stop(); }

    std::uint16_t port() const { return m_host->port(); }
    // The Host header as a client of this port sends it. The port is part of it: a request without
    // it is refused.
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string origin() const { return "http://" + host(); }
    // A window's IPC address as a script asks for it.
    std::string q(const std::string& window) const {
        // Carries the scripts' token, not the pages' one, and starts the query itself, so it is
        // appended straight to a path.
        return "?window=" + window + "&token=" + m_host->script_token();
    }
    // The cookie the launch step sets, as a browser sends it back.
    std::string cookie_text() const { return m_host->cookie_name() + "=" + m_host->token(); }
    Headers cookie() const { return {{http::field::cookie, cookie_text()}}; }

    // Set by the held route when its request has arrived.
    std::promise<void> m_entered;
    // Set by the test to let the held route answer.
    std::promise<void> m_let_go;
    // Taken from m_let_go, so it has to be declared after it.
    std::shared_future<void> m_release = m_let_go.get_future().share();
    // The host writes to it from the loop thread. A test reads it after an answered request, when
    // the launch lines are already out.
    std::ostringstream m_out;
    std::shared_ptr<framework::WebHost> m_host;
    std::optional<framework::App> m_app;
    // Declared after the host and the app, which the running thread uses.
    std::thread m_loop;
    // Stays -1 until run has returned.
    int m_code = -1;
};

// Tries each way in with a wrong, missing or misplaced credential, and each time checks nearby
// that the right one still works, so a host that refused everybody would fail too.
TEST_F(WebHostTest, RefusesWrongTokenHostOrOrigin) {
    start(/*control=*/true);
    const std::string p = std::to_string(port());
    const std::string good = m_host->token();
    const std::string script = m_host->script_token();
    const std::string name = m_host->cookie_name();
    // Takes the raw header text, so a case can hold a wrong name, a cut value or several cookies.
    auto with_cookie = [](const std::string& text) { return Headers{{http::field::cookie, text}}; };
    struct Case {
        const char* what;
        std::string target;
        std::string host;
        Headers headers = {};
    };
    // The cut cookie holds 31 of the token's 32 characters, so a comparison that stopped at the
    // shorter length would let it through.
    const Case http_cases[] = {
        {"page, wrong cookie", "/?window=main", host(),
         with_cookie(name + "=" + std::string(32, '0'))},
        {"page, no cookie", "/?window=main", host(), {}},
        {"page, cookie prefix", "/?window=main", host(),
         with_cookie(name + "=" + good.substr(0, 31))},
        {"page, another port's cookie", "/?window=main", host(), with_cookie("morvik-1=" + good)},
        // The token in an address opens no page: an address is what a browser shows and keeps.
        {"page, token in the address", "/?window=main&token=" + good, host(), {}},
        {"page, foreign host", "/?window=main", "127.0.0.2:" + p, cookie()},
        {"page, other port", "/?window=main", "127.0.0.1:1", cookie()},
        {"page, no port", "/?window=main", "localhost", cookie()},
        {"asset, foreign host", "/assets/x.js", "evil.test:" + p, {}},
        {"control, wrong token", "/control/windows?token=" + std::string(32, 'f'), host(), {}},
        {"control, foreign host", "/control/windows?token=" + script, "127.0.0.2:" + p, {}},
        // Each token opens only its own side: a browser never needs the scripts' one, and the
        // pages' one, which a browser holds, does not reach the control routes.
        {"page, scripts' token as the cookie", "/?window=main", host(),
         with_cookie(name + "=" + script)},
        {"control, pages' token", "/control/windows?token=" + good, host(), {}},
        {"control, pages' cookie", "/control/windows", host(), cookie()},
    };
    // Exactly 403 is asked for, since a 404 would mean that the request got past the check and
    // merely found nothing.
    for (const auto& c : http_cases) {
        EXPECT_EQ(http_request(port(), http::verb::get, c.target, c.host, "", "", c.headers).status,
                  403u)
            << c.what;
    }

    // A page with a working connection keeps it while refused connections try its label.
    WsClient page;
    // Opened before the refused attempts and asked again after them, as a later connection for a
    // window replaces the earlier one.
    ASSERT_EQ(ws_connect(page, port(), "/ipc" + q("main"), host(), origin()), 101u);
    struct WsCase {
        const char* what;
        std::string target;
        std::string host;
        std::optional<std::string> origin;
        Headers headers = {};
    };
    // Except for the cases without a valid token or cookie, each one shows a credential that would
    // do, so the host name or the origin alone has to cause the refusal.
    const WsCase ws_cases[] = {
        {"wrong token", "/ipc?window=main&token=" + std::string(32, '1'), host(), origin()},
        {"no token", "/ipc?window=main", host(), std::nullopt},
        // The pages carry their token in the cookie only; in an address it opens nothing.
        {"pages' token in the address", "/ipc?window=main&token=" + good, host(), origin()},
        {"foreign host", "/ipc" + q("main"), "127.0.0.2:" + p, std::nullopt},
        {"foreign origin", "/ipc" + q("main"), host(), "http://127.0.0.2:" + p},
        {"origin of another port", "/ipc" + q("main"), host(), "http://127.0.0.1:1"},
        {"opaque origin", "/ipc" + q("main"), host(), "null"},
        {"origin not matching host", "/ipc" + q("main"), host(), "http://localhost:" + p},
        // A browser sends the cookie with what any page of 127.0.0.1 asks, whatever its port:
        // only this origin's pages open a connection with it.
        {"cookie, no origin", "/ipc?window=main", host(), std::nullopt, cookie()},
        {"cookie, another port's page", "/ipc?window=main", host(), "http://127.0.0.1:1", cookie()},
        {"cookie, opaque origin", "/ipc?window=main", host(), "null", cookie()},
        {"wrong cookie", "/ipc?window=main", host(), origin(),
         with_cookie(name + "=" + std::string(32, '2'))},
    };
    for (const auto& c : ws_cases)
        EXPECT_EQ(upgrade_status(port(), c.target, c.host, c.origin, c.headers), 403u) << c.what;
    // An accepted connection for main would have closed this one. Its answer shows that none of
    // the refused ones took over the label.
    EXPECT_EQ(page.invoke(1, "echo", {{"still", "here"}}),
              (Json{{"kind", "answer"}, {"id", 1}, {"ok", true}, {"value", {{"still", "here"}}}}));

    // The page's own bridge connects by the cookie, from the page's origin.
    WsClient by_cookie;
    // Uses the logs window, so the connection for main stays undisturbed.
    EXPECT_EQ(ws_connect(by_cookie, port(), "/ipc?window=logs", host(), origin(), cookie_text()),
              101u);
    EXPECT_EQ(by_cookie.invoke(3, "echo", {{"from", "cookie"}})["ok"], true);

    // A cookie of the same name planted by another port's page (another path, another value)
    // is sent too, before or after the window's: the window's still opens.
    const std::string planted = name + "=" + std::string(32, '3');
    // Stopping at the first cookie of the name would lock the user out whenever another page's
    // cookie came first, so the right one has to count in either order.
    for (const Headers& tossed :
         {with_cookie(planted + "; " + cookie_text()), with_cookie(cookie_text() + "; " + planted),
          Headers{{http::field::cookie, planted}, {http::field::cookie, cookie_text()}}}) {
        EXPECT_EQ(
            http_request(port(), http::verb::get, "/?window=main", host(), "", "", tossed).status,
            200u);
        EXPECT_EQ(upgrade_status(port(), "/ipc?window=logs", host(), origin(), tossed), 101u);
    }
    // Two wrong values stay wrong: several cookies of the name are not enough, one of them has to
    // match.
    EXPECT_EQ(upgrade_status(port(), "/ipc?window=logs", host(), origin(),
                             with_cookie(planted + "; " + planted)),
              403u);

    // A script connects with its own token, as any window.
    WsClient scripted;
    // The scripts' token works in the address, where the pages' token was refused above.
    EXPECT_EQ(ws_connect(scripted, port(), "/ipc?window=logs&token=" + script, host(), origin()),
              101u);
    EXPECT_EQ(scripted.invoke(2, "echo", {{"from", "script"}})["ok"], true);
    EXPECT_EQ(
        http_request(port(), http::verb::get, "/control/windows?token=" + script, host()).status,
        200u);

    // Both loopback names of the served origin are accepted.
    WsClient local;
    // The origin has to use the same name as the Host header. Either name will do when both agree,
    // while the mixed pair was refused above.
    EXPECT_EQ(
        ws_connect(local, port(), "/ipc" + q("logs"), "localhost:" + p, "http://localhost:" + p),
        101u);
    EXPECT_EQ(
        http_request(port(), http::verb::get, "/?window=main", "localhost:" + p, "", "", cookie())
            .status,
        200u);
}

// The status line's code that `request` gets from another account's process (uid 65534), as
// the parent sees it come back; 0 when it got none.
unsigned status_as_other_user(std::uint16_t port, const std::string& request) {
    // The child writes the first bytes of the reply into this pipe, and the parent reads them.
    int out[2];
    if (::pipe(out) != 0) return 0;
    const pid_t child = ::fork();
    // After a fork in a process with threads, another thread may have held a lock at that moment,
    // such as the allocator's. The child therefore allocates nothing and leaves through _exit, and
    // the request text is built before the fork.
    if (child == 0) {
        // Only calls that are safe in the child of a process with threads.
        ::close(out[0]);
        // The order is needed: groups and gid can be changed only while the process is still root,
        // so the uid goes last.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        // The socket is made after the uid has changed, so it belongs to the other account.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each failing step leaves with a code of its own. The parent sees no bytes in these cases
        // and returns 0, which no test takes for a refusal.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            ::_exit(4);
        // Twelve bytes hold "HTTP/1.1 403": eight for the version, a space and three digits. The
        // parent cuts the status out from position 9.
        char head[12];
        std::size_t got = 0;
        // One read may bring fewer bytes than asked for, so it goes on until the twelve are there
        // or the host closes.
        for (ssize_t n; got < sizeof head && (n = ::read(fd, head + got, sizeof head - got)) > 0;)
            got += static_cast<std::size_t>(n);
        (void)!::write(out[1], head, got);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string head;
    char buffer[16];
    // The loop ends when the child has exited, because the parent closed its own writing end
    // above. With that end still open, this read would wait for ever.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        head.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waited for after the pipe is drained, so the child does not stay behind as a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    // "HTTP/1.1 403"
    return head.size() == 12 ? static_cast<unsigned>(std::stoul(head.substr(9))) : 0;
}

// A cookie or token that leaked to another account's process opens nothing for it, page, IPC
// or control route; the user's own connections with the same go in.
TEST_F(WebHostTest, AnotherAccountsProcessIsRefusedWhateverItShows) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another account needs root";
    start(/*control=*/true);
    // Holds the right host and the right cookie, so the account of the process is the one thing
    // left to refuse.
    const std::string head = "Host: " + host() + "\r\nCookie: " + cookie_text() + "\r\n";
    const std::string upgrade = "Origin: " + origin() +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* what;
        std::string request;
    };
    // The control case shows the scripts' token as well, so each of the three sides gets the
    // credential it would accept.
    const Case cases[] = {
        {"page", "GET /?window=main HTTP/1.1\r\n" + head + "\r\n"},
        {"ipc", "GET /ipc?window=logs HTTP/1.1\r\n" + head + upgrade + "\r\n"},
        {"control", "GET /control/windows" + q("main") + " HTTP/1.1\r\n" + head + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_as_other_user(port(), c.request), 403u) << c.what;
    // The same cookie from the test's own account goes in, which ties the refusals above to the
    // other uid.
    EXPECT_EQ(
        http_request(port(), http::verb::get, "/?window=main", host(), "", "", cookie()).status,
        200u);
    EXPECT_EQ(upgrade_status(port(), "/ipc?window=logs", host(), origin(), cookie()), 101u);
}

TEST_F(WebHostTest, ServesPageAndFilesWithTypesAndBrotli) {
    start(/*control=*/false);
    const auto assets = morvik_ui::assets();
    // Without this check a missing page would go unnoticed, as the loop below tests just what the
    // table holds.
    ASSERT_TRUE(assets.contains("/index.html"));
    for (const auto& [key, asset] : assets) {
        auto plain = framework::decompress_asset(asset);
        ASSERT_TRUE(plain) << key;
        // The page is asked for by its window, the other files by their own path.
        const std::string target = key == "/index.html" ? "/?window=main" : key;
        // The stored bytes unchanged: a client that takes Brotli gets them as they are, without
        // another round of packing.
        const std::string packed(reinterpret_cast<const char*>(asset.brotli.data()),
                                 asset.brotli.size());
        struct Case {
            std::string accept;
            std::string encoding;
            std::string body;
        };
        // A missing header means the plain text. A q of 0 forbids Brotli although the name is
        // there, any higher q allows it, and the name counts in capitals too.
        const Case cases[] = {{"", "", *plain},
                              {"gzip, deflate, br, zstd", "br", packed},
                              {"br;q=0, gzip", "", *plain},
                              {"BR;q=0.5", "br", packed}};
        for (const auto& c : cases) {
            Reply r = http_request(port(), http::verb::get, target, host(), c.accept, "", cookie());
            EXPECT_EQ(r.status, 200u) << key << " " << c.accept;
            EXPECT_EQ(r.content_type, asset.mime) << key;
            EXPECT_EQ(r.content_encoding, c.encoding) << key << " " << c.accept;
            EXPECT_EQ(r.body, c.body) << key << " " << c.accept;
            // The page, which the cookie opens, is never drawn inside another page.
            EXPECT_EQ(r.frame_options, key == "/index.html" ? "DENY" : "") << key;
        }
    }
    // Each miss shows a valid host and cookie, so its 404 is about the path. The one with dots
    // must not be resolved to the page, and the control route must look absent while the surface
    // is off.
    const struct {
        std::string target;
        unsigned status;
    } misses[] = {
        {"/assets/none.js", 404},
        {"/?window=nobody", 404},
        {"/etc/passwd", 404},
        {"/assets/../index.html", 404},
        {"/control/windows?token=" + m_host->script_token(), 404}, // control surface is off
    };
    for (const auto& m : misses)
        EXPECT_EQ(http_request(port(), http::verb::get, m.target, host(), "", "", cookie()).status,
                  m.status)
            << m.target;
    // With the right cookie, so it is the method that gets refused.
    EXPECT_EQ(
        http_request(port(), http::verb::post, "/?window=main", host(), "", "{}", cookie()).status,
        405u);
}

TEST_F(WebHostTest, InvokeRoundTripWithChannelBeforeAnswer) {
    start(/*control=*/false);
    WsClient page;
    ASSERT_EQ(ws_connect(page, port(), "/ipc" + q("main"), host(), origin()), 101u);
    // The first frame after connecting tells the page its window's state, before it has asked for
    // anything. Tests that read with next have to take it off first.
    EXPECT_EQ(page.next(), (Json{{"kind", "window"}, {"visible", false}, {"focused", false}}));

    // The accented letter checks that text outside ASCII survives both directions.
    EXPECT_EQ(
        page.invoke(1, "echo", {{"a", 1}, {"b", "é"}}),
        (Json{{"kind", "answer"}, {"id", 1}, {"ok", true}, {"value", {{"a", 1}, {"b", "é"}}}}));

    // A channel is passed as an object holding the number the page chose, here 9. Each item comes
    // back under that number with an index counting from 0.
    page.send(Json{{"kind", "invoke"},
                   {"id", 2},
                   {"cmd", "count"},
                   {"args", {{"n", 3}, {"on_item", {{"__channel__", 9}}}}}});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(page.next_ipc(),
                  (Json{{"kind", "channel"}, {"channel", 9}, {"index", i}, {"message", i}}));
    // The answer follows the last item, so a page can take it as the end of the stream.
    EXPECT_EQ(page.next_ipc(), (Json{{"kind", "answer"}, {"id", 2}, {"ok", true}, {"value", 3}}));

    Json unknown = page.invoke(3, "no_such_command");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"], framework::unknown_command_error("no_such_command"));

    // The logs page holds no permission: a framework command is refused, the program's run.
    WsClient logs;
    ASSERT_EQ(ws_connect(logs, port(), "/ipc" + q("logs"), host(), std::nullopt), 101u);
    // The manifest gives logs no permissions. The refusal comes as a normal answer, and the
    // connection goes on to serve the next command.
    EXPECT_EQ(logs.invoke(1, "fw:window.hide")["ok"], false);
    EXPECT_EQ(logs.invoke(2, "echo")["ok"], true);
}

TEST_F(WebHostTest, PageLearnsWhenItsWindowIsShownAndHidden) {
    start(/*control=*/false);
    WsClient page;
    ASSERT_EQ(ws_connect(page, port(), "/ipc" + q("main"), host(), origin()), 101u);
    // Takes the opening frame off the stream, so the next one read is the result of show.
    EXPECT_EQ(page.next()["visible"], false);
    auto window = m_app->handle().window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->show());
    Json shown = page.next();
    EXPECT_EQ(shown["kind"], "window");
    EXPECT_EQ(shown["visible"], true);
    ASSERT_TRUE(window->hide());
    // Frames that still say visible are skipped until the hidden one comes, so the test does not
    // depend on how many state changes a hide sends. Each of them must still be a window frame.
    for (Json j = page.next();; j = page.next()) {
        ASSERT_EQ(j["kind"], "window");
        if (j["visible"] == false) break;
    }
}

TEST_F(WebHostTest, OversizedFrameClosesOnlyThatConnection) {
    start(/*control=*/false);
    WsClient main_page, logs;
    ASSERT_EQ(ws_connect(main_page, port(), "/ipc" + q("main"), host(), origin()), 101u);
    ASSERT_EQ(ws_connect(logs, port(), "/ipc" + q("logs"), host(), origin()), 101u);
    // Reads the opening frame, so the failing read below can only be about the oversized text.
    EXPECT_EQ(main_page.next()["kind"], "window");

    // One byte more than the limit, the smallest size that has to be refused.
    main_page.send(std::string(framework::k_max_frame_bytes + 1, 'x'));
    beast::flat_buffer buffer;
    beast::error_code ec;
    main_page.ws.read(buffer, ec);
    EXPECT_TRUE(ec);
    // The other window's connection still answers, so the host closed one session and not its
    // listener or its loop.
    EXPECT_EQ(logs.invoke(1, "echo", {{"ok", true}})["value"], (Json{{"ok", true}}));
}

TEST_F(WebHostTest, SecondConnectionReplacesFirst) {
    start(/*control=*/false);
    WsClient first, second;
    ASSERT_EQ(ws_connect(first, port(), "/ipc" + q("main"), host(), origin()), 101u);
    // Besides showing that the first connection works, this takes its opening window frame off, so
    // the close is what the next read meets.
    EXPECT_EQ(first.invoke(1, "echo")["ok"], true);
    ASSERT_EQ(ws_connect(second, port(), "/ipc" + q("main"), host(), origin()), 101u);

    beast::flat_buffer buffer;
    beast::error_code ec;
    first.ws.read(buffer, ec);
    // This error means a proper WebSocket close arrived, not a broken TCP connection, so the page
    // can tell that it was ended on purpose.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(second.invoke(1, "echo", {{"n", 2}})["value"], (Json{{"n", 2}}));
}

TEST_F(WebHostTest, ControlSurfaceWhenEnabled) {
    start(/*control=*/true);
    const std::string t = "?token=" + m_host->script_token();
    Reply windows = http_request(port(), http::verb::get, "/control/windows" + t, host());
    ASSERT_EQ(windows.status, 200u);
    EXPECT_EQ(windows.content_type, "application/json");
    // The model is an object keyed by window label.
    Json model = Json::parse(windows.body);
    EXPECT_EQ(model["main"]["visible"], false);
    EXPECT_TRUE(model.contains("logs"));

    // An empty reply means that the text of the answer is not compared, just its status and
    // whether it holds an error.
    const struct {
        http::verb method;
        std::string path;
        std::string body;
        unsigned status;
        std::string reply;
    } cases[] = {
        {http::verb::post, "/control/echo", R"({"x":[1,2]})", 200, R"({"got":{"x":[1,2]}})"},
        {http::verb::post, "/control/echo", R"({"fail":1})", 400, R"({"error":"asked to fail"})"},
        {http::verb::post, "/control/echo", "{not json", 400, ""},
        {http::verb::post, "/control/echo", R"({"a":1,"a":2})", 400, ""},
        {http::verb::get, "/control/echo", "", 404, ""},
        {http::verb::post, "/control/tray", R"({"id":"quit"})", 404, ""},
        {http::verb::post, "/control/tray", R"({"id":7})", 400, ""},
        {http::verb::get, "/control/nothing", "", 404, ""},
        {http::verb::post, "/control/echo", R"({"throw":1})", 500, ""}, // the loop lives on
        // A shortcut as an object or as its text.
        {http::verb::post, "/control/hotkey", R"({"mods":["ctrl"],"code":"KeyA"})", 200,
         R"({"delivered":true})"},
        {http::verb::post, "/control/hotkey",
         R"({"mods":["ctrl"],"code":"KeyA","state":"released"})", 200, R"({"delivered":true})"},
        {http::verb::post, "/control/hotkey", R"("ctrl+KeyA")", 200, R"({"delivered":true})"},
        {http::verb::post, "/control/hotkey", R"("alt+KeyA")", 200, R"({"delivered":false})"},
        {http::verb::post, "/control/hotkey", R"("ctrl+Nope")", 400,
         R"({"error":"unknown key: Nope"})"},
        {http::verb::post, "/control/hotkey", "7", 400,
         R"({"error":"body must be an object or a string like \"ctrl+KeyA\""})"},
    };
    for (const auto& c : cases) {
        Reply r = http_request(port(), c.method, c.path + t, host(), "", c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply) << c.path;
        }
        // Every answer other than 200 must be a JSON object with an error, and a 200 must have
        // none. Parsing without exceptions turns a body that is not JSON into a value that
        // contains nothing, so such a refusal fails here instead of throwing.
        EXPECT_TRUE(Json::parse(r.body, nullptr, false).contains("error") == (c.status != 200))
            << c.path;
    }
}

TEST_F(WebHostTest, ASlowControlRouteLeavesThePagesAnswering) {
    start(/*control=*/true);
    const std::string t = "?token=" + m_host->script_token();
    // Runs on another thread, because the request blocks until the route is let go.
    auto slow = std::async(std::launch::async, [&] {
        return http_request(port(), http::verb::post, "/control/wait" + t, host(), "", "{}");
    });
    // Without this wait the page might be answered before the slow route had even begun, and the
    // test would show nothing.
    m_entered.get_future().wait();

    WsClient page;
    ASSERT_EQ(ws_connect(page, port(), "/ipc" + q("main"), host(), std::nullopt), 101u);
    // Also on its own thread: if the host were blocked, the wait below would run out instead of
    // hanging the test.
    auto answer = std::async(std::launch::async, [&] {
        return page.invoke(1, "echo", {{"during", true}});
    });
    // Ten seconds is well below the 30 the route holds out by itself, so an answer in this time
    // came while the route was still held.
    const bool answered_while_held =
        answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A wait of zero only looks. Together with the line above it shows that the two requests
    // overlapped.
    const bool slow_still_pending =
        slow.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    // Let go before anything is checked. The futures from std::async wait for their threads when
    // destroyed, so the held request has to be able to end first.
    m_let_go.set_value();
    EXPECT_TRUE(answered_while_held);
    EXPECT_TRUE(slow_still_pending);
    EXPECT_EQ(answer.get()["value"], (Json{{"during", true}}));
    // The held request is answered once its route is done, and the connection serves on.
    const Reply held = slow.get();
    EXPECT_EQ(held.status, 200u);
    EXPECT_EQ(held.body, R"({"released":true})");
    EXPECT_EQ(http_request(port(), http::verb::get, "/control/windows" + t, host()).status, 200u);
}

// A page that answers, as a check that the host still serves after an attack.
void expect_normal_invoke(std::uint16_t port, const std::string& target, const std::string& host) {
    // Its connection closes on return, so a caller that looks at the host's counters right
    // afterwards may still find it there.
    WsClient page;
    ASSERT_EQ(ws_connect(page, port, target, host, std::nullopt), 101u);
    EXPECT_EQ(page.invoke(1, "echo", {{"still", "here"}})["value"], (Json{{"still", "here"}}));
}

TEST_F(WebHostTest, HalfSentHeadsAreDroppedAtTheirDeadlineAndCapped) {
    framework::WebHostOptions options;
    // Short enough for the test to see the deadlines pass, and below the number of connections the
    // cap has to handle.
    options.request_timeout = std::chrono::milliseconds(300);
    options.max_untrusted_connections = 8;
    start_with(options);
    struct Case {
        const char* name;
        std::string sent;
    };
    // Each one stops at a different point of a request, from no byte at all to a body with 2 of
    // its 10 bytes, so the deadline has to cover every stage.
    const std::vector<Case> cases{
        {"nothing at all", ""},
        {"half a request line", "GET /?window=ma"},
        {"a head without its end", "GET /" + q("main") + " HTTP/1.1\r\nHost: " + host() + "\r\n"},
        {"an upgrade without its end", "GET /ipc" + q("main") + " HTTP/1.1\r\nHost: " + host() +
                                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"},
        {"a body shorter than its length",
         "POST /x HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\nab"},
    };
    asio::io_context io;
    // Keeps the sockets open on this side, so any close seen later is the host's doing.
    std::vector<std::unique_ptr<tcp::socket>> idle;
    // Four rounds of five cases make 20 connections against a cap of 8, so the host has to close
    // some before their deadline.
    for (int round = 0; round < 4; ++round) {
        for (const auto& c : cases) {
            auto socket = std::make_unique<tcp::socket>(io);
            socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
            if (!c.sent.empty()) asio::write(*socket, asio::buffer(c.sent));
            idle.push_back(std::move(socket));
        }
    }
    // Answered means every connection made before it has been accepted.
    expect_normal_invoke(port(), "/ipc" + q("main"), host());
    EXPECT_LE(m_host->stats().untrusted, options.max_untrusted_connections);
    // One more than the cap, for the page that was just served.
    EXPECT_LE(m_host->stats().http_connections, options.max_untrusted_connections + 1);

    // Every one of them is closed by the host: at once when it made room, else at its deadline.
    for (auto& socket : idle) {
        // The host may send an error response before it closes, so bytes are read and dropped
        // until the end comes.
        char byte = 0;
        beast::error_code ec;
        for (;;) {
            socket->read_some(asio::buffer(&byte, 1), ec);
            if (ec) break;
        }
        // A close shows as an end of file or, when unread data was left, as a reset. Both count.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    expect_normal_invoke(port(), "/ipc" + q("main"), host());
    // The closed connections have to leave the count as well, or the cap would fill up over time
    // and shut out new ones.
    EXPECT_EQ(m_host->stats().untrusted, 0u);
}

TEST_F(WebHostTest, APageThatStopsReadingIsClosedAtTheOutboundCap) {
    framework::WebHostOptions options;
    // 256 KiB, against the 256 texts of 64 KiB asked for below, which make 16 MiB or 64 times the
    // cap.
    options.max_outbound_bytes = 256 * 1024;
    start_with(options);
    WsClient stalled;
    ASSERT_EQ(ws_connect(stalled, port(), "/ipc" + q("main"), host(), origin()), 101u);
    // Started before the request, since the line about the stalled window is written while the
    // texts are being queued.
    testing::internal::CaptureStderr();
    // Far more than the cap and the socket buffers together; the page never reads meanwhile.
    stalled.send(
        Json{{"kind", "invoke"},
             {"id", 1},
             {"cmd", "blob"},
             {"args", {{"n", 256}, {"bytes", 64 * 1024}, {"on_item", {{"__channel__", 1}}}}}});
    beast::error_code ec;
    std::size_t received = 0;
    // Takes what was already on its way until the connection ends, one message at a time. The
    // buffer is emptied each round, as a read appends to it.
    for (beast::flat_buffer buffer; !ec; buffer.clear())
        received += stalled.ws.read(buffer, ec);
    const std::string log = testing::internal::GetCapturedStderr();
    // Fewer bytes than the 16 MiB asked for means the host cut the stream short instead of
    // queueing it whole.
    EXPECT_LT(received, 256u * 64 * 1024);
    // The highest amount ever queued, so a short rise above the cap would show here even after the
    // queue was gone.
    EXPECT_LE(m_host->stats().outbound_high_water, options.max_outbound_bytes);
    EXPECT_NE(log.find("web host: window \"main\" stopped reading"), std::string::npos) << log;
    // The page reconnects as after a reload.
    expect_normal_invoke(port(), "/ipc" + q("main"), host());
    EXPECT_LE(m_host->stats().ipc_sessions,
              1u); // the stalled one is gone; the new one may be closing
}

TEST_F(WebHostTest, OutOfDescriptorsTheHostMakesRoomInsteadOfSpinning) {
    framework::WebHostOptions options;
    // With the usual short deadline the idle connections would go by themselves, and the test
    // could not tell that from making room.
    options.request_timeout = std::chrono::minutes(5); // only making room can free a descriptor
    options.accept_backoff = std::chrono::milliseconds(10);
    start_with(options);
    asio::io_context io;
    // Four connections with an unfinished request and no token, the ones the host may give up.
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 4; ++i) {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        asio::write(*socket, asio::buffer(std::string("GET /")));
        idle.push_back(std::move(socket));
    }
    expect_normal_invoke(port(), "/ipc" + q("main"), host()); // all four are accepted by now
    // The page's socket exists before the limit drops, so only the host's accept runs short.
    tcp::socket page(io);
    // Opening takes the descriptor now; the connect further down needs no new one.
    page.open(tcp::v4());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    // The limit is about descriptor numbers, not about how many are open, so the highest number in
    // use is what counts.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = saved;
    // The limit is one past the highest number allowed. With 20 as the highest, 21 keeps every
    // open descriptor usable and permits none above.
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers; // every free number below the limit, so nothing new can open
    // Gaps below the limit could still be handed out, so dup fills them until it fails.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        fillers.push_back(fd);
    // Has to run before anything that may return early. Otherwise the later tests in this process
    // would run with the low limit.
    const auto release = [&] {
        for (int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    };

    // The kernel completes the connection in the listener's queue, so this succeeds although the
    // host has no descriptor to accept it with yet.
    page.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    http::request<http::string_body> req{http::verb::get, "/?window=main", 11};
    req.set(http::field::host, host());
    req.set(http::field::cookie, cookie_text());
    http::write(page, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    // An answer can come only after the host has closed an idle connection and accepted this one
    // with the number it freed.
    http::read(page, buffer, res, ec);
    release();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    char byte = 0;
    idle.front()->read_some(asio::buffer(&byte, 1), ec); // the oldest without the token made room
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(WebHostTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
    start(/*control=*/false);
    rlimit limit{};
    // The host runs inside the test's process, so the process's own limit shows what starting it
    // did.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

// Whether `path` is of `type` and `mode` (permission bits), owned by this user, not a link.
::testing::AssertionResult private_entry(const std::filesystem::path& path, mode_t type,
                                         mode_t mode) {
    // lstat looks at the entry itself, so a link fails the type check even when it leads to a
    // fitting file. The mask includes the setuid, setgid and sticky bits, so the mode has to match
    // exactly.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " missing";
    if ((st.st_mode & S_IFMT) != type || (st.st_mode & 07777) != mode || st.st_uid != ::geteuid())
        return ::testing::AssertionFailure() << path << " has mode " << std::oct << st.st_mode;
    return ::testing::AssertionSuccess();
}

std::string file_text(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty text, which then fails the caller's comparison.
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(WebHostTest, PrintsLaunchFilesAndTheScriptTokenNeverAPageToken) {
    start(/*control=*/false);
    // Any answered request means the loop runs, so the lines are out.
    ASSERT_EQ(
        http_request(port(), http::verb::get, "/?window=main", host(), "", "", cookie()).status,
        200u);
    const std::string token = m_host->token();
    const std::string script = m_host->script_token();
    // Both are 32 lower-case hex digits, which need no escaping in an address, a cookie or a form.
    for (const auto& t : {token, script}) {
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(token, script);
    const auto main_file = m_host->launch_file("main");
    const auto dir = main_file.parent_path();
    // The whole output is compared, as scripts read it by line: one line per window with its
    // launch file, then the address with the token's file, then the scripts' token.
    EXPECT_EQ(m_out.str(), "window main " + main_file.string() + "\nwindow logs " +
                               m_host->launch_file("logs").string() +
                               "\nscript http://127.0.0.1:" + std::to_string(port()) + " " +
                               m_host->script_token_file().string() + "\ntoken " + script + "\n");
    // The pages' token stays out of the output; it is found in the launch files, which only this
    // user may read.
    EXPECT_EQ(m_out.str().find(token), std::string::npos);
    EXPECT_EQ(dir, m_host->script_token_file().parent_path());
    EXPECT_TRUE(private_entry(dir, S_IFDIR, 0700));
    // The prefix matters beyond its looks: the next start finds leftover folders by it.
    EXPECT_TRUE(dir.filename().string().starts_with("dev.morvik.test-web-")) << dir;
    for (const auto& label : {"main", "logs"}) {
        const auto file = m_host->launch_file(label);
        EXPECT_TRUE(private_entry(file, S_IFREG, 0600));
        // The file posts the pages' token to the launch step, which leads to the window's
        // address, with no token in it.
        EXPECT_EQ(m_host->window_url(label),
                  "http://127.0.0.1:" + std::to_string(port()) + "/?window=" + label);
        const std::string text = file_text(file);
        // The four parts make the file work alone: the form names the launch step, the two hidden
        // fields carry the window and the token, and the script submits it on opening.
        for (const std::string& part :
             {"<form method=\"post\" action=\"http://127.0.0.1:" + std::to_string(port()) +
                  "/launch\">",
              std::string("<input type=\"hidden\" name=\"window\" value=\"") + label + "\">",
              "<input type=\"hidden\" name=\"token\" value=\"" + token + "\">",
              std::string("<script>document.forms[0].submit();</script>")})
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_TRUE(private_entry(m_host->script_token_file(), S_IFREG, 0600));
    EXPECT_EQ(file_text(m_host->script_token_file()), script + "\n");

    // Stopped by hand here, because the exit code and the folder's removal can be checked only
    // after the run has ended.
    stop();
    EXPECT_EQ(m_code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the launch files outlive the run";
    // This host is not started, so the tokens already differ from its construction on.
    framework::WebHost other;
    EXPECT_NE(other.token(), token);
    EXPECT_NE(other.script_token(), script);
}

// What the launch file posts: the pages' token, swapped for the cookie, and the step on to the
// window's address.
TEST_F(WebHostTest, TheLaunchStepSwapsThePagesTokenForACookie) {
    start(/*control=*/false);
    const Headers form = {{http::field::content_type, "application/x-www-form-urlencoded"}};
    // The form type is added to whatever headers a case brings, so a case can set an origin and
    // still post a proper form.
    auto launch = [&](const std::string& body, Headers headers = {}) {
        headers.insert(headers.end(), form.begin(), form.end());
        return http_request(port(), http::verb::post, "/launch", host(), "", body, headers);
    };
    const Reply ok = launch("window=main&token=" + m_host->token());
    EXPECT_EQ(ok.status, 200u);
    // The port in the name keeps two hosts on one machine from overwriting each other's cookie, as
    // browsers do not separate cookies by port. HttpOnly keeps it from page scripts.
    EXPECT_EQ(ok.set_cookie, "morvik-" + std::to_string(port()) + "=" + m_host->token() +
                                 "; Path=/; HttpOnly; SameSite=Strict");
    // A same-site step: a Strict cookie is not sent on the request that follows a cross-site
    // one, such as the file's post.
    EXPECT_NE(ok.body.find(R"(<meta http-equiv="refresh" content="0;url=/?window=main">)"),
              std::string::npos)
        << ok.body;
    // replace leaves no entry for the launch step in the tab's history, so going back does not
    // return to it.
    EXPECT_NE(ok.body.find(R"(<script>location.replace("/?window=main");</script>)"),
              std::string::npos)
        << ok.body;
    // The token travels in the cookie alone and must not end up in the page's text.
    EXPECT_EQ(ok.body.find(m_host->token()), std::string::npos);
    // The launch file's page is a file: its origin is opaque.
    EXPECT_EQ(
        launch("token=" + m_host->token() + "&window=logs", {{http::field::origin, "null"}}).status,
        200u);

    // The requests are made while this table is built, one after the other, and judged in the loop
    // below. The token is right in the unknown window's case, so its 404 tells nothing to someone
    // without it.
    const struct {
        const char* what;
        Reply reply;
        unsigned status;
    } refused[] = {
        {"wrong token", launch("window=main&token=" + std::string(32, '0')), 403},
        {"scripts' token", launch("window=main&token=" + m_host->script_token()), 403},
        {"no token", launch("window=main"), 403},
        {"unknown window", launch("window=nobody&token=" + m_host->token()), 404},
        {"another site's page",
         launch("window=main&token=" + m_host->token(),
                {{http::field::origin, "http://evil.test"}}),
         403},
        {"not a form",
         http_request(port(), http::verb::post, "/launch", host(), "", "{}",
                      {{http::field::content_type, "application/json"}}),
         415},
        {"a GET", http_request(port(), http::verb::get, "/launch", host()), 405},
        {"a body past the launch cap",
         launch("window=main&token=" + m_host->token() +
                "&pad=" + std::string(framework::k_max_launch_body, 'x')),
         403},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(r.reply.status, r.status) << r.what;
        // A refusal must not hand out the cookie, whatever its status.
        EXPECT_EQ(r.reply.set_cookie, "") << r.what;
    }
}

// Pages of other ports of 127.0.0.1 may set cookies of any name for it, the window's own name
// too: the window opens while the headers a browser can send fit, and past them, as with a
// wrong cookie, the page says what to do.
TEST_F(WebHostTest, OtherPagesCookiesNeverLockTheWindowOut) {
    start(/*control=*/false);
    // Each cookie ends with a separator, so the window's own can be appended behind the others,
    // where it is the last to be read.
    const auto cookies = [](std::size_t count, std::size_t bytes) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += "other" + std::to_string(i) + "=" + std::string(bytes, 'c') + "; ";
        return text;
    };
    // Answered: the launch files are written.
    ASSERT_EQ(http_request(port(), http::verb::get, "/favicon.ico", host()).status, 404u);
    // A refused page has to name this path, as opening the file again is how the user gets a new
    // cookie.
    const std::string launch_file = m_host->launch_file("main").string();
    // 15 cookies of 4000 bytes stay below the header cap, while 20 of them, 80,000 bytes of
    // values, go past it and get 431 with advice.
    const struct {
        const char* what;
        std::string cookie;
        unsigned status;
        std::string says;
    } cases[] = {
        {"four 4000-byte cookies", cookies(4, 4000) + cookie_text(), 200, ""},
        {"60 KiB of them", cookies(15, 4000) + cookie_text(), 200, ""},
        {"past the cap", cookies(20, 4000) + cookie_text(), 431, "Clear the cookies of 127.0.0.1"},
        {"a junk cookie of the window's name", m_host->cookie_name() + "=junk", 403,
         "<code>" + launch_file + "</code>"},
        {"junk beside the right one",
         m_host->cookie_name() + "=junk; " + cookie_text() + "; " + m_host->cookie_name() + "=x",
         200, ""},
    };
    for (const auto& c : cases) {
        // As a browser sends it: one Cookie line, however long.
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        asio::write(socket, asio::buffer("GET /?window=main HTTP/1.1\r\nHost: " + host() +
                                         "\r\nCookie: " + c.cookie + "\r\n\r\n"));
        beast::flat_buffer buffer;
        http::response<http::string_body> r;
        beast::error_code ec;
        // A refused request must still get a whole response, so an error here fails the test: the
        // user would see a broken connection instead of the advice.
        http::read(socket, buffer, r, ec);
        ASSERT_FALSE(ec) << c.what << ": " << ec.message();
        EXPECT_EQ(r.result_int(), c.status) << c.what;
        if (!c.says.empty()) {
            // The advice is meant for a person in a browser, so it has to come as a page.
            EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8") << c.what;
            EXPECT_NE(r.body().find(c.says), std::string::npos) << c.what << ": " << r.body();
        }
    }
}

// A request without a token is judged on its head: refused before a byte of its body is sent,
// so a crowd of them holds no memory. One that shows a token keeps today's cap.
TEST_F(WebHostTest, ATokenlessRequestIsRefusedBeforeItsBody) {
    start(/*control=*/true);
    const std::string p = std::to_string(port());
    // Sends the head and then just waits, so a response can only rest on the head. A host that
    // waited for the body would leave this read without one; 0 stands for a connection closed
    // without a response.
    auto head_only = [&](const std::string& head) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        asio::write(socket, asio::buffer(head));
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        beast::error_code ec;
        http::read(socket, buffer, res, ec);
        return ec ? 0u : res.result_int();
    };
    // A length exactly at the cap is allowed in itself, so the 403 in these cases comes from the
    // missing token and not from the size.
    const std::string big = std::to_string(framework::k_max_frame_bytes);
    // The chunked case names no length at all, so the host cannot lean on Content-Length to refuse
    // it. The last case has a token and one byte too many, and gets 413 instead of 403.
    const struct {
        const char* what;
        std::string head;
        unsigned status;
    } cases[] = {
        {"a page",
         "POST /?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: " + big +
             "\r\n\r\n",
         403},
        {"a file",
         "PUT /assets/x.js HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: " + big +
             "\r\n\r\n",
         403},
        {"a control route",
         "POST /control/echo HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: " + big +
             "\r\n\r\n",
         403},
        {"a chunked body",
         "POST /control/echo HTTP/1.1\r\nHost: 127.0.0.1:" + p +
             "\r\nTransfer-Encoding: chunked\r\n\r\n",
         403},
        {"a launch past its cap",
         "POST /launch HTTP/1.1\r\nHost: 127.0.0.1:" + p +
             "\r\nContent-Type: application/x-www-form-urlencoded"
             "\r\nContent-Length: " +
             std::to_string(framework::k_max_launch_body + 1) + "\r\n\r\n",
         403},
        {"a foreign host with the token",
         "POST /control/echo?token=" + m_host->script_token() +
             " HTTP/1.1\r\nHost: 127.0.0.2:" + p + "\r\nContent-Length: 10\r\n\r\n",
         403},
        {"another site's page with the token",
         "POST /control/echo?token=" + m_host->script_token() +
             " HTTP/1.1\r\nHost: 127.0.0.1:" + p +
             "\r\nOrigin: http://evil.test"
             "\r\nContent-Length: 10\r\n\r\n",
         403},
        // Past the cap a request with the token is refused from its head too, as before.
        {"a body past the cap with the token",
         "POST /control/echo?token=" + m_host->script_token() +
             " HTTP/1.1\r\nHost: 127.0.0.1:" + p +
             "\r\nContent-Length: " + std::to_string(framework::k_max_frame_bytes + 1) + "\r\n\r\n",
         413},
    };
    for (const auto& c : cases)
        EXPECT_EQ(head_only(c.head), c.status) << c.what;
    // With the token, a body up to the cap is read and answered.
    const std::string body =
        R"({"pad":")" + std::string(framework::k_max_frame_bytes - 20, 'x') + "\"}";
    // The body is 10 bytes below the cap: 8 before the padding, the cap less 20 of padding, and 2
    // after it.
    const Reply whole =
        http_request(port(), http::verb::post, "/control/echo?token=" + m_host->script_token(),
                     host(), "", body);
    EXPECT_EQ(whole.status, 200u);
    // Compared inside EXPECT_TRUE, so a failure prints the body's size and not the whole long
    // text.
    EXPECT_TRUE(whole.body == R"({"got":)" + body + "}") << whole.body.size();
}

// Across a restart the next image takes the listening socket and the pages' token, so the port
// is never free and the tabs' cookie still opens their pages.
TEST_F(WebHostTest, AHandedOverSocketKeepsThePortAndThePagesToken) {
    // What a first image hands over, read back as the next one reads it.
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);
    // The bind left the port at 0, so the system's choice has to be read back.
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t handed_port = ntohs(address.sin_port);
    const std::string token(32, 'a');
    // Gives the whole "NAME=value" entry, as it would stand in the next image's environment. The
    // value is cut out below to set it by hand.
    auto variable = framework::WebHandover::variable_for(listening, token);
    ASSERT_TRUE(variable) << variable.error();
    ASSERT_TRUE(variable->starts_with(std::string(framework::k_handover_env) + "="));
    const auto value = variable->substr(variable->find('=') + 1);
    std::shared_ptr<framework::WebHandover> handover;
    {
        // Lasts for this block, so the variable is set just while take reads it.
        EnvVar env(framework::k_handover_env, value.c_str());
        handover = framework::WebHandover::take();
        EXPECT_EQ(std::getenv(framework::k_handover_env), nullptr) << "a child would inherit it";
    }
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->port(), handed_port);
    EXPECT_EQ(handover->token(), token);
    // Closed on exec again: no child of this image inherits the socket.
    EXPECT_EQ(::fcntl(listening, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The port is given together with the handed-over socket and has to be the one that socket is
    // bound to.
    start_with({.port = handed_port, .handover = handover});
    EXPECT_EQ(port(), handed_port);
    // The host keeps the token it was handed instead of its own, so a cookie from before the
    // restart still matches.
    EXPECT_EQ(m_host->token(), token);
    EXPECT_EQ(
        http_request(port(), http::verb::get, "/?window=main", host(), "", "", cookie()).status,
        200u);

    // Anything else the variable names is refused, and a descriptor that is no listening
    // socket is left open.
    int other[2];
    // A pipe holding a proper token, so in the last case below the first descriptor is the only
    // thing wrong.
    int with_token[2];
    ASSERT_EQ(::pipe(other), 0);
    ASSERT_EQ(::pipe(with_token), 0);
    ASSERT_EQ(::write(with_token[1], token.data(), token.size()), 32);
    ::close(with_token[1]);
    // The value is a pair of descriptors, the listening socket and the one the token is read from.
    // The cases go from no number, through a single one and pairs that do not fit, to a pipe in
    // the socket's place.
    for (const std::string& bad :
         {std::string("x"), std::string("3"), std::string("1,2"), std::string("7,7"),
          std::to_string(other[0]) + "," + std::to_string(with_token[0])}) {
        EnvVar env(framework::k_handover_env, bad.c_str());
        EXPECT_EQ(framework::WebHandover::take(), nullptr) << bad;
        // A refused variable is removed too, so it does not reach child processes either.
        EXPECT_EQ(std::getenv(framework::k_handover_env), nullptr) << bad;
    }
    // The number may belong to something else in the process, so a refused descriptor must still
    // be open afterwards.
    EXPECT_GE(::fcntl(other[0], F_GETFD), 0);
    ::close(other[0]);
    ::close(other[1]);
}

// A run killed with SIGKILL leaves its launch folder; the next start removes it, and leaves the
// folder of a run that is still alive.
TEST_F(WebHostTest, AStartRemovesTheLaunchFoldersOfKilledRunsOnly) {
    auto place =
        framework::PrivateDir::create(std::filesystem::temp_directory_path(), "web-launch-test-");
    ASSERT_TRUE(place) << place.error();
    // Makes the host put its launch folder into place, where the test has prepared the two others.
    EnvVar runtime("XDG_RUNTIME_DIR", place->path().c_str());
    // Carries the host's prefix but is made as a plain folder, with no live object behind it, as a
    // killed run leaves it.
    const auto killed = place->path() / "dev.morvik.test-web-Killed";
    std::filesystem::create_directory(killed);
    std::ofstream(killed / "main.html") << "old";
    // Held open by this test for as long as alive exists, which makes it the folder of a running
    // host in the eyes of the start below.
    auto alive = framework::PrivateDir::create(place->path(), "dev.morvik.test-web-");
    ASSERT_TRUE(alive) << alive.error();

    start(/*control=*/false);
    ASSERT_EQ(
        http_request(port(), http::verb::get, "/?window=main", host(), "", "", cookie()).status,
        200u);
    // Shows that the host really used this place; otherwise the two checks below would say nothing
    // about its clean-up.
    EXPECT_EQ(m_host->launch_file("main").parent_path().parent_path(), place->path());
    EXPECT_FALSE(std::filesystem::exists(killed));
    EXPECT_TRUE(std::filesystem::is_directory(alive->path()));
    // Stopped here and not in TearDown, since place and the environment variable go at the end of
    // this body and the host still has its folder inside.
    stop();
}

} // namespace
