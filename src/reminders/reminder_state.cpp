/*
 * Keeps reminder settings, a one-slot wake signal and the last check's problem for use from
 * several threads. The on/off flag is atomic, while the time, the wake state and the problem each
 * have their own mutex, so a long wait for a wake never blocks a reader of the time.
 */
#include "reminders/reminder_state.hpp"

#include <utility>

namespace morvik_lib::reminder_state {

ReminderRuntime::ReminderRuntime(bool enabled, config::HourMinute time)
    : m_enabled(enabled), m_time(time) {}

ReminderRuntime::ReminderRuntime(const config::Config& c)
    : ReminderRuntime(c.reminder.enabled,
                      config::parse_hhmm(c.reminder.time).value_or(k_fallback_time)) {}

config::HourMinute ReminderRuntime::time() const {
    std::lock_guard lock(m_time_mutex);
    return m_time;
}

void ReminderRuntime::apply(const config::Config& c) {
    // `exchange` yields the old value, so only a change from on to off counts; applying "off"
    // twice adds one.
    if (m_enabled.exchange(c.reminder.enabled) && !c.reminder.enabled) ++m_turned_off;
    if (auto t = config::parse_hhmm(c.reminder.time)) {
        std::lock_guard lock(m_time_mutex);
        m_time = *t;
    }
}

void ReminderRuntime::wake() {
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard lock(m_wake_mutex);
        m_wake_pending = true;
        // Copied so the watchers run after the lock is released; one that calls `take_wake` or
        // `on_wake` would otherwise deadlock on this mutex.
        watchers = m_wake_watchers;
    }
    m_wake_cv.notify_one();
    for (const auto& w : watchers)
        if (w) w();
}

void ReminderRuntime::on_wake(std::function<void()> watcher) {
    std::lock_guard lock(m_wake_mutex);
    m_wake_watchers.push_back(std::move(watcher));
}

bool ReminderRuntime::wait_wake_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_wake_mutex);
    // The flag is tested before sleeping, so a wake stored earlier returns at once, and a spurious
    // wakeup goes back to waiting.
    if (!m_wake_cv.wait_for(lock, timeout, [this] { return m_wake_pending; })) return false;
    m_wake_pending = false;
    return true;
}

bool ReminderRuntime::take_wake() {
    std::lock_guard lock(m_wake_mutex);
    return std::exchange(m_wake_pending, false);
}

bool LastCheck::set(std::optional<CheckProblem> problem) {
    std::lock_guard lock(m_mutex);
    if (m_problem == problem) return false;
    m_problem = std::move(problem);
    return true;
}

std::optional<CheckProblem> LastCheck::problem() const {
    std::lock_guard lock(m_mutex);
    return m_problem;
}

} // namespace morvik_lib::reminder_state
