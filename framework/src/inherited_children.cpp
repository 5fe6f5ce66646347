// Reaping the children an earlier image of this process left: one thread waits on a pidfd per
// child and ends with the last of them.
#include "framework/inherited_children.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace framework {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The main thread's children file lists them all here (exec left no other thread to have
// forked one); without that kernel option, the parent field of every process's stat.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::ifstream listed("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
    if (listed) {
        for (pid_t pid = 0; listed >> pid;)
            found.push_back(pid);
        return found;
    }
    std::error_code ec;
    // Stepped with an error code: a range-for would throw where listing /proc fails.
    for (std::filesystem::directory_iterator it("/proc", ec), last; !ec && it != last;
         it.increment(ec)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (stat_parent(stat) == parent) found.push_back(pid);
    }
    return found;
}

} // namespace

pid_t stat_parent(std::string_view stat) {
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || stat.find('(') > close) return 0;
    std::string_view rest = stat.substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return 0;
    rest.remove_prefix(3);
    pid_t ppid = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (err != std::errc() || ppid < 0 || (end != rest.data() + rest.size() && *end != ' '))
        return 0;
    return ppid;
}

std::expected<std::unique_ptr<InheritedChildren>, std::string> InheritedChildren::adopt() {
    std::unique_ptr<InheritedChildren> self(new InheritedChildren());
    std::vector<Child> children;
    std::string failed;
    for (pid_t pid : children_of(::getpid())) {
        // The call itself: this C library's header declares its wrapper without C linkage.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) {
            children.push_back({pid, fd});
        } else if (errno != ESRCH) {
            failed = errno_text("pidfd_open");
        }
    }
    const auto close_all = [&children] {
        for (const Child& c : children)
            ::close(c.pidfd);
    };
    if (!failed.empty()) {
        close_all();
        return std::unexpected(failed);
    }
    if (children.empty()) return self;
    self->m_wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (self->m_wake_fd < 0) {
        const std::string why = errno_text("eventfd");
        close_all();
        return std::unexpected(why);
    }
    for (const Child& c : children)
        self->m_waiting.push_back(c.pid);
    self->m_thread = std::thread(&InheritedChildren::reap_loop, self.get(), std::move(children));
    return self;
}

InheritedChildren::~InheritedChildren() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

std::vector<pid_t> InheritedChildren::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

bool InheritedChildren::wait_reaped(std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_mutex);
    return m_reaped.wait_for(lock, bound, [this] { return m_waiting.empty(); });
}

void InheritedChildren::reap_loop(std::vector<Child> children) {
    // The program's signals are for its other threads.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    while (!children.empty()) {
        fds.assign(1, pollfd{m_wake_fd, POLLIN, 0});
        for (const Child& c : children)
            fds.push_back({c.pidfd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        std::vector<Child> left;
        std::vector<pid_t> reaped;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const Child& c = children[i];
            // Readable once it ended; one that someone else reaped first is gone as well.
            if (fds[1 + i].revents == 0 || ::waitpid(c.pid, nullptr, WNOHANG) == 0) {
                left.push_back(c);
            } else {
                ::close(c.pidfd);
                reaped.push_back(c.pid);
            }
        }
        children = std::move(left);
        std::lock_guard lock(m_mutex);
        std::erase_if(m_waiting,
                      [&](pid_t pid) { return std::ranges::find(reaped, pid) != reaped.end(); });
        if (m_waiting.empty()) m_reaped.notify_all();
    }
    for (const Child& c : children)
        ::close(c.pidfd);
}

} // namespace framework
