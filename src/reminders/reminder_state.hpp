#pragma once
// The live reminder settings and the notification scheduler's wake signal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"

namespace morvik_lib::reminder_state {

class ReminderRuntime {
public:
    // The time of a record whose `reminder.time` does not parse.
    static constexpr config::HourMinute k_fallback_time{17, 30};

    ReminderRuntime(bool enabled, config::HourMinute time);
    // From the settings' reminder record; 17:30 when its time does not parse.
    explicit ReminderRuntime(const config::Config& c);

    bool enabled() const { return m_enabled.load(); }
    // How often reminders were turned off; a run that began before a change is stopped.
    std::uint64_t times_turned_off() const { return m_turned_off.load(); }
    config::HourMinute time() const;

    // Takes the enabled flag; takes the time only when it parses. Never wakes anybody.
    void apply(const config::Config& c);

    // One wake ends the current wait, or the next one when nobody waits; at most one is kept.
    void wake();
    // True when woken before `timeout` passed.
    bool wait_wake_for(std::chrono::milliseconds timeout);
    // Takes the stored wake without waiting; true when there was one.
    bool take_wake();
    // Runs `watcher` after each wake, on the thread that wakes: the waits that sleep until a
    // wake (the notice scheduler's, the reminder loop's while reminders are off) end on it
    // instead of polling. It must be short, and it must not wake in turn.
    void on_wake(std::function<void()> watcher);

private:
    std::atomic<bool> m_enabled;
    std::atomic<std::uint64_t> m_turned_off{0};
    mutable std::mutex m_time_mutex;
    config::HourMinute m_time;

    std::mutex m_wake_mutex;
    std::condition_variable m_wake_cv;
    bool m_wake_pending = false;
    std::vector<std::function<void()>> m_wake_watchers;
};

// Why the last check of a conversation for new tasks could not be read, as the reminders window
// says it until a check reads.
struct CheckProblem {
    std::string conversation; // its key, "app:title"
    std::string kind;         // "syntax", "data", "cut" or "noAnswer"
    std::size_t line = 0;     // where in the answer's array, from 1; 0 when it held none
    std::size_t column = 0;
    bool retrying = true; // asked again at a later pass; else once its messages change
    bool operator==(const CheckProblem&) const = default;
};

class LastCheck {
public:
    // True when that changed what the window says.
    bool set(std::optional<CheckProblem> problem);
    std::optional<CheckProblem> problem() const;

private:
    mutable std::mutex m_mutex;
    std::optional<CheckProblem> m_problem;
};

} // namespace morvik_lib::reminder_state
