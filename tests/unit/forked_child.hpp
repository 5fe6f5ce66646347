#pragma once

// A test's body run in a forked child that never goes back into the test framework: whatever
// the body throws is caught, what went wrong comes back through a pipe, and the child ends with
// _exit. (A child that returned into the framework would run the rest of the suite again.) The
// body uses no test assertions: it answers what went wrong, empty for nothing.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>

namespace forked_child {

// What the child's body said went wrong, or threw, or how the child ended when it did not end
// by itself; empty when all went well.
inline std::string run(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe for a child";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "no child could be started";
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string said;
        try {
            said = body();
        } catch (const std::exception& e) {
            said = std::string("the child threw: ") + e.what();
        } catch (...) {
            said = "the child threw something other than an exception";
        }
        for (std::size_t at = 0; at < said.size();) {
            const ssize_t n = ::write(fds[1], said.data() + at, said.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) return said + " (the child could not be waited for)";
    if (WIFSIGNALED(status))
        return said + " (the child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return said + " (the child exited with " + std::to_string(WEXITSTATUS(status)) + ")";
    return said;
}

} // namespace forked_child
