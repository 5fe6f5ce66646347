#include "reminders/reminder_notify.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/atomic_file.hpp"
#include "base/instance_lock.hpp"
#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "reminders/reminder_cmds.hpp"
#include "reminders/reminder_state.hpp"

namespace morvik_lib::reminder_notify {
namespace {

const std::string k_log_target = "morvik_lib::reminder_notify";

void show_and_wait(const framework::AppHandle& app, const framework::Notification& notice,
                   const TapHandler& on_tap) {
    auto* plugin = app.notification();
    if (!plugin) {
        logbuf::warn(k_log_target, "[notify] show notification failed: {}",
                     "no notification plugin");
        return;
    }
    auto shown = plugin->show(notice, [app, on_tap](framework::NotificationResponse response) {
        if (response == framework::NotificationResponse::dismissed) return;
        app.run_on_main_thread([app, on_tap] { on_tap(app); });
    });
    if (!shown) logbuf::warn(k_log_target, "[notify] show notification failed: {}", shown.error());
}

} // namespace

std::string escape_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

void show_clickable_notification(const framework::AppHandle& app, const std::string& title,
                                 const std::string& body, const std::string& view_label,
                                 TapHandler on_tap) {
    framework::Notification notice{escape_markup(title), escape_markup(body), view_label};
    // On the blocking pool rather than a thread of its own: the app's teardown waits for it,
    // so no notice is still being posted while the process exits.
    app.runtime().spawn_blocking([app, notice = std::move(notice), on_tap = std::move(on_tap)] {
        show_and_wait(app, notice, on_tap);
    });
}

void open_reminder_on_tap(const framework::AppHandle& app) {
    if (auto opened = reminder_cmds::open_reminder(app); !opened) {
        logbuf::warn(k_log_target, "[notify] open reminder on tap failed: {}", opened.error());
    }
}

} // namespace morvik_lib::reminder_notify

namespace morvik_lib::reminder_notify {
namespace {

std::mutex& notify_save_mutex() {
    static std::mutex m;
    return m;
}

framework::Json count_payload(std::uint64_t count) { return framework::Json{{"count", count}}; }

const std::string k_notify_event = "reminder-notify";
constexpr std::size_t k_max_notify_bytes = 64 * 1024;
constexpr auto k_listener_check = std::chrono::seconds(1);

} // namespace

std::optional<std::uint32_t> parse_notify_state(std::string_view text) {
    auto doc = framework::parse_json_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto it = doc->find("lastFiredDay");
    if (it == doc->end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::vector<std::uint32_t> parse_notified_days(std::string_view text) {
    const auto last = parse_notify_state(text);
    if (!last) return {};
    std::vector<std::uint32_t> days;
    const auto doc = framework::parse_json_strict(text);
    const auto it = doc->find("recentDays");
    if (it != doc->end() && it->is_array()) {
        for (const auto& d : *it) {
            if (d.is_number_unsigned() && d.get<std::uint64_t>() <= UINT32_MAX &&
                std::ranges::find(days, d.get<std::uint32_t>()) == days.end())
                days.push_back(d.get<std::uint32_t>());
        }
    }
    std::erase(days, *last);
    days.push_back(*last);
    if (days.size() > k_recent_days)
        days.erase(days.begin(), days.end() - static_cast<std::ptrdiff_t>(k_recent_days));
    return days;
}

std::string render_notify_state(std::uint32_t day) {
    return fmt::format("{{\n  \"lastFiredDay\": {}\n}}", day);
}

std::string render_notify_state(const std::vector<std::uint32_t>& days) {
    if (days.empty()) return "{}";
    if (days.size() == 1) return render_notify_state(days.back());
    return fmt::format("{{\n  \"lastFiredDay\": {},\n  \"recentDays\": [{}]\n}}", days.back(),
                       fmt::join(days, ", "));
}

std::expected<std::filesystem::path, std::string> notify_path(const framework::AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::unexpected(fmt::format("no config dir: {}", dir.error()));
    return *dir / "reminder_notify.json";
}

std::optional<std::uint32_t> load_last_fired(const framework::AppHandle& app) {
    auto path = notify_path(app);
    if (!path) return std::nullopt;
    auto bytes = atomic_file::read_all(*path);
    if (!bytes || !text_utf8::is_valid_utf8(*bytes)) return std::nullopt;
    return parse_notify_state(*bytes);
}

Result<std::vector<std::uint32_t>> load_notified_days(const framework::AppHandle& app) {
    auto path = notify_path(app);
    if (!path) return std::vector<std::uint32_t>{};
    auto bytes = atomic_file::read_existing(*path, k_max_notify_bytes);
    if (!bytes && atomic_file::read_failed(bytes.error())) return std::unexpected(bytes.error());
    if (!bytes || !*bytes || !text_utf8::is_valid_utf8(**bytes))
        return std::vector<std::uint32_t>{};
    return parse_notified_days(**bytes);
}

std::expected<void, std::string> save_last_fired(const framework::AppHandle& app,
                                                 std::uint32_t day) {
    auto saved = save_notified_days(app, {day});
    if (!saved) return std::unexpected(saved.error().text);
    return {};
}

Result<void> save_notified_days(const framework::AppHandle& app,
                                const std::vector<std::uint32_t>& days) {
    auto path = notify_path(app);
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(notify_save_mutex());
    if (auto ours = instance_lock::confirm_writable(app); !ours)
        return std::unexpected(ours.error());
    // A file that cannot be read is not written over: what it says is not known.
    if (auto now = atomic_file::read_existing(*path, k_max_notify_bytes);
        !now && atomic_file::read_failed(now.error()))
        return std::unexpected(
            Error(ErrorKind::not_loaded,
                  "write notify state: " + now.error().text + "; not replaced until it reads"));
    return atomic_file::replace(*path, atomic_file::temp_for(*path), render_notify_state(days),
                                {.create_dir = "create config dir: {}",
                                 .write = "write notify state: {}",
                                 .commit = "commit notify state: {}"});
}

std::pair<std::uint32_t, std::uint32_t> local_day_secs(std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    // localtime_r keeps the zone it first loaded; tzset looks at TZ and the zone file again.
    ::tzset();
    std::tm tm{};
    localtime_r(&t, &tm);
    const auto secs = static_cast<std::uint32_t>(
        std::clamp(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0, 86399));
    return {action_items::local_day_number(tp), secs};
}

std::pair<std::uint32_t, std::uint32_t> local_now_secs(const framework::AppHandle& app) {
    return local_day_secs(app.clock().now());
}

void purge_due_again(const framework::AppHandle& app, action_items::ActionItemStore& store,
                     std::uint32_t today) {
    std::size_t removed = 0;
    auto purged =
        reminder_cmds::change_and_notify(app, store, [&](action_items::ActionItemStore& s) {
            removed = s.purge_expired(today).size();
            return removed > 0;
        });
    if (!purged) {
        // A tasks file that cannot be read is logged once by its reader, and tried again then.
        if (purged.error().kind != ErrorKind::not_loaded)
            logbuf::error(k_log_target, "[notify] purge persist failed: {}", purged.error());
        return;
    }
    if (*purged) app.emit("reminder-auto-dismissed", count_payload(removed));
}

SchedulerEnv real_scheduler_env(const framework::AppHandle& app) {
    auto runtime = app.state<reminder_state::ReminderRuntime>();
    auto store = app.state<action_items::ActionItemStore>();
    SchedulerEnv env;
    env.enabled = [runtime] { return runtime && runtime->enabled(); };
    env.local_now = [app] { return local_now_secs(app); };
    env.target = [runtime] {
        return runtime ? runtime->time() : reminder_state::ReminderRuntime::k_fallback_time;
    };
    env.load_notified = [app] { return load_notified_days(app); };
    env.save_notified = [app](const std::vector<std::uint32_t>& days) {
        return save_notified_days(app, days);
    };
    env.purge = [app, store](std::uint32_t today) {
        if (store) purge_due_again(app, *store, today);
    };
    env.due_count = [store](std::uint32_t today) -> std::uint64_t {
        return store ? store->pending(today).size() : 0;
    };
    env.emit_notify = [app](std::uint64_t count) {
        return app.emit(k_notify_event, count_payload(count));
    };
    return env;
}

Wait NotifyScheduler::evaluate() {
    if (!m_env.enabled()) return {Wait::Kind::for_wake, {}};
    const auto [today, secs] = m_env.local_now();
    m_env.purge(today);
    const auto target = m_env.target();
    const std::uint32_t target_min = target.hour * 60u + target.minute;
    const auto file = m_env.load_notified();
    if (file) {
        m_unread_said = false;
    } else if (!m_unread_said) {
        m_unread_said = true;
        logbuf::warn(k_log_target,
                     "[notify] cannot read the notice's file ({}); no notice until it reads "
                     "(tried again each minute)",
                     file.error());
    }
    const auto has_today = [today](const std::vector<std::uint32_t>& days) {
        return std::ranges::find(days, today) != days.end();
    };
    const bool sent_today = has_today(m_days) || (file && has_today(*file));
    const std::uint64_t due = m_env.due_count(today);
    const std::uint32_t to_midnight =
        secs >= k_seconds_per_day ? 1 : std::max(1u, k_seconds_per_day - secs);
    m_unheard = false;
    // Whether today's notice went out is not known while the file cannot be read.
    if (secs / 60 >= target_min && due > 0 && !sent_today && !file)
        return {Wait::Kind::sleep, std::chrono::seconds(std::min(k_max_idle_sleep, to_midnight))};
    if (secs / 60 >= target_min && due > 0 && !sent_today) {
        // Sent only once a page heard it: before the popup's page listens (at start, or while
        // no page is open) nothing is remembered and the next evaluation tries again.
        if (m_env.emit_notify(due) == 0) {
            m_unheard = true;
            return {Wait::Kind::sleep,
                    std::chrono::seconds(std::min(k_max_idle_sleep, to_midnight))};
        }
        ++m_notices;
        m_days.push_back(today);
        if (m_days.size() > k_recent_days) m_days.erase(m_days.begin());
        // The file's days with this process's after them, the newest kept.
        std::vector<std::uint32_t> days;
        for (const auto& list : {*file, m_days}) {
            for (const auto day : list) {
                std::erase(days, day);
                days.push_back(day);
            }
        }
        if (days.size() > k_recent_days)
            days.erase(days.begin(), days.end() - static_cast<std::ptrdiff_t>(k_recent_days));
        if (auto saved = m_env.save_notified(days); !saved) {
            logbuf::error(k_log_target, "[notify] persist failed: {}", saved.error());
        }
        return {Wait::Kind::at_once, {}};
    }
    std::uint32_t sleep = 0;
    if (sent_today)
        sleep = to_midnight;
    else if (target_min * 60 > secs)
        sleep = target_min * 60 - secs;
    else
        sleep = std::min(k_max_idle_sleep, to_midnight);
    return {Wait::Kind::sleep, std::chrono::seconds(std::max(1u, sleep))};
}

std::chrono::steady_clock::time_point
next_evaluation(const Wait& wait, std::chrono::steady_clock::time_point evaluated_at,
                std::chrono::milliseconds reread) {
    switch (wait.kind) {
    case Wait::Kind::at_once: return evaluated_at;
    case Wait::Kind::for_wake: return evaluated_at + reread;
    case Wait::Kind::sleep: break;
    }
    const std::chrono::milliseconds planned = std::max(wait.sleep, std::chrono::seconds(1));
    return evaluated_at + std::min(planned, reread);
}

namespace {

struct SchedulerDriver {
    explicit SchedulerDriver(SchedulerEnv env) : scheduler(std::move(env)) {}
    std::mutex mutex;
    NotifyScheduler scheduler;
    // The wait in progress: each new wait (and each wake) takes the next number, and a timer
    // of an older one does nothing when it fires.
    std::atomic<std::uint64_t> epoch{0};
    // The last notice was heard by nobody: a page that starts listening ends the wait.
    std::atomic<bool> unheard{false};
    // Applies also to the wait in progress: a new period arms its timer again.
    std::atomic<std::int64_t> reread_ms{std::chrono::milliseconds(k_reread_period).count()};
    std::chrono::milliseconds reread() const { return std::chrono::milliseconds(reread_ms.load()); }
    // The wait in progress and when its evaluation ran, under `wait_mutex`.
    std::mutex wait_mutex;
    Wait wait;
    std::chrono::steady_clock::time_point evaluated_at;
};

void evaluate_and_wait(const framework::AppHandle& app,
                       const std::shared_ptr<SchedulerDriver>& driver);

// Ends the wait in progress: the next evaluation runs now.
void evaluate_now(const framework::AppHandle& app, const std::shared_ptr<SchedulerDriver>& driver) {
    ++driver->epoch;
    app.runtime().spawn_blocking([app, driver] { evaluate_and_wait(app, driver); });
}

void watch_listeners(const framework::AppHandle& app,
                     const std::shared_ptr<SchedulerDriver>& driver, std::uint64_t mine);

// One timer for the whole wait, on the runtime rather than a parked thread, so nothing
// outlives the runtime. A wake, a page that starts listening or a new period ends it early.
void arm(const framework::AppHandle& app, const std::shared_ptr<SchedulerDriver>& driver) {
    using std::chrono::steady_clock;
    std::uint64_t mine = 0;
    steady_clock::time_point next;
    {
        std::lock_guard lock(driver->wait_mutex);
        mine = ++driver->epoch;
        next = next_evaluation(driver->wait, driver->evaluated_at, driver->reread());
    }
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::ceil<std::chrono::milliseconds>(next - steady_clock::now()));
    app.runtime().after(left, [app, driver, mine] {
        if (!app.valid() || driver->epoch.load() != mine) return;
        app.runtime().spawn_blocking([app, driver] { evaluate_and_wait(app, driver); });
    });
    if (driver->unheard.load()) watch_listeners(app, driver, mine);
}

// Unheard: a page that starts listening ends the wait. Nothing tells of a new listener, so
// this looks once a second, only while a notice is due and no page is there to hear it.
void watch_listeners(const framework::AppHandle& app,
                     const std::shared_ptr<SchedulerDriver>& driver, std::uint64_t mine) {
    app.runtime().after(k_listener_check, [app, driver, mine] {
        if (!app.valid() || driver->epoch.load() != mine || !driver->unheard.load()) return;
        if (app.listener_count(k_notify_event) > 0)
            evaluate_now(app, driver);
        else
            watch_listeners(app, driver, mine);
    });
}

void evaluate_and_wait(const framework::AppHandle& app,
                       const std::shared_ptr<SchedulerDriver>& driver) {
    if (!app.valid()) return;
    // The wake that led here, or one that came meanwhile: this evaluation sees its change.
    if (auto runtime = app.state<reminder_state::ReminderRuntime>()) (void)runtime->take_wake();
    Wait wait;
    {
        std::lock_guard lock(driver->mutex);
        wait = driver->scheduler.evaluate();
        // After a notice the next evaluation comes at once; it finds the day sent and sleeps.
        for (int again = 0; wait.kind == Wait::Kind::at_once && again < 2; ++again)
            wait = driver->scheduler.evaluate();
        driver->unheard.store(driver->scheduler.unheard());
    }
    // Still at once after three evaluations: wait a second rather than spin.
    if (wait.kind == Wait::Kind::at_once) wait = {Wait::Kind::sleep, std::chrono::seconds(1)};
    {
        std::lock_guard lock(driver->wait_mutex);
        driver->wait = wait;
        driver->evaluated_at = std::chrono::steady_clock::now();
    }
    arm(app, driver);
}

} // namespace

void spawn_notify_scheduler(const framework::AppHandle& app) {
    auto driver = std::make_shared<SchedulerDriver>(real_scheduler_env(app));
    app.manage(driver);
    if (auto runtime = app.state<reminder_state::ReminderRuntime>()) {
        const std::weak_ptr<SchedulerDriver> weak = driver;
        runtime->on_wake([app, weak] {
            if (auto d = weak.lock(); d && app.valid()) evaluate_now(app, d);
        });
    }
    app.runtime().spawn_blocking([app, driver] { evaluate_and_wait(app, driver); });
}

namespace {

constexpr const char* k_not_running = "the notification scheduler is not running";

// The period a `notify-reread` body asks for, from a second to the default.
std::expected<std::chrono::seconds, std::string> reread_of(const framework::Json& body) {
    const std::int64_t longest = k_reread_period.count();
    const auto it = body.is_object() ? body.find("seconds") : body.end();
    // An integer, whether JSON read it as signed or unsigned.
    const std::int64_t n =
        it != body.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0
            ? it->get<std::int64_t>()
            : 0;
    if (!body.is_object() || body.size() != 1 || n < 1 || n > longest) {
        return std::unexpected(
            fmt::format(R"(body must be {{"seconds": n}} with n from 1 to {})", longest));
    }
    return std::chrono::seconds(n);
}

} // namespace

void add_control_route(framework::Builder& builder,
                       std::function<std::optional<framework::AppHandle>()> app) {
    auto route = [app = std::move(app)](const framework::Json& body) -> framework::CommandResult {
        const auto period = reread_of(body);
        if (!period) return std::unexpected(period.error());
        auto handle = app ? app() : std::nullopt;
        auto driver = handle ? handle->state<SchedulerDriver>() : nullptr;
        if (!driver) return std::unexpected(std::string(k_not_running));
        driver->reread_ms.store(std::chrono::milliseconds(*period).count());
        arm(*handle, driver);
        return framework::Json{{"seconds", period->count()}};
    };
    builder.control_route("POST", "/control/notify-reread", std::move(route));
}

} // namespace morvik_lib::reminder_notify
