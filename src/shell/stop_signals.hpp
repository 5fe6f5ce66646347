#pragma once
// Ctrl+C and SIGTERM as a request to quit. The handlers only write the signal's number to a
// pipe; a thread of the program's own reads it, so no program code runs inside a handler. A
// mask would not do: libraries start threads of their own before main, and a signal reaching
// one of those would end the process.
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace morvik_lib::stop_signals {

// Installs the handlers for SIGINT and SIGTERM. Call it first in main; an error leaves the
// signals as they were (they end the process).
std::expected<void, std::string> install();

// Reads what the handlers reported until destroyed. The first signal calls `on_stop` on the
// watcher's thread; a second one ends the process as the signal would, for a quit that does
// not finish.
class Watcher {
public:
    explicit Watcher(std::function<void()> on_stop);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Starts the thread; an error when `install` did not succeed.
    std::expected<void, std::string> open();
    // `on_stop` is not called from now on, and a call under way has returned. Signals are
    // still read: a second one ends the process.
    void forget();

private:
    void loop();

    std::mutex m_mutex; // held while `on_stop` runs
    std::function<void()> m_on_stop;
    int m_wake_fd = -1;
    std::thread m_thread;
};

} // namespace morvik_lib::stop_signals
