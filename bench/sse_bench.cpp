// The model client's streamed completion over a 20 MiB scripted SSE stream from the fake
// server, in one run with two floors reading the same stream from the same server: the curl
// program (`curl -N` to /dev/null, started by argv) and libcurl in this process with a write
// callback that only counts. Wall time per stream (MB/s) and time to the first chunk.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text_utf8.hpp"
#include "bench_support.hpp"
#include "fake_llm/server.hpp"
#include "fake_llm/stall.hpp"
#include "llm/ai.hpp"
#include "llm/sse_body.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t k_stream_bytes = 20u << 20;
constexpr std::size_t k_short_bytes = 4u << 10;
constexpr std::size_t k_write_bytes = 64u << 10; // one server write (one HTTP chunk)
const std::string k_model = "bench";

// Pieces as a local model streams them: a word or two, some of them not ASCII.
constexpr std::string_view k_words[] = {"The ", "release ", "notes ", "are ", "ready", ", ",
                                        "xin ", "chào ",    "các ",   "bạn",  ". ",    "Thanks ",
                                        "for ", "the ",     "review", "!\\n"};

std::string event(std::string_view delta, std::string_view finish) {
    return fmt::format(
        R"(data: {{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"bench","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
        "\n\n",
        delta, finish);
}

struct Stream {
    std::string body;
    std::size_t content_bytes = 0; // of the reply text the client should return
};

Stream make_stream(std::size_t bytes) {
    Stream s;
    s.body = event(R"({"role":"assistant","content":""})", "null");
    for (std::size_t i = 0; s.body.size() < bytes; ++i) {
        const std::string_view word = k_words[i % std::size(k_words)];
        s.body += event(fmt::format(R"({{"content":"{}"}})", word), "null");
        s.content_bytes += word.ends_with("\\n") ? word.size() - 1 : word.size();
    }
    s.body += event("{}", R"("stop")");
    s.body += "data: [DONE]\n\n";
    return s;
}

// One fake server streaming one scripted reply on every request.
struct Target {
    Stream stream;
    std::unique_ptr<fake_llm::Server> server;
    std::string url;

    explicit Target(std::size_t bytes) : stream(make_stream(bytes)) {
        auto started = fake_llm::Server::start();
        if (!started) throw std::runtime_error(started.error());
        server = std::move(*started);
        fake_llm::Reply reply;
        reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
        for (std::size_t at = 0; at < stream.body.size(); at += k_write_bytes)
            reply.steps.push_back({stream.body.substr(at, k_write_bytes)});
        server->set_route("POST", "/v1/chat/completions", {reply});
        url = server->base_url() + "/v1/chat/completions";
    }
};

// Argument 0: the 20 MiB stream (throughput); 1: a short one (time to the first chunk without
// the server's own handling of a large script in it).
struct Bench {
    Target big{k_stream_bytes};
    Target small{k_short_bytes};
    std::vector<morvik_lib::ai::ChatMessage> messages{{"user", "Summarise the thread."}};
    std::string request_body =
        morvik_lib::ai::to_json_text({k_model, messages, true, std::nullopt});

    Target& target(const benchmark::State& state) { return state.range(0) == 0 ? big : small; }
};

// Built on the server cores, so each fake server's thread runs there.
Bench& bench() {
    static Bench b = bench_support::pinning().server_side([] { return Bench{}; });
    return b;
}

std::optional<std::string> find_curl() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / "curl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

void report(benchmark::State& state, double first_chunk_s_total) {
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * bench().target(state).stream.body.size()));
    state.counters["first_chunk_ms"] =
        first_chunk_s_total * 1e3 / static_cast<double>(state.iterations());
}

// The curl program, its process's wall time; curl's own transfer time as a counter.
void BM_Sse_CurlProgram(benchmark::State& state) {
    auto& b = bench();
    const auto& t = b.target(state);
    const auto curl = find_curl();
    if (!curl) {
        state.SkipWithError("curl is not installed (scripts/setup installs it)");
        return;
    }
    const std::vector<std::string> argv = {*curl,
                                           "-sS",
                                           "-N",
                                           "-o",
                                           "/dev/null",
                                           "-w",
                                           "%{time_starttransfer} %{time_total} %{size_download}\n",
                                           "-H",
                                           "Content-Type: application/json",
                                           "--data-binary",
                                           b.request_body,
                                           t.url};
    double first = 0;
    double transfer = 0;
    for (auto _ : state) {
        auto child = bench_support::run_child(argv, std::chrono::seconds(20));
        double starttransfer = 0;
        double total = 0;
        std::size_t size = 0;
        if (!child || child->exit_code != 0 ||
            std::sscanf(child->out.c_str(), "%lf %lf %zu", &starttransfer, &total, &size) != 3 ||
            size != t.stream.body.size()) {
            state.SkipWithError("curl did not read the whole stream");
            return;
        }
        state.SetIterationTime(Seconds(child->wall).count());
        first += starttransfer;
        transfer += total;
    }
    report(state, first);
    state.counters["curl_time_total_ms"] = transfer * 1e3 / static_cast<double>(state.iterations());
}

// One read of a stream: its wall time and the time to its first byte or piece.
struct Read {
    double seconds = 0;
    double first_s = 0;
};

// libcurl in this process, the body only counted; one easy handle, so the connection is reused.
class LibcurlReader {
public:
    explicit LibcurlReader(const Target& t) : m_target(t) {
        m_headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(m_easy, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, bench().request_body.c_str());
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &LibcurlReader::on_write);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_sink);
    }
    ~LibcurlReader() {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_easy);
    }
    LibcurlReader(const LibcurlReader&) = delete;
    LibcurlReader& operator=(const LibcurlReader&) = delete;

    std::optional<Read> read() {
        m_sink = Sink{};
        const auto start = Clock::now();
        const CURLcode code = curl_easy_perform(m_easy);
        const auto end = Clock::now();
        if (code != CURLE_OK || m_sink.bytes != m_target.stream.body.size()) return std::nullopt;
        return Read{Seconds(end - start).count(), Seconds(m_sink.first - start).count()};
    }

private:
    struct Sink {
        std::size_t bytes = 0;
        Clock::time_point first{};
    };
    static std::size_t on_write(char*, std::size_t, std::size_t n, void* user) {
        auto* sink = static_cast<Sink*>(user);
        if (sink->bytes == 0) sink->first = Clock::now();
        sink->bytes += n;
        return n;
    }

    const Target& m_target;
    CURL* m_easy = curl_easy_init();
    curl_slist* m_headers = nullptr;
    Sink m_sink;
};

// Our client: the request, the stream read, every event parsed and every piece handed on;
// an error when the reply is not the streamed text.
std::expected<Read, std::string> client_read(const Target& t, std::size_t& pieces) {
    std::optional<Clock::time_point> first_piece;
    const auto start = Clock::now();
    auto reply = morvik_lib::ai::chat_stream(
        t.server->base_url(), k_model, bench().messages, std::nullopt,
        [&](const std::string&) {
            if (!first_piece) first_piece = Clock::now();
            ++pieces;
        },
        nullptr);
    const auto end = Clock::now();
    if (!reply) return std::unexpected(reply.error());
    if (reply->size() != t.stream.content_bytes || !first_piece)
        return std::unexpected(std::string("the reply is not the streamed text"));
    return Read{Seconds(end - start).count(), Seconds(*first_piece - start).count()};
}

void BM_Sse_LibcurlDiscard(benchmark::State& state) {
    LibcurlReader reader(bench().target(state));
    double first = 0;
    for (auto _ : state) {
        const auto r = reader.read();
        if (!r) {
            state.SkipWithError("libcurl did not read the whole stream");
            return;
        }
        state.SetIterationTime(r->seconds);
        first += r->first_s;
    }
    report(state, first);
}

void BM_Sse_Client(benchmark::State& state) {
    const auto& t = bench().target(state);
    double first = 0;
    std::size_t pieces = 0;
    for (auto _ : state) {
        const auto r = client_read(t, pieces);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        state.SetIterationTime(r->seconds);
        first += r->first_s;
    }
    report(state, first);
    state.counters["events"] =
        static_cast<double>(pieces) / static_cast<double>(state.iterations());
}

// The ratio the goal is set on: our client and libcurl's count-only floor read the 20 MiB
// stream alternately, one pair per iteration (after one unmeasured pair); the time column is
// the client's, the counters give the floor and the per-pair ratios.
void BM_Sse_ClientOverLibcurl(benchmark::State& state) {
    const auto& t = bench().target(state);
    LibcurlReader floor(t);
    std::size_t pieces = 0;
    if (!client_read(t, pieces) || !floor.read()) {
        state.SkipWithError("a warm-up read failed");
        return;
    }
    bench_support::Interleaved pairs;
    bool failed = false;
    for (auto _ : state) {
        const auto ours = bench_support::sample([&] {
            const auto r = client_read(t, pieces);
            failed |= !r;
            return r ? r->seconds : 0.0;
        });
        const auto base = bench_support::sample([&] {
            const auto r = floor.read();
            failed |= !r;
            return r ? r->seconds : 0.0;
        });
        if (failed) {
            state.SkipWithError("a reader did not read the whole stream");
            return;
        }
        state.SetIterationTime(ours.wall);
        pairs.add(ours, base);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.stream.body.size()));
    pairs.report(state);
}

// Our parsing alone: the 20 MiB body handed over in libcurl's 16 KiB parts, decoded and drained
// as the client does it, no network.
void BM_Sse_ParseOnly(benchmark::State& state) {
    const auto& body = bench().big.stream.body;
    constexpr std::size_t k_part = 16u << 10;
    for (auto _ : state) {
        morvik_lib::text_utf8::Utf8Decoder decoder;
        std::string line_buffer;
        std::string reply;
        std::size_t pieces = 0;
        for (std::size_t at = 0; at < body.size(); at += k_part) {
            line_buffer += decoder.feed(std::string_view(body).substr(at, k_part));
            pieces += morvik_lib::ai::drain_sse(line_buffer, reply).size();
        }
        if (reply.size() != bench().big.stream.content_bytes) {
            state.SkipWithError("the parse lost text");
            return;
        }
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A 20 MiB stream takes a fraction of a second; fixed counts keep the run short.
void big_stream(benchmark::internal::Benchmark* b) {
    b->Arg(0)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
}
void short_stream(benchmark::internal::Benchmark* b) {
    b->Arg(1)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
}

// From a stop to the end of the run, in each phase where a server can keep a client waiting
// (the argument indexes fake_llm::k_stall_phases); the time column is that latency.
void BM_Sse_StopLatency(benchmark::State& state) {
    const fake_llm::StallPhase phase = fake_llm::k_stall_phases[state.range(0)];
    state.SetLabel(std::string(fake_llm::name(phase)));
    const std::vector<morvik_lib::ai::ChatMessage> small = {{"user", "hi"}};
    const std::vector<morvik_lib::ai::ChatMessage> big = {{"user", std::string(32u << 20, 'x')}};
    for (auto _ : state) {
        std::atomic<bool> stop = false;
        std::atomic<int> asked = 0;
        std::atomic<int> handed = 0;
        std::future<framework::Result<std::string>> run;
        auto server = fake_llm::StallServer::listen(phase);
        if (!server) {
            state.SkipWithError(server.error().c_str());
            return;
        }
        run = std::async(std::launch::async, [&] {
            return morvik_lib::ai::chat_stream((*server)->base_url(), k_model,
                                               phase == fake_llm::StallPhase::sending ? big : small,
                                               std::nullopt, [&](const std::string&) { ++handed; },
                                               [&] {
                                                   ++asked;
                                                   return stop.load();
                                               });
        });
        if (!(*server)->reach(std::chrono::seconds(10))) {
            state.SkipWithError("the client did not reach the phase");
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int from = -1;
        while (Clock::now() < deadline) {
            if (phase == fake_llm::StallPhase::mid_body && handed.load() == 0) continue;
            if (from < 0) from = asked.load();
            if (asked.load() >= from + 2) break;
        }
        const auto stopped = Clock::now();
        stop = true;
        if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            state.SkipWithError("the stop did not end the run");
            return;
        }
        state.SetIterationTime(Seconds(Clock::now() - stopped).count());
        if (!run.get()) {
            state.SkipWithError("a stopped run failed");
            return;
        }
    }
}

BENCHMARK(BM_Sse_StopLatency)
    ->DenseRange(0, std::size(fake_llm::k_stall_phases) - 1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sse_ClientOverLibcurl)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sse_CurlProgram)->Apply(big_stream);
BENCHMARK(BM_Sse_LibcurlDiscard)->Apply(big_stream);
BENCHMARK(BM_Sse_Client)->Apply(big_stream);
BENCHMARK(BM_Sse_ParseOnly)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sse_CurlProgram)->Apply(short_stream);
BENCHMARK(BM_Sse_LibcurlDiscard)->Apply(short_stream);
BENCHMARK(BM_Sse_Client)->Apply(short_stream);

} // namespace

int main(int argc, char** argv) {
    bench_support::pinning();
    bench_support::add_run_context();
    bench(); // its servers on the server cores
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
