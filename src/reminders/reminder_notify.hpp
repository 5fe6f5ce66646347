#pragma once
// The clickable system notification of the items due, and what a click on it does.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

#include "base/config.hpp"
#include "framework/app.hpp"
#include "reminders/action_items.hpp"

namespace morvik_lib::reminder_notify {

using TapHandler = std::function<void(const framework::AppHandle&)>;

// Returns at once; a blocking task of the runtime posts the notice with one action labelled
// `view_label`. A click on it or its action runs `on_tap` on the main thread.
void show_clickable_notification(const framework::AppHandle& app, const std::string& title,
                                 const std::string& body, const std::string& view_label,
                                 TapHandler on_tap);

// Shows the reminders window; a failure is only logged.
void open_reminder_on_tap(const framework::AppHandle& app);

// The desktop renders notification text as markup, so &, < and > are escaped.
std::string escape_markup(const std::string& text);

// The daily notice of the items due. One evaluation is a step function over `SchedulerEnv`;
// `spawn_notify_scheduler` is its driver.
//
// The driver waits by the steady clock, which stops while the machine is suspended and does not
// follow a clock that is set, synced or moved to another zone; so it evaluates again at least
// once per re-read period, whatever the evaluation planned, and each evaluation reads the wall
// clock and the local zone afresh.

inline constexpr std::uint32_t k_seconds_per_day = 86400;
inline constexpr std::uint32_t k_max_idle_sleep = 60;
inline constexpr std::chrono::seconds k_reread_period{60};

// "reminder_notify.json": `{"lastFiredDay": n}`, and with more than one day notified
// `"recentDays": [..]` too, oldest first, so a clock set back finds the day it returns to
// notified already; anything unreadable is no day.
inline constexpr std::size_t k_recent_days = 14;
std::optional<std::uint32_t> parse_notify_state(std::string_view text);
// Every day the text says was notified, oldest first, the last fired one last.
std::vector<std::uint32_t> parse_notified_days(std::string_view text);
std::string render_notify_state(std::uint32_t day);
std::string render_notify_state(const std::vector<std::uint32_t>& days);
std::expected<std::filesystem::path, std::string> notify_path(const framework::AppHandle& app);
std::optional<std::uint32_t> load_last_fired(const framework::AppHandle& app);
// The days notified; an error when the file cannot be read (not unusable content, which is no
// day): then nothing is known, and nothing is written over it.
Result<std::vector<std::uint32_t>> load_notified_days(const framework::AppHandle& app);
// Under one lock for the file, so the newest day is the one written last.
std::expected<void, std::string> save_last_fired(const framework::AppHandle& app,
                                                 std::uint32_t day);
Result<void> save_notified_days(const framework::AppHandle& app,
                                const std::vector<std::uint32_t>& days);

// (day number, seconds of the day) of the local time at `tp`, in the zone in force now: the
// zone's rules are read again first, so a new zone or its rule file is seen.
std::pair<std::uint32_t, std::uint32_t> local_day_secs(std::chrono::system_clock::time_point tp);
std::pair<std::uint32_t, std::uint32_t> local_now_secs(const framework::AppHandle& app);

// Removes the expired items; when any went, saves and then broadcasts "action-items-changed"
// and "reminder-auto-dismissed" {count}. A failed save is logged and puts the items back, so
// nothing is announced as removed that the file still holds.
void purge_due_again(const framework::AppHandle& app, action_items::ActionItemStore& store,
                     std::uint32_t today);

struct SchedulerEnv {
    std::function<bool()> enabled;
    std::function<std::pair<std::uint32_t, std::uint32_t>()> local_now;
    std::function<config::HourMinute()> target;
    std::function<Result<std::vector<std::uint32_t>>()> load_notified;
    std::function<Result<void>(const std::vector<std::uint32_t>&)> save_notified;
    std::function<void(std::uint32_t today)> purge;
    std::function<std::uint64_t(std::uint32_t today)> due_count;
    // Broadcasts the notice; how many pages listened for it.
    std::function<std::size_t(std::uint64_t count)> emit_notify;
};
SchedulerEnv real_scheduler_env(const framework::AppHandle& app);

// What the scheduler does after an evaluation.
struct Wait {
    enum class Kind { for_wake, at_once, sleep };
    Kind kind = Kind::for_wake;
    std::chrono::seconds sleep{0}; // Kind::sleep: ended early by a wake
    bool operator==(const Wait&) const = default;
};

// By the steady clock, when the driver evaluates again after `wait` came from an evaluation at
// `evaluated_at`: when the wait ends (a sleep of at least a second), and never later than
// `reread` after it. A wake or a page that starts listening may end it sooner.
std::chrono::steady_clock::time_point
next_evaluation(const Wait& wait, std::chrono::steady_clock::time_point evaluated_at,
                std::chrono::milliseconds reread);

class NotifyScheduler {
public:
    explicit NotifyScheduler(SchedulerEnv env) : m_env(std::move(env)) {}
    Wait evaluate();
    // Notices that a page received.
    std::uint64_t notices() const { return m_notices; }
    // The last evaluation had a notice to give and no page listened: it counts as unsent, and
    // the next evaluation, within a minute or as soon as a page listens, tries again.
    bool unheard() const { return m_unheard; }

private:
    SchedulerEnv m_env;
    bool m_unheard = false;
    // The recent days this process notified, oldest first, so a day whose save failed, or that
    // the clock came back to, gets no second notice.
    std::vector<std::uint32_t> m_days;
    bool m_unread_said = false;
    std::uint64_t m_notices = 0;
};

// Starts the scheduler; its first evaluation comes at once.
void spawn_notify_scheduler(const framework::AppHandle& app);

// Test control: `POST /control/notify-reread {"seconds": n}`, n from 1 to the default period
// (a minute), sets the running scheduler's re-read period, also for the wait it is in, so a
// test that moves only the wall clock need not wait a minute for it to be seen.
void add_control_route(framework::Builder& builder,
                       std::function<std::optional<framework::AppHandle>()> app);

} // namespace morvik_lib::reminder_notify
