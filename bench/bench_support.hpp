#pragma once
// Shared by the benchmarks: a private settings folder, the resident set size, child
// processes started by argv (no shell) that are always waited for or killed by pid, and the
// pinned, interleaved measurement of a path against its floor.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace bench_support {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME (and HOME) at a fresh folder for the object's lifetime.
class TempHome {
public:
    TempHome() {
        std::string tmpl = (fs::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_root = tmpl;
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        ::setenv("HOME", m_root.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    fs::path root() const { return m_root; }

private:
    fs::path m_root;
};

// VmRSS in KiB of this process, or of `pid` (0 when it cannot be read).
inline std::uint64_t vm_rss_kib(pid_t pid = 0) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                              : "/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            std::uint64_t kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

struct ChildOutput {
    int exit_code = -1; // 128 + signal when a signal ended it
    std::string out;
    std::chrono::nanoseconds wall{0}; // from the spawn to the end of the wait
};

// Runs argv[0] (a path) with standard input from /dev/null, standard error discarded and
// standard output captured; killed by pid when it outlives `bound`.
inline std::optional<ChildOutput> run_child(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds bound) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }

    ChildOutput result;
    const auto deadline = start + bound;
    bool killed = false;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.wall = std::chrono::steady_clock::now() - start;
    if (killed) return std::nullopt;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// In-process servers and their clients otherwise share cores with each other (and with
// whatever else the machine runs), so a ratio moves with where the scheduler puts them. The
// client (the calling thread) gets one core of its own; threads started inside `server_side`
// inherit the server's cores, as do the threads those threads start. With fewer than two
// usable cores nothing is pinned. Where permitted, the threads also run at a raised priority
// (inherited the same way), so that other work on a shared machine delays them less.
class Pinning {
public:
    Pinning() {
        m_raised = ::setpriority(PRIO_PROCESS, 0, k_nice) == 0;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        if (cpus.size() < 2) return;
        // From the top, away from core 0 where interrupts tend to land; two server cores when
        // there are enough, since a host's loop and its command thread both work per message.
        m_client = cpus.back();
        m_server.push_back(cpus[cpus.size() - 2]);
        if (cpus.size() >= 4) m_server.push_back(cpus[cpus.size() - 3]);
        pin_client();
    }

    template <typename Make>
    decltype(auto) server_side(Make make) const {
        struct Back {
            const Pinning& p;
            ~Back() { p.pin_client(); }
        } back{*this};
        if (!m_server.empty()) pin(m_server);
        return make();
    }

    std::string describe() const {
        std::string out = m_raised ? "nice " + std::to_string(k_nice) + ", " : "nice unchanged, ";
        if (m_server.empty()) return out + "not pinned (fewer than two cores)";
        out += "client cpu " + std::to_string(m_client) + ", server cpu";
        for (std::size_t i = 0; i < m_server.size(); ++i)
            out += (i ? "," : " ") + std::to_string(m_server[i]);
        return out;
    }

private:
    void pin_client() const {
        if (!m_server.empty()) pin({m_client});
    }
    static void pin(const std::vector<int>& cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus)
            CPU_SET(cpu, &set);
        (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    }

    static constexpr int k_nice = -10;
    bool m_raised = false;
    int m_client = -1;
    std::vector<int> m_server;
};

// Pinned once for the whole process, before any server starts.
inline const Pinning& pinning() {
    static const Pinning p;
    return p;
}

// The pinning in the run's context block (the load average is already there).
inline void add_run_context() { benchmark::AddCustomContext("pinning", pinning().describe()); }

// CPU time of the whole process (every thread: client, servers, helpers), in seconds.
inline double process_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run of a path: wall time and the process's CPU time, in seconds.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

template <typename Run>
Sample sample(Run run) {
    const double cpu0 = process_cpu_s();
    const double wall = run();
    return {wall, process_cpu_s() - cpu0};
}

// A measured path and its floor run alternately (path, floor, path, floor, ...) so that both
// see the same machine; each pair gives one ratio of wall times and one of CPU times (the
// process's, servers included). Wall time on a loaded machine also measures how often the
// scheduler lets each thread run, so the CPU ratio is the steadier one. Reported as counters:
// median times, and the minimum, median and maximum of each ratio. A ratio is ours ÷ floor
// of the times, or for a throughput (`Ratio::rate`) ours ÷ floor of the rates.
class Interleaved {
public:
    enum class Ratio { time, rate };
    explicit Interleaved(Ratio kind = Ratio::time) : m_kind(kind) {}

    void add(const Sample& ours, const Sample& floor) {
        m_ours.push_back(ours.wall);
        m_floor.push_back(floor.wall);
        m_ours_cpu.push_back(ours.cpu);
        m_floor_cpu.push_back(floor.cpu);
        const bool time = m_kind == Ratio::time;
        m_ratio.push_back(time ? ours.wall / floor.wall : floor.wall / ours.wall);
        m_cpu_ratio.push_back(time ? ours.cpu / floor.cpu : floor.cpu / ours.cpu);
    }

    void report(benchmark::State& state, double unit = 1e3, std::string_view unit_name = "ms") {
        if (m_ratio.empty()) return;
        const std::string u(unit_name);
        state.counters["ours_" + u] = median(m_ours) * unit;
        state.counters["floor_" + u] = median(m_floor) * unit;
        state.counters["ours_cpu_" + u] = median(m_ours_cpu) * unit;
        state.counters["floor_cpu_" + u] = median(m_floor_cpu) * unit;
        spread(state, "ratio", m_ratio);
        spread(state, "cpu_ratio", m_cpu_ratio);
        state.counters["pairs"] = static_cast<double>(m_ratio.size());
    }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    static void spread(benchmark::State& state, const std::string& name,
                       const std::vector<double>& v) {
        state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
        state.counters[name + "_med"] = median(v);
        state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
    }

    Ratio m_kind;
    std::vector<double> m_ours, m_floor, m_ratio;
    std::vector<double> m_ours_cpu, m_floor_cpu, m_cpu_ratio;
};

} // namespace bench_support
