// The web host as a user's process: the time from the spawn of `morvik --host web --port 0`
// to its last "window" line, its resident set at that moment, and the time `morvik --help`
// takes. Each start gets a fresh settings folder; every child is ended by pid and waited for.
//
//   build/bench/web_start_bench [--runs N] [--morvik PATH] [--scene FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr std::size_t k_windows = 4; // main, settings, reminder, logs
constexpr milliseconds k_start_bound{10000};
constexpr milliseconds k_stop_bound{5000};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

enum class Read { done, eof, timeout };

// Reads from `fd` into `text` until `done(text)` holds, EOF, or `deadline`.
template <typename Done>
Read read_until(int fd, std::string& text, Clock::time_point deadline, Done done) {
    char buffer[4096];
    while (!done(text)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Read::timeout;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return Read::eof;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return Read::done;
}

// Distinct labels among the complete "window LABEL URL" lines of `out`.
std::size_t window_lines(const std::string& out) {
    std::set<std::string> labels;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view line(out.data() + at, end - at);
        if (!line.starts_with("window ")) continue;
        const auto label = line.substr(7, line.find(' ', 7) - 7);
        labels.emplace(label);
    }
    return labels.size();
}

// CPU time of every live thread of `pid`, in ms: on this shared machine the wall-clock time
// moves with the other processes' load, the CPU time much less.
double cpu_ms(pid_t pid) {
    std::error_code ec;
    double ns = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu) ns += on_cpu;
    }
    return ns / 1e6;
}

struct Start {
    double ready_ms = 0;
    double cpu_ms = 0;
    std::uint64_t rss_kib = 0;
};

// Starts `argv` (argv[0] a path) with standard input and error on /dev/null and standard
// output on `out_fd`; the pid, or 0 when it could not be started.
pid_t spawn(std::vector<std::string> argv, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd < 0)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

std::optional<Start> start_web(const std::string& morvik, const std::string& scene) {
    bench_support::TempHome home;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const auto t0 = Clock::now();
    const pid_t pid = spawn({morvik, "--host", "web", "--port", "0", "--scene", scene}, out[1]);
    ::close(out[1]);
    if (pid == 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    std::optional<Start> result;
    if (read_until(out[0], text, t0 + k_start_bound, [](const std::string& t) {
            return window_lines(t) >= k_windows;
        }) == Read::done) {
        result = Start{ms_since(t0), cpu_ms(pid), bench_support::vm_rss_kib(pid)};
    }
    // A quit request; a child whose output has not ended (it exits) within a bound is killed.
    ::kill(pid, SIGTERM);
    const auto never = [](const std::string&) { return false; };
    if (read_until(out[0], text, Clock::now() + k_stop_bound, never) == Read::timeout) {
        ::kill(pid, SIGKILL);
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return result;
}

struct Help {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// `morvik --help` to /dev/null: wall-clock time and the CPU time the kernel accounts it.
std::optional<Help> run_help(const std::string& morvik) {
    const auto t0 = Clock::now();
    const pid_t pid = spawn({morvik, "--help"}, -1);
    if (pid == 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    const double wall = ms_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return Help{wall, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    const auto n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

void report(const char* what, const char* unit, const std::vector<double>& v) {
    const auto s = spread(v);
    std::printf("%-22s min %8.1f  median %8.1f  max %8.1f %s  (%zu runs)\n", what, s.min, s.median,
                s.max, unit, v.size());
}

} // namespace

int main(int argc, char** argv) {
    int runs = 20;
    std::string morvik = MORVIK_BINARY_DIR "/morvik";
    std::string scene = MORVIK_SOURCE_DIR "/demo/desktop.json";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--morvik")
            morvik = argv[i + 1];
        else if (key == "--scene")
            scene = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--morvik PATH] [--scene FILE]\n", argv[0]);
            return 2;
        }
    }
    std::vector<double> ready, ready_cpu, rss, help, help_cpu;
    for (int i = 0; i < runs; ++i) {
        auto s = start_web(morvik, scene);
        if (!s) {
            std::fprintf(stderr, "web_start_bench: %s printed no %zu window lines\n",
                         morvik.c_str(), k_windows);
            return 1;
        }
        ready.push_back(s->ready_ms);
        ready_cpu.push_back(s->cpu_ms);
        rss.push_back(static_cast<double>(s->rss_kib) / 1024.0);
        auto h = run_help(morvik);
        if (!h) {
            std::fprintf(stderr, "web_start_bench: %s --help failed\n", morvik.c_str());
            return 1;
        }
        help.push_back(h->wall_ms);
        help_cpu.push_back(h->cpu_ms);
    }
    report("web host ready", "ms", ready);
    report("web host CPU to ready", "ms", ready_cpu);
    report("web host VmRSS", "MiB", rss);
    report("morvik --help", "ms", help);
    report("morvik --help CPU", "ms", help_cpu);
    return 0;
}
