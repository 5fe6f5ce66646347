// Start-up of the application through the headless host and the settings read, each against
// a baseline in the same run: a bare framework application with the same manifest (no plugins,
// no commands, no setup), and the settings file read and parsed as plain JSON.
//
// `startup_bench --rss-probe=app|bare` is the child the cold-start benchmark starts: one
// start-up, then VmRSS before and after it and its time on standard output.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "base/atomic_file.hpp"
#include "base/config.hpp"
#include "base/manifest.hpp"
#include "bench_support.hpp"
#include "framework/json.hpp"
#include "headless/headless_host.hpp"
#include "shell/lib.hpp"

namespace {

namespace fs = std::filesystem;

// The default record in the settings folder, as the first save leaves it.
fs::path write_default_record() {
    const char* home = std::getenv("XDG_CONFIG_HOME");
    if (!home) throw std::runtime_error("XDG_CONFIG_HOME is not set");
    const fs::path dir = fs::path(home) / morvik_lib::manifest::k_identifier;
    fs::create_directories(dir);
    auto text = morvik_lib::config::render_pretty(morvik_lib::config::Config{});
    if (!text) throw std::runtime_error(text.error());
    std::ofstream(dir / "config.json", std::ios::binary) << *text;
    return dir / "config.json";
}

// One started application: the context on its 8 MiB thread, the builder in its order, and
// setup run by the headless host, as `run` does it.
struct Started {
    std::shared_ptr<framework::HeadlessHost> host;
    std::optional<framework::App> app;
};

Started start_app() {
    Started s{std::make_shared<framework::HeadlessHost>(), std::nullopt};
    auto context = morvik_lib::build_context();
    if (!context) throw std::runtime_error("context: " + context.error().reason);
    auto built = morvik_lib::build_app(s.host, std::move(*context));
    if (!built) throw std::runtime_error("build: " + built.error());
    s.app.emplace(std::move(*built));
    if (s.app->run() != 0) throw std::runtime_error("setup failed");
    return s;
}

// The same manifest on the same host with nothing of ours.
Started start_bare() {
    Started s{std::make_shared<framework::HeadlessHost>(), std::nullopt};
    auto manifest = morvik_lib::manifest::build();
    if (!manifest) throw std::runtime_error("manifest: " + manifest.error());
    auto built = framework::Builder{}.build(std::move(*manifest), s.host);
    if (!built) throw std::runtime_error("build: " + built.error());
    s.app.emplace(std::move(*built));
    if (s.app->run() != 0) throw std::runtime_error("run failed");
    return s;
}

// One private settings folder holding the default record for every benchmark of the run, so
// that their order (or interleaving) changes nothing.
struct Home {
    bench_support::TempHome folder;
    fs::path file = write_default_record();
};

Home& home() {
    static Home h;
    return h;
}

template <typename Start>
void startup_loop(benchmark::State& state, Start start) {
    home();
    for (auto _ : state) {
        auto started = start();
        benchmark::DoNotOptimize(started.app);
        state.PauseTiming();
        started = Started{}; // shut-down is not part of start-up
        state.ResumeTiming();
    }
}

void BM_Startup_Bare(benchmark::State& state) { startup_loop(state, start_bare); }
void BM_Startup_App(benchmark::State& state) { startup_loop(state, start_app); }

// A fresh process per probe, so nothing of the other benchmarks is resident and the start-up
// is the first one of its process (cold: loggers, libraries' first use, first threads).
void fresh_process(benchmark::State& state, const char* which) {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t added = 0;
    for (auto _ : state) {
        auto child = bench_support::run_child(
            {"/proc/self/exe", std::string("--rss-probe=") + which}, std::chrono::seconds(20));
        double us = 0;
        if (!child || child->exit_code != 0 ||
            std::sscanf(child->out.c_str(), "%lu %lu %lf", &before, &after, &us) != 3) {
            state.SkipWithError("the probe process failed");
            return;
        }
        state.SetIterationTime(us * 1e-6);
        added += after - before;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    state.counters["rss_added_KiB"] = static_cast<double>(added) / n;
}

void BM_ColdStart_Bare(benchmark::State& state) { fresh_process(state, "bare"); }
void BM_ColdStart_App(benchmark::State& state) { fresh_process(state, "app"); }

// One start-up in this process: "RSS_BEFORE_KIB RSS_AFTER_KIB STARTUP_US".
int rss_probe(std::string_view which) {
    bench_support::TempHome home;
    write_default_record();
    const auto before = bench_support::vm_rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    auto started = which == "bare" ? start_bare() : start_app();
    const auto t1 = std::chrono::steady_clock::now();
    const auto after = bench_support::vm_rss_kib();
    std::printf("%lu %lu %.1f\n", before, after,
                std::chrono::duration<double, std::micro>(t1 - t0).count());
    return 0;
}

// ---- settings read ----

// The application whose handle `load` takes.
Started& settings_app() {
    home();
    static Started s = start_app();
    return s;
}

void BM_ConfigLoad(benchmark::State& state) {
    auto app = settings_app().app->handle();
    const auto path = morvik_lib::config::config_path(app);
    if (!path || *path != home().file || !fs::exists(*path) ||
        morvik_lib::config::load(app) != morvik_lib::config::Config{}) {
        state.SkipWithError("load does not read the default record of the settings folder");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(morvik_lib::config::load(app));
}

void BM_ConfigReadFile_Baseline(benchmark::State& state) {
    const auto& file = home().file;
    for (auto _ : state)
        benchmark::DoNotOptimize(morvik_lib::atomic_file::read_all(file));
}

void BM_ConfigReadParse_Baseline(benchmark::State& state) {
    const auto& file = home().file;
    for (auto _ : state) {
        auto bytes = morvik_lib::atomic_file::read_all(file);
        benchmark::DoNotOptimize(framework::Json::parse(*bytes));
    }
}

// A start-up in a fresh process each: its time and the resident memory it added.
BENCHMARK(BM_ColdStart_Bare)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdStart_App)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Startup_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Startup_App)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConfigReadFile_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigReadParse_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigLoad)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    constexpr std::string_view k_probe = "--rss-probe=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(k_probe)) {
        try {
            return rss_probe(std::string_view(argv[1]).substr(k_probe.size()));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "rss probe: %s\n", e.what());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
