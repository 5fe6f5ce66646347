#include "reminders/reminder_state.hpp"

#include <gtest/gtest.h>

namespace {

using morvik_lib::reminder_state::ReminderRuntime;

// Every watcher hears every wake, and the stored wake is still kept once for the next wait.
TEST(ReminderRuntimeWake, WatchersHearEachWakeAndOneWakeIsKept) {
    ReminderRuntime runtime(false, ReminderRuntime::k_fallback_time);
    int first = 0;
    int second = 0;
    runtime.on_wake([&] { ++first; });
    runtime.on_wake([&] { ++second; });
    runtime.wake();
    runtime.wake();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
    EXPECT_TRUE(runtime.take_wake());
    EXPECT_FALSE(runtime.take_wake());
}

} // namespace
