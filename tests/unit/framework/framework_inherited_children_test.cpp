// Children this process had before adopting: each is reaped as it ends, whether it ended before
// or after; a child started afterwards is left to whoever started it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "framework/inherited_children.hpp"

namespace {

using namespace std::chrono_literals;
using framework::InheritedChildren;
using framework::stat_parent;

// A child that ends with `code` once the parent closes the write end of `gate`.
pid_t child_held_by(const int (&gate)[2], int code) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(gate[1]);
        char byte;
        (void)!::read(gate[0], &byte, 1);
        ::_exit(code);
    }
    return pid;
}

pid_t child_ending_now(int code) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(code);
    return pid;
}

bool reaped_already(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(InheritedChildren, ReapsEachAsItEndsAndLeavesLaterChildrenAlone) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t ended = child_ending_now(1);
    const pid_t held = child_held_by(gate, 2);
    ASSERT_GT(ended, 0);
    ASSERT_GT(held, 0);
    // `ended` is a zombie before the adoption: waiting for it blocks no more.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);

    auto adopted = InheritedChildren::adopt();
    ASSERT_TRUE(adopted) << adopted.error();
    auto& children = **adopted;
    // A child started after the adoption: its exit status is still ours to take, while the
    // adoption waits for `held`.
    const pid_t later = child_ending_now(7);
    int status = 0;
    ASSERT_EQ(::waitpid(later, &status, 0), later);
    EXPECT_EQ(WEXITSTATUS(status), 7);

    // `held` has not ended, so it is still waited for; `later` never was.
    const auto waiting = children.waiting();
    EXPECT_TRUE(std::ranges::find(waiting, held) != waiting.end());
    EXPECT_TRUE(std::ranges::find(waiting, later) == waiting.end());

    ::close(gate[1]);
    ASSERT_TRUE(children.wait_reaped(30s));
    EXPECT_TRUE(children.waiting().empty());
    EXPECT_TRUE(reaped_already(ended));
    EXPECT_TRUE(reaped_already(held));
    ::close(gate[0]);
}

TEST(InheritedChildren, NoChildrenNoWait) {
    auto adopted = InheritedChildren::adopt();
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_TRUE((*adopted)->waiting().empty());
    EXPECT_TRUE((*adopted)->wait_reaped(0ms));
}

TEST(InheritedChildren, StopsWaitingWhenDestroyed) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t held = child_held_by(gate, 3);
    ASSERT_GT(held, 0);
    {
        auto adopted = InheritedChildren::adopt();
        ASSERT_TRUE(adopted) << adopted.error();
        EXPECT_FALSE((*adopted)->wait_reaped(0ms));
    }
    // The destructor returned with the child still running; it stays ours to reap.
    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(held, &status, 0), held);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    ::close(gate[0]);
}

TEST(InheritedChildren, StatParentReadsPastAnyName) {
    struct Case {
        std::string stat;
        pid_t parent;
    };
    const Case cases[] = {
        {"4242 (morvik) S 4200 4242 4200 0 -1 4194560 1 0 0 0", 4200},
        {"4243 (WebKitWebProces) Z 4242 4242 4200 0 -1", 4242},
        {"17 (a) b) (c) R 1 17 17", 1},
        {"18 (with space) S 9", 9},
        // Not a stat line.
        {"", 0},
        {"19 no name S 1", 0},
        {"20 (x) S", 0},
        {"21 (x) S -", 0},
        {"22 (x) S 12abc 1", 0},
        {"23 )x( S 1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stat_parent(c.stat), c.parent) << c.stat;
}

} // namespace
