// IPC through the web host against a bare Boost.Beast WebSocket echo, in one run: a command
// round trip (invoke -> answer) and channel throughput (100-byte and 4 KiB messages).
#include <utility>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "framework/app.hpp"
#include "web/web_host.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using framework::Json;

constexpr int k_stream_count = 1000;

// The channel frame the web host sends for message `i`, so both sides move the same bytes.
std::string channel_frame(int i, const std::string& payload) {
    return Json{{"kind", "channel"}, {"channel", 1}, {"index", i}, {"message", payload}}.dump();
}

// ---- the baseline: a WebSocket server that echoes, or streams on "S <count> <size>" ----
class BareEcho {
public:
    BareEcho() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~BareEcho() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : ws(std::move(s)) {
            ws.next_layer().socket().set_option(tcp::no_delay(true));
        }
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer in;
        std::string out;
        std::vector<std::string> batch;
        std::size_t next = 0;

        void start() {
            ws.auto_fragment(false);
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        void read() {
            ws.async_read(in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->out = beast::buffers_to_string(self->in.data());
                self->in.consume(self->in.size());
                if (self->out.starts_with("S ")) {
                    int count = 0;
                    std::size_t size = 0;
                    std::istringstream(self->out.substr(2)) >> count >> size;
                    self->batch.clear();
                    for (int i = 0; i < count; ++i)
                        self->batch.push_back(channel_frame(i, std::string(size, 'x')));
                    self->batch.push_back("done");
                    self->next = 0;
                    return self->write_batch();
                }
                self->ws.async_write(asio::buffer(self->out),
                                     [self](beast::error_code e, std::size_t) {
                                         if (!e) self->read();
                                     });
            });
        }
        void write_batch() {
            if (next == batch.size()) return read();
            ws.async_write(asio::buffer(batch[next]),
                           [self = shared_from_this()](beast::error_code e, std::size_t) {
                               if (e) return;
                               ++self->next;
                               self->write_batch();
                           });
        }
    };

    void accept() {
        m_acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<Session>(std::move(s))->start();
            accept();
        });
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

// ---- the web host with a two-command table ----
class WebApp {
public:
    WebApp() {
        m_host = std::make_shared<framework::WebHost>(framework::WebHostOptions{.out = &m_out});
        framework::Manifest m;
        m.product_name = "Bench";
        m.version = "0";
        m.identifier = "dev.morvik.bench";
        framework::WindowConfig w;
        w.label = "main";
        m.windows.push_back(w);
        m.assets["/index.html"] = framework::Asset{"text/html; charset=utf-8", {}, 0};
        framework::Builder b;
        b.command_table([](const framework::Invoke& inv, framework::Responder done) {
            if (inv.command() == "echo") return done(inv.args());
            if (inv.command() == "stream") {
                auto ch = inv.channel("on_item");
                const auto count = inv.u64_arg("count").value_or(0);
                const std::string payload(inv.u64_arg("size").value_or(0), 'x');
                if (!ch) return done(std::unexpected(ch.error()));
                for (std::uint64_t i = 0; i < count; ++i) ch->send(payload);
                return done(Json(count));
            }
            done(std::unexpected(framework::unknown_command_error(inv.command())));
        });
        auto app = b.build(std::move(m), m_host);
        if (!app) throw std::runtime_error(app.error());
        m_app.emplace(std::move(*app));
        m_thread = std::thread([this] { m_app->run(); });
    }
    ~WebApp() {
        m_app->handle().exit(0);
        m_thread.join();
    }
    std::uint16_t port() const { return m_host->port(); }
    std::string token() const { return m_host->token(); }

private:
    std::ostringstream m_out;
    std::shared_ptr<framework::WebHost> m_host;
    std::optional<framework::App> m_app;
    std::thread m_thread;
};

WebApp& web_app() {
    static WebApp app;
    return app;
}
BareEcho& bare_echo() {
    static BareEcho echo;
    return echo;
}

struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    Client(std::uint16_t port, const std::string& target) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.auto_fragment(false);
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
    }
    void send(const std::string& s) { ws.write(asio::buffer(s)); }
    std::string_view read() {
        buffer.consume(buffer.size());
        ws.read(buffer);
        const auto d = buffer.data();
        return {static_cast<const char*>(d.data()), d.size()};
    }
};

std::unique_ptr<Client> web_client() {
    auto& app = web_app();
    auto c = std::make_unique<Client>(app.port(), "/ipc?window=main&token=" + app.token());
    c->read(); // the window-state frame
    return c;
}

const std::string k_echo_frame = R"({"kind":"invoke","id":1,"cmd":"echo","args":{"text":"hello"}})";

void BM_RoundTrip_WebHost(benchmark::State& state) {
    auto c = web_client();
    for (auto _ : state) {
        c->send(k_echo_frame);
        benchmark::DoNotOptimize(c->read());
    }
}

void BM_RoundTrip_BareEcho(benchmark::State& state) {
    Client c(bare_echo().port(), "/");
    for (auto _ : state) {
        c.send(k_echo_frame);
        benchmark::DoNotOptimize(c.read());
    }
}

void BM_Channel_WebHost(benchmark::State& state) {
    auto c = web_client();
    std::uint64_t id = 1;
    for (auto _ : state) {
        // Each call needs its own channel id on this connection.
        c->send(fmt::format(
            R"({{"kind":"invoke","id":{0},"cmd":"stream","args":{{"count":{1},"size":{2},)"
            R"("on_item":{{"__channel__":{0}}}}}}})",
            id++, k_stream_count, state.range(0)));
        for (int i = 0; i <= k_stream_count; ++i) benchmark::DoNotOptimize(c->read());
    }
    state.SetItemsProcessed(state.iterations() * k_stream_count);
}

void BM_Channel_BareEcho(benchmark::State& state) {
    Client c(bare_echo().port(), "/");
    const std::string request =
        "S " + std::to_string(k_stream_count) + " " + std::to_string(state.range(0));
    for (auto _ : state) {
        c.send(request);
        for (int i = 0; i <= k_stream_count; ++i) benchmark::DoNotOptimize(c.read());
    }
    state.SetItemsProcessed(state.iterations() * k_stream_count);
}

// Wall time: the work happens in the servers' threads, not in the measuring one.
BENCHMARK(BM_RoundTrip_BareEcho)->UseRealTime();
BENCHMARK(BM_RoundTrip_WebHost)->UseRealTime();
BENCHMARK(BM_Channel_BareEcho)->Arg(100)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Channel_WebHost)->Arg(100)->Arg(4096)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
