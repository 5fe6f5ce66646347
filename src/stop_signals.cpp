/*
 * Turns SIGINT and SIGTERM into reads on a watcher thread. The signals must be blocked first, then
 * open creates the descriptors and starts the loop, which polls both the signals and a wake
 * descriptor. The destructor writes to the latter to end the thread.
 */
#include "stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

namespace morvik_lib::stop_signals {
namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Ends the process the way `signo` would have without the mask.
[[noreturn]] void die_by(int signo) {
    // The default action is restored before unblocking, so the raised signal ends the process and
    // its parent sees death by that signal.
    std::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);
}

} // namespace

void block() {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watcher::Watcher(std::function<void()> on_stop) : m_on_stop(std::move(on_stop)) {}

std::expected<void, std::string> Watcher::open() {
    const sigset_t set = stop_set();
    m_signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (m_signal_fd < 0) return std::unexpected(errno_text("signalfd"));
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC);
    // The signalfd already opened is closed by the destructor.
    if (m_wake_fd < 0) return std::unexpected(errno_text("eventfd"));
    m_thread = std::thread([this] { loop(); });
    return {};
}

// The thread is joined before the descriptors close, because the loop still polls them.
Watcher::~Watcher() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one);
        m_thread.join();
    }
    if (m_signal_fd >= 0) ::close(m_signal_fd);
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

void Watcher::loop() {
    bool asked = false;
    for (;;) {
        pollfd fds[2] = {{m_signal_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake is tested first, so a signal pending during destruction does not start a stop.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (::read(m_signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        if (asked) die_by(static_cast<int>(info.ssi_signo));
        asked = true;
        // Runs on this thread, so a second signal is read only after the callback returns.
        m_on_stop();
    }
}

} // namespace morvik_lib::stop_signals
