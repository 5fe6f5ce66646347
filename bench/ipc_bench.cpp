// IPC through the web host against a bare Boost.Beast WebSocket echo, in one run: a command
// round trip (invoke -> answer) and channel throughput (100-byte and 4 KiB messages).
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "framework/app.hpp"
#include "web/web_host.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using framework::Json;

// Number of channel messages in one streamed request. Both request builders put it into the
// request and read_stream counts on it when reading, so the three have to agree: if a server sent
// fewer frames than this plus the closing one, the blocking read would wait forever.
constexpr int k_stream_count = 1000;

// The channel frame the web host sends for message `i`, so both sides move the same bytes.
std::string channel_frame(int i, const std::string& payload) {
    return Json{{"kind", "channel"}, {"channel", 1}, {"index", i}, {"message", payload}}.dump();
}

// ---- the baseline: a WebSocket server that echoes, or streams on "S <count> <size>" ----
class BareEcho {
public:
    // Port 0 lets the system pick a free port, which port() reads back. The first accept is queued
    // before the thread starts, because run() returns at once when the io_context has no work.
    BareEcho() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~BareEcho() {
        // An accept is normally pending, so run() would not end by itself; stop() makes it return.
        // The join has to come before the members are destroyed, since the handlers use them on
        // that thread.
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    // One client connection, owned by its own handlers: each holds a shared_ptr to the session, so
    // it lives while an operation is pending and goes away when a handler returns on an error
    // without starting another. Only one operation is in flight at a time, a read followed by its
    // writes and then the next read.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : ws(std::move(s)) {
            ws.next_layer().socket().set_option(tcp::no_delay(true));
        }
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer in;
        // asio::buffer only refers to the bytes, so the text being written is kept in members that
        // outlive the asynchronous write, not in locals of the handler.
        std::string out;
        std::vector<std::string> batch;
        std::size_t next = 0;

        void start() {
            // Sends each message as a single frame instead of letting Beast split one that exceeds
            // its write buffer. The client sets the same.
            ws.auto_fragment(false);
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        void read() {
            ws.async_read(in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->out = beast::buffers_to_string(self->in.data());
                // async_read appends to the buffer, so without this the next message would arrive
                // behind the old one.
                self->in.consume(self->in.size());
                // A request "S 1000 100" gives count 1000 and size 100, hence a batch of 1000
                // channel frames plus "done", 1001 writes in all. If the numbers can't be parsed,
                // count stays 0 and only "done" is sent.
                if (self->out.starts_with("S ")) {
                    int count = 0;
                    std::size_t size = 0;
                    std::istringstream(self->out.substr(2)) >> count >> size;
                    self->batch.clear();
                    for (int i = 0; i < count; ++i)
                        self->batch.push_back(channel_frame(i, std::string(size, 'x')));
                    // Stands for the web host's final answer, so a client reads the same number of
                    // frames from either server.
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
            // The end of the batch returns the session to reading requests. Each write starts from
            // the completion of the one before, as a Beast stream allows only one outstanding
            // write.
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

    // Declared before the acceptor, which is built on it and must be destroyed first.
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
        // Each path calls done once. "stream" sends its messages first and answers with the count
        // last; a missing count or size reads as 0, so a request without a count gets just the
        // answer 0.
        b.command_table([](const framework::Invoke& inv, framework::Responder done) {
            if (inv.command() == "echo") return done(inv.args());
            if (inv.command() == "stream") {
                auto ch = inv.channel("on_item");
                const auto count = inv.u64_arg("count").value_or(0);
                const std::string payload(inv.u64_arg("size").value_or(0), 'x');
                if (!ch) return done(std::unexpected(ch.error()));
                for (std::uint64_t i = 0; i < count; ++i)
                    ch->send(payload);
                return done(Json(count));
            }
            done(std::unexpected(framework::unknown_command_error(inv.command())));
        });
        auto app = b.build(std::move(m), m_host);
        if (!app) throw std::runtime_error(app.error());
        m_app.emplace(std::move(*app));
        // Started last, once m_app holds the built app, because the thread uses it immediately. A
        // failed build throws before any thread exists.
        m_thread = std::thread([this] { m_app->run(); });
    }
    ~WebApp() {
        // run() has to return before the join can finish, so the exit request comes first.
        m_app->handle().exit(0);
        m_thread.join();
    }
    std::uint16_t port() const { return m_host->port(); }
    std::string token() const { return m_host->script_token(); }

private:
    std::ostringstream m_out;
    std::shared_ptr<framework::WebHost> m_host;
    std::optional<framework::App> m_app;
    std::thread m_thread;
};

// Built on the first call and shared by all benchmarks until the process ends.
WebApp& web_app() {
    static WebApp app;
    return app;
}
BareEcho& bare_echo() {
    static BareEcho echo;
    return echo;
}

// A blocking client: it uses only synchronous calls, so its io_context is never run. Failures to
// connect, read or write throw.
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
    // The returned view points into buffer and is valid only until the next read, which discards
    // those bytes first.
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
    // Left unread, this frame would be taken for the first answer and every later read would lag
    // one frame behind.
    c->read(); // the window-state frame
    return c;
}

const std::string k_echo_frame = R"({"kind":"invoke","id":1,"cmd":"echo","args":{"text":"hello"}})";

using Seconds = std::chrono::duration<double>;

// `n` round trips, in seconds.
double round_trips(Client& c, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        c.send(k_echo_frame);
        benchmark::DoNotOptimize(c.read());
    }
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// One request answered by k_stream_count messages and a last frame, in seconds.
double read_stream(Client& c, const std::string& request) {
    const auto start = std::chrono::steady_clock::now();
    c.send(request);
    // The <= adds the closing frame: 1000 messages and one answer make 1001 reads.
    for (int i = 0; i <= k_stream_count; ++i)
        benchmark::DoNotOptimize(c.read());
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Each call needs its own channel id on this connection.
std::string stream_invoke(std::uint64_t id, std::int64_t size) {
    return fmt::format(
        R"({{"kind":"invoke","id":{0},"cmd":"stream","args":{{"count":{1},"size":{2},)"
        R"("on_item":{{"__channel__":{0}}}}}}})",
        id, k_stream_count, size);
}

std::string bare_stream_request(std::int64_t size) {
    return "S " + std::to_string(k_stream_count) + " " + std::to_string(size);
}

void BM_RoundTrip_WebHost(benchmark::State& state) {
    auto c = web_client();
    for (auto _ : state)
        state.SetIterationTime(round_trips(*c, 1));
}

void BM_RoundTrip_BareEcho(benchmark::State& state) {
    Client c(bare_echo().port(), "/");
    for (auto _ : state)
        state.SetIterationTime(round_trips(c, 1));
}

void BM_Channel_WebHost(benchmark::State& state) {
    auto c = web_client();
    std::uint64_t id = 1;
    for (auto _ : state)
        state.SetIterationTime(read_stream(*c, stream_invoke(id++, state.range(0))));
    // Counts channel messages only, leaving out the closing frame.
    state.SetItemsProcessed(state.iterations() * k_stream_count);
}

void BM_Channel_BareEcho(benchmark::State& state) {
    Client c(bare_echo().port(), "/");
    const std::string request = bare_stream_request(state.range(0));
    for (auto _ : state)
        state.SetIterationTime(read_stream(c, request));
    state.SetItemsProcessed(state.iterations() * k_stream_count);
}

// The ratios the goals are set on: the web host and the bare echo alternately, one pair per
// iteration after an unmeasured one; the time column is the web host's, the counters give the
// floor and the per-pair ratios (round trips: web host ÷ echo of the time; channels: of the
// messages per second).
constexpr int k_trips_per_pair = 100;

void BM_RoundTrip_WebHostOverEcho(benchmark::State& state) {
    auto web = web_client();
    Client bare(bare_echo().port(), "/");
    round_trips(*web, k_trips_per_pair);
    round_trips(bare, k_trips_per_pair);
    bench_support::Interleaved pairs;
    for (auto _ : state) {
        auto ours = bench_support::sample([&] { return round_trips(*web, k_trips_per_pair); });
        auto floor = bench_support::sample([&] { return round_trips(bare, k_trips_per_pair); });
        // Turns the totals of a pair into per-trip values, for wall and CPU time alike: 100 trips
        // in 5 ms become 50 us each. The report then scales seconds by 1e6.
        for (auto* s : {&ours, &floor}) {
            s->wall /= k_trips_per_pair;
            s->cpu /= k_trips_per_pair;
        }
        state.SetIterationTime(ours.wall);
        pairs.add(ours, floor);
    }
    pairs.report(state, 1e6, "us");
}

void BM_Channel_WebHostOverEcho(benchmark::State& state) {
    auto web = web_client();
    Client bare(bare_echo().port(), "/");
    const std::string request = bare_stream_request(state.range(0));
    // Captured by reference in the loop below, so ids keep rising on this connection: the
    // unmeasured run takes 1, the first measured one 2.
    std::uint64_t id = 1;
    read_stream(*web, stream_invoke(id++, state.range(0)));
    read_stream(bare, request);
    bench_support::Interleaved pairs(bench_support::Interleaved::Ratio::rate);
    for (auto _ : state) {
        const auto ours = bench_support::sample(
            [&] { return read_stream(*web, stream_invoke(id++, state.range(0))); });
        const auto floor = bench_support::sample([&] { return read_stream(bare, request); });
        state.SetIterationTime(ours.wall);
        pairs.add(ours, floor);
    }
    state.SetItemsProcessed(state.iterations() * k_stream_count);
    pairs.report(state);
}

// Wall time: the work happens in the servers' threads, not in the measuring one.
BENCHMARK(BM_RoundTrip_WebHostOverEcho)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Channel_WebHostOverEcho)
    ->Arg(100)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(80)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_BareEcho)->UseManualTime();
BENCHMARK(BM_RoundTrip_WebHost)->UseManualTime();
BENCHMARK(BM_Channel_BareEcho)->Arg(100)->Arg(4096)->UseManualTime();
BENCHMARK(BM_Channel_WebHost)->Arg(100)->Arg(4096)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    bench_support::pinning();
    bench_support::add_run_context();
    // Both servers are first touched here, so their constructors, and the threads those start, run
    // inside this callback and not during a benchmark.
    bench_support::pinning().server_side([] {
        web_app();
        bare_echo();
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
