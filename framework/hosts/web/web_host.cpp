// The web host's loop, its listening socket, its tokens and launch files, and the hooks the core
// calls.
#include <utility>

#include "web/web_host.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "framework/self_exec.hpp"
#include "web_internal.hpp"

namespace framework {

namespace web {
namespace {

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No entropy source means no secret; refusing to run is the only safe answer.
            std::fprintf(stderr, "web host: getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes)
        hex += fmt::format("{:02x}", b);
    return hex;
}

// Asio opens sockets without close-on-exec; a restarted process inherits only what is handed to
// it (the listening socket), never the connections.
void mark_fds_cloexec() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        const int fd = std::atoi(name.c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// Every page, asset fetch and WebSocket is a descriptor; take all the system allows us.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

Server::Server(WebHostOptions opts)
    : options(std::move(opts)), token(random_token()), script_token(random_token()) {
    raise_descriptor_limit();
    peers.emplace([this](std::uint64_t id, std::optional<std::uint32_t> owner) {
        asio::post(io, [this, id, owner] { judge(id, owner); });
    });
    beast::error_code ec;
    if (auto handed = std::exchange(options.handover, nullptr);
        handed && (options.port == 0 || options.port == handed->port())) {
        // The port never went free between the images, and the tabs' cookie still opens.
        const int fd = handed->take_socket();
        acceptor.assign(tcp::v4(), fd, ec);
        if (!ec) {
            token = handed->token();
            port = acceptor.local_endpoint().port();
            return;
        }
        ::close(fd);
        ec.clear();
    }
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        bind_error =
            fmt::format("web host: cannot listen on 127.0.0.1:{}: {}", options.port, ec.message());
        return;
    }
    port = acceptor.local_endpoint().port();
}

void Server::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (out_of_descriptors(ec)) {
                // Accepting again at once would spin; free one descriptor and wait a little.
                drop_oldest_untrusted();
                accept_pause.expires_after(options.accept_backoff);
                accept_pause.async_wait([this](beast::error_code wait_ec) {
                    if (!wait_ec) accept();
                });
                return;
            }
        } else {
            beast::error_code local_ec;
            beast::error_code remote_ec;
            const auto local = socket.local_endpoint(local_ec);
            const auto remote = socket.remote_endpoint(remote_ec);
            // Gone already: nobody waits for an answer.
            if (!local_ec && !remote_ec) {
                const std::uint64_t id = next_judged++;
                judged.emplace(id, std::move(socket));
                peers->ask(id, local, remote);
            }
            if (judged.size() >= k_max_judged) {
                accept_waits = true; // `judge` accepts again
                return;
            }
        }
        accept();
    });
}

std::size_t Server::untrusted_total() const {
    std::size_t total = 0;
    for (const auto& [owner, list] : untrusted)
        total += list.size();
    return total;
}

void Server::drop_oldest_untrusted(std::optional<std::uint32_t> owner) {
    // Each connection takes its own entry out of its list when it trusts or ends.
    auto from = owner ? untrusted.find(*owner) : untrusted.end();
    if (!owner) {
        for (auto it = untrusted.begin(); it != untrusted.end(); ++it) {
            if (from == untrusted.end() || it->second.size() > from->second.size()) from = it;
        }
    }
    if (from == untrusted.end() || from->second.empty()) return;
    if (auto oldest = from->second.front().lock()) oldest->drop();
}

void Server::schedule_drain(const std::string& label) {
    if (!started.load(std::memory_order_acquire)) return; // drained when the loop starts
    auto it = windows.find(label);
    if (it == windows.end()) return;
    // On the loop thread (an answer to a frame just received) the frames go out at once; from
    // elsewhere one posted drain picks up everything queued until it runs.
    if (io.get_executor().running_in_this_thread()) return deliver(label);
    if (it->second.drain_posted.exchange(true)) return;
    asio::post(io, [this, label] {
        windows.at(label).drain_posted.store(false);
        deliver(label);
    });
}

void Server::deliver(const std::string& label) {
    auto frames = ctx->drain(label);
    auto session = windows.at(label).session.lock();
    // With no page connected, frames meant for the last page have nobody to reach.
    if (!session || !session->open()) return;
    for (auto& f : frames)
        session->send(std::move(f));
}

std::expected<void, std::string>
Server::write_launch_files(const std::vector<std::string>& labels) {
    const auto& manifest = ctx->handle().manifest();
    const std::string prefix = manifest.identifier + "-web-";
    // Those of runs that were killed (SIGKILL runs no destructor), before this run adds its own.
    remove_dead_private_dirs(prefix);
    auto dir = PrivateDir::create(prefix);
    if (!dir) return std::unexpected(dir.error());
    for (const auto& label : labels) {
        auto written = dir->write(label + ".html",
                                  launch_file_page(manifest.product_name, label, port, token));
        if (!written) return std::unexpected(written.error());
    }
    if (auto written = dir->write("token", script_token + "\n"); !written)
        return std::unexpected(written.error());
    launch_dir.emplace(std::move(*dir));
    return {};
}

std::filesystem::path Server::launch_file(const std::string& label) const {
    return launch_dir ? launch_dir->path() / (label + ".html") : std::filesystem::path{};
}

void Server::bind_context(HostContext& c) {
    if (ctx) return;
    ctx.emplace(c);
    for (const auto& label : ctx->handle().window_labels())
        windows.try_emplace(label);
    started.store(true, std::memory_order_release);
}

void Server::send_window_state(const std::string& label) {
    Json frame = {{"kind", "window"}, {"visible", false}, {"focused", false}};
    if (auto w = ctx->handle().window(label)) {
        frame["visible"] = w->is_visible().value_or(false);
        frame["focused"] = w->is_focused().value_or(false);
    }
    ctx->send_frame(label, frame);
}

void Server::attach(const std::string& label, const std::shared_ptr<IpcSession>& session) {
    auto& slot = windows.at(label);
    if (auto old = slot.session.lock()) {
        // The old page gets what was meant for it, then its connection closes.
        deliver(label);
        old->close();
    }
    slot.session = session;
    ctx->page_connected(label);
    send_window_state(label);
    deliver(label);
}

void Server::detach(const std::string& label, const IpcSession* session) {
    auto& slot = windows.at(label);
    if (slot.session.lock().get() != session) return;
    slot.session.reset();
    // Nobody is there to hear an event until a page connects again.
    ctx->page_closed(label);
}

} // namespace web

struct WebHost::Impl {
    explicit Impl(WebHostOptions o) : server(std::move(o)) {}
    web::Server server;
};

WebHost::WebHost(WebHostOptions options) : m_impl(std::make_shared<Impl>(std::move(options))) {}

WebHost::~WebHost() = default;

std::uint16_t WebHost::port() const { return m_impl->server.port; }

std::string WebHost::token() const { return m_impl->server.token; }

std::string WebHost::script_token() const { return m_impl->server.script_token; }

std::filesystem::path WebHost::launch_file(const std::string& label) const {
    return m_impl->server.launch_file(label);
}

std::filesystem::path WebHost::script_token_file() const {
    const auto& dir = m_impl->server.launch_dir;
    return dir ? dir->path() / "token" : std::filesystem::path{};
}

WebHostStats WebHost::stats() const {
    const auto& s = m_impl->server;
    return {s.http_connections.load(), s.untrusted_count.load(), s.ipc_sessions.load(),
            s.outbound_high_water.load()};
}

std::string WebHost::cookie_name() const { return web::cookie_name(port()); }

std::string WebHost::window_url(const std::string& label) const {
    return fmt::format("http://127.0.0.1:{}/?window={}", port(), label);
}

int WebHost::run_impl(HostContext& ctx) {
    auto& s = m_impl->server;
    if (!s.bind_error.empty()) {
        std::fprintf(stderr, "%s\n", s.bind_error.c_str());
        return 1;
    }
    s.bind_context(ctx);
    const auto labels = ctx.handle().window_labels();

    if (auto ready = ctx.ready(); !ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
        return 1;
    }
    if (auto written = s.write_launch_files(labels); !written) {
        std::fprintf(stderr, "web host: cannot write the windows' launch files: %s\n",
                     written.error().c_str());
        return 1;
    }
    s.accept();
    // The files, never the secret: a browser started on a file has nothing on its command line
    // that opens a page. The scripts' token is for the user's eyes (standard output is theirs).
    for (const auto& label : labels)
        *s.options.out << "window " << label << ' ' << launch_file(label).string() << '\n';
    *s.options.out << "script http://127.0.0.1:" << s.port << ' ' << script_token_file().string()
                   << '\n'
                   << "token " << s.script_token << '\n';
    s.options.out->flush();

    s.io.run();
    s.launch_dir.reset();

    boost::system::error_code ec;
    s.acceptor.close(ec);
    s.accept_pause.cancel();
    for (auto& [label, slot] : s.windows) {
        if (auto session = slot.session.lock()) session->close();
    }
    return s.exit_code.load();
}

void WebHost::post_main_impl(std::function<void()> task) {
    boost::asio::post(m_impl->server.io, std::move(task));
}

void WebHost::quit_impl(int code) {
    m_impl->server.exit_code.store(code);
    m_impl->server.io.stop();
}

void WebHost::restart_impl() {
    auto& s = m_impl->server;
    boost::asio::post(s.io, [&s] {
        // The new image writes its own launch files.
        s.launch_dir.reset();
        web::mark_fds_cloexec();
        std::vector<std::string> env;
        if (auto handed = WebHandover::variable_for(s.acceptor.native_handle(), s.token))
            env.push_back(std::move(*handed));
        else
            std::fprintf(stderr, "restart: the port is not handed over: %s\n",
                         handed.error().c_str());
        const std::string why = exec_self(env);
        std::fprintf(stderr, "restart failed: %s\n", why.c_str());
        s.exit_code.store(1);
        s.io.stop();
    });
}

void WebHost::frames_ready_impl(const std::string& label) { m_impl->server.schedule_drain(label); }

void WebHost::attached_impl(HostContext& ctx) { m_impl->server.bind_context(ctx); }

void WebHost::window_changed_impl(const std::string& label) {
    auto& s = m_impl->server;
    if (s.started.load(std::memory_order_acquire) && s.windows.contains(label))
        s.send_window_state(label);
}

} // namespace framework
