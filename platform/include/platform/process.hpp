#pragma once
// Child processes. The desktop tools the system uses are answered by the installed desktop and
// never spawned: `pgrep` (only `-x NAME`), `open` (`open -a NAME`, `open URL`), `pbcopy` and
// `pbpaste` (by program name, e.g. "/usr/bin/pbcopy"). Any other program is spawned for real
// with posix_spawn from argv (no shell ever), and the wait is bounded. Any other program named
// `open` is refused, so the Debian program of that name never runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

struct Output {
    int exit_code = 0; // the exit status; 128 + signal number when a signal ended the child
    std::string out;
    std::string err;
};

// Where a run failed. `text` is the system's error text ("No such file or directory (os error
// 2)") without a prefix: callers put their own ("pbcopy failed: {}") in front.
enum class Stage {
    start,             // the program could not be started
    stdin_unavailable, // started, but its input could not be connected
    write,             // writing the input failed ("Broken pipe (os error 32)")
    wait,              // waiting for it failed
    timeout,           // it did not end within the bound and was killed
};
struct RunError {
    Stage stage = Stage::start;
    std::string text;
};

struct Options {
    // Written whole to the child's input, which is then closed; none: input is /dev/null.
    std::optional<std::string> stdin_text;
    // Set in the child's environment in addition to (or in place of) the program's own.
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::milliseconds timeout{10000};
};

// Runs argv[0] with the arguments argv[1..] and waits for it (at most `timeout`).
std::expected<Output, RunError> run(const std::vector<std::string>& argv,
                                    const Options& options = {});
// Starts without waiting (output discarded); only the start can fail.
std::expected<void, RunError> spawn(const std::vector<std::string>& argv);
// This process's id as the desktop sees it.
std::int32_t own_pid();

} // namespace platform::process
