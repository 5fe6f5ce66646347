// Real child processes for everything the desktop does not answer.
#include "spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::process {
namespace {

// Output beyond this is read and discarded, so a chatty child cannot exhaust memory.
constexpr std::size_t k_max_output = 16u << 20;

// Code 2 gives "No such file or directory (os error 2)", the same wording the simulated programs
// use.
std::string os_error(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Sole owner of one descriptor, with -1 for none. Moving leaves the source at -1, so each
// descriptor is closed once, also on the early returns below.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        // Without this, a second reset could close an unrelated descriptor that has since been
        // given the same number.
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

std::expected<std::pair<Fd, Fd>, int> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of children. A child that inherited the write end of its
    // own stdin would never see end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Blocks SIGPIPE on this thread while it writes to the child, so a child that exits early
// gives EPIPE instead of ending the program; a SIGPIPE left pending is consumed afterwards.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~SigpipeBlock() {
        // SIGPIPE was already blocked before this object, so the mask needs no restoring, and a
        // pending signal may be the caller's to handle.
        if (sigismember(&m_old, SIGPIPE)) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        const timespec zero{0, 0};
        // Must come before the mask is restored, as a SIGPIPE still pending would be delivered at
        // that moment. The zero timeout makes the loop stop as soon as none is left.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {}
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_old;
};

// Inherited entries that options.env overrides are left out rather than followed by a second one,
// since a child may use the first of two entries with the same name.
std::vector<std::string> environment(const Options& options) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view kv(*entry);
        const std::string_view name = kv.substr(0, kv.find('='));
        const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                          [&](const auto& e) { return e.first == name; });
        if (!replaced) out.emplace_back(kv);
    }
    for (const auto& [name, value] : options.env)
        out.push_back(name + "=" + value);
    return out;
}

// The result points into strings, which must outlive it and stay unchanged. The closing null
// pointer is required by the spawn calls.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv[0] (searched on PATH when it holds no '/') with the given standard streams and
// a clean signal state. Answers the pid or the errno.
std::expected<pid_t, int> start(std::vector<std::string> argv, std::vector<std::string> env, int in,
                                int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptors made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the
    // child while the originals close.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec, so without an empty one the child would start with whatever
    // this thread has blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec; the reset lets the child end normally when its
    // reader goes away.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    pid_t pid = 0;
    const bool has_path = argv[0].find('/') != std::string::npos;
    // These calls return the error number directly, so errno is not consulted.
    const int rc = has_path
                       ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data())
                       : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void read_some(Fd& fd, std::string& into) {
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        // Once the limit is reached room is 0 and the bytes are dropped. Reading must go on even
        // so, or the child would block on a full pipe.
        const std::size_t room = into.size() < k_max_output ? k_max_output - into.size() : 0;
        into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file or a real error closes the stream, which is how the wait loop learns it is
        // finished. EINTR and EAGAIN keep it open for the next poll.
        fd.reset();
    }
}

} // namespace

// Feeds stdin and collects both outputs in one poll loop, which ends when all three streams are
// closed and the exit status is known. A nonzero exit code is a normal result; RunError is kept
// for failures to start, write or wait, and for the timeout.
std::expected<Output, RunError> spawn_and_wait(const std::vector<std::string>& argv,
                                               const Options& options) {
    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    if (!out_pipe || !err_pipe)
        return std::unexpected(
            RunError{Stage::start, os_error(out_pipe ? err_pipe.error() : out_pipe.error())});
    Fd in_read;
    Fd in_write;
    if (options.stdin_text) {
        auto in_pipe = make_pipe();
        if (!in_pipe)
            return std::unexpected(RunError{Stage::stdin_unavailable, os_error(in_pipe.error())});
        in_read = std::move(in_pipe->first);
        in_write = std::move(in_pipe->second);
    } else {
        in_read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!in_read.open()) return std::unexpected(RunError{Stage::start, os_error(errno)});
    }
    const auto pid = start(argv, environment(options), in_read.get(), out_pipe->second.get(),
                           err_pipe->second.get());
    if (!pid) return std::unexpected(RunError{Stage::start, os_error(pid.error())});
    // The child has its own copies now. If this process kept the write ends open, the outputs
    // would never reach end of file.
    in_read.reset();
    out_pipe->second.reset();
    err_pipe->second.reset();
    Fd& out = out_pipe->first;
    Fd& err = err_pipe->first;
    for (Fd* fd : {&out, &err, &in_write}) {
        // A blocking write to a child that is itself stuck writing output would leave both sides
        // waiting forever.
        if (fd->open()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    // This descriptor becomes readable when the child exits, which wakes poll at once. If the call
    // fails it holds -1, and the loop falls back to short waits.
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

    SigpipeBlock block;
    const std::string input = options.stdin_text.value_or("");
    std::size_t written = 0;
    // Closing right away gives the child end of file on stdin; there is no write that would close
    // it later.
    if (input.empty()) in_write.reset();
    std::optional<RunError> write_error;
    Output result;
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (out.open() || err.open() || in_write.open() || !status) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Whole milliseconds are compared, so a remainder under 1 ms counts as expired. The child
        // is killed and reaped before returning, and output read so far is discarded.
        if (left.count() <= 0) {
            ::kill(*pid, SIGKILL);
            while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {}
            return std::unexpected(
                RunError{Stage::timeout,
                         "timed out after " + std::to_string(options.timeout.count()) + " ms"});
        }
        pollfd fds[4];
        nfds_t count = 0;
        const auto watch = [&](const Fd& fd, short events) {
            if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
        };
        watch(out, POLLIN);
        watch(err, POLLIN);
        watch(in_write, POLLOUT);
        if (!status) watch(exit_fd, POLLIN);
        // Without a pid descriptor the exit is checked every 10 ms.
        const int slice = !status && !exit_fd.open()
                              ? 10
                              : static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
        // Waits for the time left, up to 1000 ms: 250 ms left means at most 250. After an
        // interrupted poll the entries still hold revents 0, so the loop below skips them all.
        if (::poll(fds, count, slice) < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            // Streams are matched by descriptor number; one closed earlier in this pass reads as
            // -1 and matches nothing. The exit descriptor has no branch, as it only serves to wake
            // poll.
            if (fds[i].fd == out.get())
                read_some(out, result.out);
            else if (fds[i].fd == err.get())
                read_some(err, result.err);
            else if (fds[i].fd == in_write.get()) {
                // A write may take only part of the input. If 65536 of 100000 bytes go out,
                // written holds that count and the next pass continues from there.
                const ssize_t n =
                    ::write(in_write.get(), input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == input.size()) in_write.reset();
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // Kept for later instead of returned, so the outputs are still drained and the
                    // child is still reaped.
                    write_error = RunError{Stage::write, n == 0 ? "failed to write whole buffer"
                                                                : os_error(errno)};
                    in_write.reset();
                }
            }
        }
        if (!status) {
            int raw = 0;
            // WNOHANG returns 0 while the child runs, leaving status empty for another pass. Once
            // it is set, waitpid is not called again, since the pid has been reaped.
            const pid_t done = ::waitpid(*pid, &raw, WNOHANG);
            if (done == *pid)
                status = raw;
            else if (done < 0 && errno != EINTR)
                return std::unexpected(RunError{Stage::wait, os_error(errno)});
        }
    }
    if (!status) return std::unexpected(RunError{Stage::wait, os_error(errno)});
    // A failed write outranks the exit code, so the caller gets the error even if the child ended
    // with 0.
    if (write_error) return std::unexpected(*write_error);
    result.exit_code = exit_code_of(*status);
    return result;
}

// Success means only that the child was started; its exit code is discarded. All three streams go
// to /dev/null, so it neither reads nor writes the caller's.
std::expected<void, RunError> spawn_detached(const std::vector<std::string>& argv) {
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.open()) return std::unexpected(RunError{Stage::start, os_error(errno)});
    const auto pid =
        start(argv, environment(Options{}), null_fd.get(), null_fd.get(), null_fd.get());
    if (!pid) return std::unexpected(RunError{Stage::start, os_error(pid.error())});
    // Reaped in the background so it leaves no zombie.
    std::thread([child = *pid] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

} // namespace platform::process
