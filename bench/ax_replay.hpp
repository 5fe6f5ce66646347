#pragma once
// Tells the time spent in the simulated desktop from the time spent in our readers. The
// benchmark executables are linked with `--wrap` on each platform entry point the readers call
// (see CMakeLists.txt), so every call passes through here and can be recorded with its arguments
// and outcome. A recording replayed against a fresh load of the same scene makes exactly the
// same calls in the same order without any of our code, which is the stand-in's share of a read.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/ax.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"

namespace bench_ax {

enum class Kind : std::uint8_t {
    trusted,
    application,
    copy,
    names,
    set,
    settable,
    action,
    sleep,
    run,
    post,
    warp,
    copy_many
};
inline constexpr std::size_t k_kinds = 12;
const char* kind_name(Kind kind);

struct Call {
    Kind kind = Kind::copy;
    std::optional<platform::ax::Element::Id> element;
    std::string name;               // attribute or action
    platform::ax::Value value;      // written (set) or read (copy)
    std::vector<std::string> names; // copy_many
    std::vector<std::expected<platform::ax::Value, platform::ax::Error>> answers; // copy_many
    bool ok = false;         // the outcome when recorded
    std::int64_t number = 0; // pid (application) or milliseconds (sleep)
    std::vector<std::string> argv;
    platform::process::Options options;
    platform::events::Event event;
    platform::ax::Point at;
};

// While one of these lives, every call is appended to `calls`.
class RecordScope {
public:
    explicit RecordScope(std::vector<Call>& calls);
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;
};

// Whether every wrapped entry point still exists under the name the build wraps; when not,
// recordings and replays would miss calls.
bool wrapping_intact();
// wrapping_intact, else the benchmark is skipped with the reason.
bool usable(benchmark::State& state);

// The epoch of the installed desktop's scene (asks it for an application element once).
std::uint64_t current_epoch();

// A recording re-addressed to the scene of `epoch`, ready to run.
class Replay {
public:
    Replay(const std::vector<Call>& calls, std::uint64_t epoch);
    // Makes every call, outcomes discarded.
    void run() const;
    // Makes every call and compares each outcome with the recorded one; the first difference.
    std::optional<std::string> verify() const;

private:
    struct Prepared {
        const Call* call;
        platform::ax::Element element;
        platform::ax::Value value;
        std::vector<std::string_view> names; // into the call's names
    };
    std::vector<Prepared> m_calls;
};

// How long `f` takes, by the wall clock.
template <typename F>
std::chrono::nanoseconds timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
}

// Paired timings of an operation and of the replay of its platform calls, one pair per
// iteration, so that a change of machine load between them shows in both.
class Split {
public:
    // Records the pair and makes the operation's time the iteration's (manual time).
    void add(benchmark::State& state, std::chrono::nanoseconds ours,
             std::chrono::nanoseconds stand_in);
    // Counters: calls, stand_in_ms, per_call_ns (the stand-in's mean) and our_share_pct.
    void report(benchmark::State& state, const std::vector<Call>& calls) const;

private:
    std::chrono::nanoseconds m_ours{0};
    std::chrono::nanoseconds m_stand_in{0};
    std::int64_t m_pairs = 0;
};

} // namespace bench_ax
