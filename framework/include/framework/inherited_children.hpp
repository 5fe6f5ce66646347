// The children a process has before its program starts. A restart executes the program anew in
// the same process, which keeps the replaced image's children (its page processes): they end
// once their connection is gone, and only this process can reap them. Adopted here, each is
// reaped as it ends, so no zombie is left, one set more per restart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace framework {

// The parent's pid from the text of /proc/<pid>/stat; 0 when the text is not one.
pid_t stat_parent(std::string_view stat);

class InheritedChildren {
public:
    // Takes every child this process has now; call it before the program starts any. Children
    // started later are not touched: their own waits stay theirs.
    static std::expected<std::unique_ptr<InheritedChildren>, std::string> adopt();
    ~InheritedChildren();
    InheritedChildren(const InheritedChildren&) = delete;
    InheritedChildren& operator=(const InheritedChildren&) = delete;

    // The adopted children not reaped yet.
    std::vector<pid_t> waiting() const;
    // True once every adopted child was reaped, false when `bound` passed first.
    bool wait_reaped(std::chrono::milliseconds bound) const;

private:
    struct Child {
        pid_t pid;
        int pidfd;
    };
    InheritedChildren() = default;
    void reap_loop(std::vector<Child> children);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_reaped;
    std::vector<pid_t> m_waiting;
    int m_wake_fd = -1;
    std::thread m_thread;
};

} // namespace framework
