#pragma once
// Ctrl+C and SIGTERM as a request to quit. The signals are blocked and read from a signalfd on
// a thread of their own, so no program code runs inside a signal handler.
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace morvik_lib::stop_signals {

// Blocks SIGINT and SIGTERM in the calling thread. Call it first in main, before any thread
// starts, so every thread inherits the mask. Child processes get an empty mask at spawn.
void block();

// Watches for SIGINT and SIGTERM (blocked by `block`) until destroyed. The first signal calls
// `on_stop` on the watcher's thread; a second one ends the process as the signal would, for a
// quit that does not finish.
class Watcher {
public:
    explicit Watcher(std::function<void()> on_stop);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Opens the signalfd and starts the thread; an error leaves the signals blocked and unread.
    std::expected<void, std::string> open();

private:
    void loop();

    std::function<void()> m_on_stop;
    int m_signal_fd = -1;
    int m_wake_fd = -1;
    std::thread m_thread;
};

} // namespace morvik_lib::stop_signals
