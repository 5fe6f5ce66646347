/*
 * Turns SIGINT and SIGTERM into bytes on a process-wide pipe that a watcher thread reads. install
 * has to succeed before a Watcher can open. The loop then sleeps in poll on two descriptors: the
 * pipe, and the watcher's own eventfd, which the destructor writes to end it. The pipe outlives
 * the watchers, so a signal that arrives before one is open waits there.
 */
#include "shell/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

namespace morvik_lib::stop_signals {
namespace {

// The pipe the handlers write to: set once by `install`, before the handlers, and never
// closed, so a handler can never write to a reused descriptor.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_read_fd{-1};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

extern "C" void on_signal(int signo) {
    // write may change errno, and the interrupted code may be about to read its own value.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    const int fd = g_write_fd.load(std::memory_order_relaxed);
    // The pipe is non-blocking, so a full one drops the byte instead of hanging the handler.
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

// Ends the process the way `signo` would have without the handler.
[[noreturn]] void die_by(int signo) {
    // The default action must be back before raise, or the signal would only reach on_signal
    // again. _exit is the fallback, with 130 for SIGINT (128 + 2).
    std::signal(signo, SIG_DFL);
    ::raise(signo);
    ::_exit(128 + signo);
}

} // namespace

std::expected<void, std::string> install() {
    // A repeated call keeps the existing pipe and only sets the handlers again.
    if (g_read_fd.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno_text("pipe"));
        g_read_fd = fds[0];
        g_write_fd = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM}) {
        if (::sigaction(signo, &action, nullptr) != 0)
            return std::unexpected(errno_text("sigaction"));
    }
    return {};
}

Watcher::Watcher(std::function<void()> on_stop) : m_on_stop(std::move(on_stop)) {}

std::expected<void, std::string> Watcher::open() {
    if (g_read_fd.load() < 0)
        return std::unexpected(std::string("the signal handlers are not installed"));
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wake_fd < 0) return std::unexpected(errno_text("eventfd"));
    // Open a watcher once only: assigning over a running std::thread terminates the process.
    m_thread = std::thread([this] { loop(); });
    return {};
}

Watcher::~Watcher() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

void Watcher::loop() {
    bool asked = false;
    const int read_fd = g_read_fd.load();
    for (;;) {
        pollfd fds[2] = {{read_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the pipe, so destruction wins over a signal that is still unread.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        unsigned char signo = 0;
        if (::read(read_fd, &signo, 1) != 1) continue;
        if (asked) die_by(signo);
        asked = true;
        // forget waits on this mutex for a running callback, so the callback must not call forget
        // itself. It should also return soon, because no second signal is read until it does.
        std::lock_guard lock(m_mutex);
        if (m_on_stop) m_on_stop();
    }
}

void Watcher::forget() {
    std::lock_guard lock(m_mutex);
    m_on_stop = nullptr;
}

} // namespace morvik_lib::stop_signals
