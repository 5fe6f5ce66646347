// The reminder loop's one-second driver on the runtime, and its test control route.
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "reminders/reminder_loop.hpp"
#include "reminders/reminder_state.hpp"

namespace morvik_lib::reminder_loop {
namespace {

constexpr std::chrono::seconds k_tick_period{1};
constexpr std::uint64_t k_max_control_ticks = 7200;

// The loop and the time it runs on: the steady clock plus what the control surface stepped.
struct LoopDriver {
    LoopDriver(LoopEnv env, ReminderLoop::Instant start)
        : loop(std::move(env), start), start(start), due(start) {}
    std::mutex mutex;
    ReminderLoop loop;
    std::chrono::nanoseconds stepped{0};
    std::atomic<std::uint64_t> ticks{0};
    ReminderLoop::Instant start;
    ReminderLoop::Instant due;
    // Reminders are off and no tick is planned: the wake that turns them on starts one.
    std::atomic<bool> asleep{false};
};

void schedule(const framework::AppHandle& app, const std::shared_ptr<LoopDriver>& driver);

void run_tick(const framework::AppHandle& app, const std::shared_ptr<LoopDriver>& driver) {
    if (!app.valid()) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(driver->mutex);
        driver->loop.tick(now + driver->stepped);
    }
    ++driver->ticks;
    driver->due = next_due(driver->start, driver->due, now);
    // Off, the tick only keeps the loop paused (the first one after the switch cleaned up), so
    // the loop sleeps until the setting's wake; the test after the flag is set sees a wake
    // that came in between.
    auto runtime = app.state<reminder_state::ReminderRuntime>();
    if (runtime && !runtime->enabled()) {
        driver->asleep.store(true);
        if (!runtime->enabled() || !driver->asleep.exchange(false)) return;
    }
    schedule(app, driver);
}

// Reminders turned on: a sleeping loop ticks again at once, on a new grid.
void wake(const framework::AppHandle& app, const std::shared_ptr<LoopDriver>& driver) {
    auto runtime = app.state<reminder_state::ReminderRuntime>();
    if (!runtime || !runtime->enabled() || !driver->asleep.exchange(false)) return;
    app.runtime().spawn_blocking([app, driver] {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(driver->mutex);
            driver->start = now;
            driver->due = now;
        }
        run_tick(app, driver);
    });
}

void schedule(const framework::AppHandle& app, const std::shared_ptr<LoopDriver>& driver) {
    const auto wait = std::max(std::chrono::steady_clock::duration::zero(),
                               driver->due - std::chrono::steady_clock::now());
    // Ticks read the desktop and may run a pass, so they run on the blocking pool.
    app.runtime().after(std::chrono::ceil<std::chrono::milliseconds>(wait), [app, driver] {
        app.runtime().spawn_blocking([app, driver] { run_tick(app, driver); });
    });
}

} // namespace

ReminderLoop::Instant next_due(ReminderLoop::Instant start, ReminderLoop::Instant due,
                               ReminderLoop::Instant now) {
    if (now - due < k_tick_period) return due + k_tick_period;
    // Late: the missed ticks are dropped and the next one keeps to the grid of the first.
    const auto periods = (now - start) / k_tick_period + 1;
    return start + periods * k_tick_period;
}

void spawn_reminder_loop(const framework::AppHandle& app) {
    auto driver = std::make_shared<LoopDriver>(real_env(app), std::chrono::steady_clock::now());
    app.manage(driver);
    if (auto runtime = app.state<reminder_state::ReminderRuntime>()) {
        const std::weak_ptr<LoopDriver> weak = driver;
        runtime->on_wake([app, weak] {
            if (auto d = weak.lock(); d && app.valid()) wake(app, d);
        });
    }
    schedule(app, driver);
}

std::uint64_t ticks_run(const framework::AppHandle& app) {
    auto driver = app.state<LoopDriver>();
    return driver ? driver->ticks.load() : 0;
}

void add_control_route(framework::Builder& builder,
                       std::function<std::optional<framework::AppHandle>()> app) {
    builder.control_route(
        "POST", "/control/reminder-ticks",
        [app = std::move(app)](const framework::Json& body) -> framework::CommandResult {
            const auto it = body.is_object() ? body.find("count") : body.end();
            if (!body.is_object() || body.size() != 1 || it == body.end() ||
                !it->is_number_unsigned() || it->get<std::uint64_t>() > k_max_control_ticks) {
                return std::unexpected(fmt::format(
                    R"(body must be {{"count": n}} with n from 0 to {})", k_max_control_ticks));
            }
            auto handle = app ? app() : std::nullopt;
            auto driver = handle ? handle->state<LoopDriver>() : nullptr;
            if (!driver) return std::unexpected(std::string("the reminder loop is not running"));
            std::lock_guard lock(driver->mutex);
            for (std::uint64_t k = 0; k < it->get<std::uint64_t>(); ++k) {
                driver->stepped += k_tick_period;
                driver->loop.tick(std::chrono::steady_clock::now() + driver->stepped);
            }
            return framework::Json{{"buffered", driver->loop.buffer().len()},
                                   {"captures", driver->loop.captures_started()},
                                   {"passes", driver->loop.passes()}};
        });
}

} // namespace morvik_lib::reminder_loop
