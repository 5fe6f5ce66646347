/*
 * Assembles the application, runs it and holds the state its callbacks share. A common preparation
 * step fills the builder with plugins, commands and routes whose callbacks find the application
 * through a slot that is filled only after the build succeeds. The setup routine then loads the
 * settings, publishes the shared state, registers the hotkeys and starts the background work, in
 * that order, because the later steps look up what the earlier ones stored. The small state
 * classes guard their values with a mutex and hand out copies, so callers hold no lock while using
 * them.
 */
#include "shell/lib.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <pthread.h>

#include "base/logbuf.hpp"
#include "base/manifest.hpp"
#include "conversations/whatsapp/whatsapp_identity.hpp"
#include "reminders/action_items.hpp"
#include "reminders/active_convos.hpp"
#include "reminders/reminder_cmds.hpp"
#include "reminders/reminder_loop.hpp"
#include "reminders/reminder_notify.hpp"
#include "reminders/reminder_state.hpp"
#include "shell/autostart_xdg.hpp"
#include "shell/desktop_control.hpp"
#include "shell/hotkeys.hpp"
#include "shell/settings_cmds.hpp"
#include "shell/shutdown.hpp"
#include "shell/status_report.hpp"
#include "shell/stop_signals.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"

namespace morvik_lib {
namespace {

const std::string k_log_target = "morvik_lib";

// The native collection-behaviour bit that makes a window open on the active Space.
constexpr unsigned long k_move_to_active_space = 2;

constexpr std::size_t k_context_stack_bytes = 8 * 1024 * 1024;

// The stored hotkey, else its default; only the default's failure is reported.
Result<framework::Shortcut> shortcut_or_default(const config::Hotkey& stored,
                                                const config::Hotkey& fallback) {
    // A stored record that does not convert is dropped without a message here, so a bad settings
    // file cannot stop start-up by its hotkey alone.
    if (auto s = shortcut_from(stored)) return s;
    return shortcut_from(fallback);
}

enum class Binding { none, popup, reminder };

// Matches the press against the recorded pair, popup first, so the popup wins if both records are
// equal. A press matching neither, or arriving before the bindings are managed, gives none and is
// ignored.
Binding binding_of(const framework::AppHandle& app, const framework::Shortcut& pressed) {
    auto bindings = app.state<HotkeyBindings>();
    if (!bindings) return Binding::none;
    const auto bound = bindings->get();
    if (pressed == bound.popup) return Binding::popup;
    if (pressed == bound.reminder) return Binding::reminder;
    return Binding::none;
}

// An unfinished onboarding is shown instead of the reminders window.
void on_reminder_shortcut(const framework::AppHandle& app) {
    // The settings are loaded on each press, so onboarding finished since start-up counts without
    // a restart.
    if (config::load(app).onboarded) {
        (void)reminder_cmds::open_reminder(app);
    } else {
        show_popup(app, "system", ShowEvent::when_hidden);
    }
}

void move_popup_to_active_space(const framework::AppHandle& app) {
    auto main = app.window("main");
    if (!main) return;
    // The bit is added to the current ones rather than replacing them: 1 becomes 3, and 2 stays 2.
    // Without a window or a readable value nothing is changed.
    auto bits = main->collection_behavior();
    if (!bits) return;
    (void)main->set_collection_behavior(*bits | k_move_to_active_space);
}

// The builder in its fixed order, and the slot its callbacks read the handle from.
struct Prepared {
    framework::Builder builder;
    std::shared_ptr<dispatch::HandleSlot> slot;
};

// Used by both build_app and run, so the two get the same commands and callbacks. It fails if the
// dispatcher refuses a command, for example a name listed twice. The caller must fill the returned
// slot once the build has succeeded.
std::expected<Prepared, std::string> prepare() {
    auto slot = std::make_shared<dispatch::HandleSlot>();
    auto dispatcher = std::make_shared<dispatch::Dispatcher>(slot);
    if (auto added = dispatcher->add_all(dispatch::all_commands()); !added) {
        return std::unexpected(added.error());
    }
    framework::Builder builder;
    builder.plugin(framework::OpenerSpec{})
        .plugin(framework::NotificationSpec{})
        .plugin(framework::GlobalShortcutSpec{
            [slot](const framework::Shortcut& s, framework::ShortcutState state) {
                // The slot is shared by pointer, so this callback sees a handle set after it was
                // created. A press before that is dropped.
                if (auto app = slot->get()) on_shortcut(*app, s, state);
            }})
        .plugin(framework::AutostartSpec{})
        .on_window_event(on_window_event)
        .command_table(dispatch::to_table(dispatcher))
        .setup(setup);
    desktop_control::add_routes(builder, [slot] { return slot->get(); });
    reminder_loop::add_control_route(builder, [slot] { return slot->get(); });
    reminder_notify::add_control_route(builder, [slot] { return slot->get(); });
    return Prepared{std::move(builder), std::move(slot)};
}

// Carries the result out of the thread. It starts as an error, so a job that did not run cannot
// pass for a built manifest.
struct ContextJob {
    std::expected<framework::Manifest, std::string> result =
        std::unexpected(std::string("not run"));
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // An exception leaving a thread's start routine would end the process, so each one is turned
    // into an error text for the joining thread.
    try {
        job->result = manifest::build();
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

} // namespace

HotkeyBindings::HotkeyBindings(framework::Shortcut popup, framework::Shortcut reminder)
    : m_bound{std::move(popup), std::move(reminder)} {}

// Returns both shortcuts from one locked read, so a caller does not see one from before a change
// and the other from after it.
HotkeyBindings::Bound HotkeyBindings::get() const {
    std::lock_guard lock(m_mutex);
    return m_bound;
}

// Changes the record only. Registering with the system is the caller's part, done before this call
// in a rebind.
void HotkeyBindings::set_popup(framework::Shortcut s) {
    std::lock_guard lock(m_mutex);
    m_bound.popup = std::move(s);
}

void HotkeyBindings::set_reminder(framework::Shortcut s) {
    std::lock_guard lock(m_mutex);
    m_bound.reminder = std::move(s);
}

bool HotkeyBindings::suspended() const {
    std::lock_guard lock(m_mutex);
    return m_suspended;
}

void HotkeyBindings::set_suspended(bool on) {
    std::lock_guard lock(m_mutex);
    m_suspended = on;
}

// An empty value replaces the earlier id, so a source from a previous show does not linger.
void DetectedSource::set(std::optional<std::string> id) {
    std::lock_guard lock(m_mutex);
    m_id = std::move(id);
}

std::optional<std::string> DetectedSource::get() const {
    std::lock_guard lock(m_mutex);
    return m_id;
}

void UnheardShow::set(std::string trigger) {
    std::lock_guard lock(m_mutex);
    m_trigger = std::move(trigger);
}

// Reads and clears under one lock, so a trigger goes to one taker at most. The exchange is needed
// because moving from an optional leaves it engaged.
std::optional<std::string> UnheardShow::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_trigger, std::nullopt);
}

framework::Json to_json(const PopupShown& p) { return framework::Json{{"trigger", p.trigger}}; }

// Errors returned here stop start-up: no usable popup or reminder shortcut, no shortcut plugin, a
// refused popup registration or a failed tray. A refused reminder registration or launch-at-login
// change is only logged.
std::expected<void, std::string> setup(framework::AppHandle app) {
    logbuf::set_app(app);
    logbuf::install();
    whatsapp_identity::set_app(app);
    app.set_accessory_policy(true);

    const config::Config settings = config::load(app);
    auto popup = shortcut_or_default(settings.hotkey, config::default_hotkey());
    if (!popup) return std::unexpected(fmt::format("popup hotkey: {}", popup.error()));
    auto reminder =
        shortcut_or_default(settings.reminder_hotkey, config::default_reminder_hotkey());
    if (!reminder) return std::unexpected(fmt::format("reminder hotkey: {}", reminder.error()));

    // Managed before any shortcut is registered, because a press is resolved through this state.
    // Both shortcuts are recorded even if the system later refuses the reminder one.
    app.manage(std::make_shared<HotkeyBindings>(*popup, *reminder));
    app.manage(std::make_shared<GenerationCounter>());
    app.manage(std::make_shared<DetectedSource>());
    app.manage(std::make_shared<UnheardShow>());

    auto* shortcuts = app.global_shortcut();
    if (!shortcuts)
        return std::unexpected(std::string("register hotkey: no global-shortcut plugin"));
    if (auto r = shortcuts->register_shortcut(*popup); !r) {
        return std::unexpected(fmt::format("register hotkey: {}", r.error()));
    }
    if (auto r = shortcuts->register_shortcut(*reminder); !r) {
        logbuf::warn(k_log_target, "register reminder hotkey (non-fatal): {}", r.error());
    }
    if (auto r = apply_launch_at_login(app, settings.launch_at_login); !r) {
        logbuf::warn(k_log_target, "launch-at-login setup failed (non-fatal): {}", r.error());
    }

    auto tasks = action_items::read(app);
    auto store = std::make_shared<action_items::ActionItemStore>(std::move(tasks.items),
                                                                 std::move(tasks.seen));
    // Set while the store is still private to this function, before it is managed and the loops
    // below can reach it.
    store->set_dismissed(std::move(tasks.dismissed));
    app.manage(std::move(store));
    app.manage(std::make_shared<active_convos::ActiveConversations>());
    app.manage(std::make_shared<reminder_state::ReminderRuntime>(settings));
    app.manage(std::make_shared<reminder_state::LastCheck>());
    // The loop and the scheduler start only after the task store, conversations, runtime and last
    // check have been managed.
    reminder_loop::spawn_reminder_loop(app);
    reminder_notify::spawn_notify_scheduler(app);

    auto tray = tray::build(app, settings);
    if (!tray) return std::unexpected(tray.error());
    tray::start_poller(app, std::move(*tray));

    // Passes the settings already applied above as the starting point; the callback keeps its own
    // copy of the handle.
    config::follow_from(app, settings, [app](const config::Config& c) { follow_settings(app, c); });

    if (!settings.onboarded) show_popup(app, "system", ShowEvent::when_hidden);
    move_popup_to_active_space(app);
    return {};
}

// Closing the settings window rebinds the stored hotkeys, which drops shortcuts tried but not
// saved and also ends a capture left listening. Other kinds of window event are ignored.
void on_window_event(const framework::AppHandle& app, const framework::WindowEvent& event) {
    if (event.kind != framework::WindowEventKind::close_requested) return;
    if (auto window = app.window(event.label)) (void)window->hide();
    if (event.label == "logs") logbuf::set_logs_window_visible(false);
    if (event.label == "settings") restore_saved_hotkeys(app);
}

void on_shortcut(const framework::AppHandle& app, const framework::Shortcut& shortcut,
                 framework::ShortcutState state) {
    // The release of the keys is ignored, so one press and release acts once.
    if (state != framework::ShortcutState::pressed) return;
    switch (binding_of(app, shortcut)) {
    case Binding::reminder: on_reminder_shortcut(app); break;
    case Binding::popup: toggle_or_show_popup(app); break;
    case Binding::none: break;
    }
}

std::expected<framework::App, std::string> build_app(std::shared_ptr<framework::Host> host,
                                                     framework::Manifest manifest) {
    auto prepared = prepare();
    if (!prepared) return std::unexpected(prepared.error());
    auto app = prepared->builder.build(std::move(manifest), std::move(host));
    // Filled only on success; until then the prepared callbacks find no application.
    if (app) prepared->slot->set(app->handle());
    return app;
}

std::expected<framework::Manifest, ContextError> build_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack_bytes);
    // Lives on this stack while the thread writes to it, which holds because the join below comes
    // before any return that follows a successful create.
    ContextJob job;
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, so that value is what
    // strerror gets.
    if (created != 0)
        return std::unexpected(ContextError{ContextFailure::no_thread, std::strerror(created)});
    pthread_join(thread, nullptr);
    if (!job.result)
        return std::unexpected(ContextError{ContextFailure::build_failed, job.result.error()});
    return std::move(*job.result);
}

// Exits with 1 when preparation, the context thread or the build fails, with k_context_exit_code
// when the context itself cannot be built, and otherwise with the loop's own code.
int run(std::shared_ptr<framework::Host> host, std::vector<std::string> login_args,
        instance_lock::InstanceLock lock) {
    auto prepared = prepare();
    if (!prepared) {
        std::fprintf(stderr, "error while building the application: %s\n",
                     prepared.error().c_str());
        return 1;
    }
    auto context = build_context();
    if (!context) {
        if (context.error().kind == ContextFailure::no_thread) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                         context.error().reason.c_str());
            return 1;
        }
        std::fprintf(stderr, "failed to build the generated application context: %s\n",
                     context.error().reason.c_str());
        return k_context_exit_code;
    }
    // Taken now: the login item must name the file this run was started from even after an
    // upgrade replaces it under the running image.
    if (lock.held())
        prepared->builder.manage(std::make_shared<instance_lock::Held>(std::move(lock)));
    prepared->builder.manage(std::make_shared<autostart_xdg::LoginCommand>(
        std::move(login_args), autostart_xdg::started_by_self().value_or(std::filesystem::path())));
    // Declared before the app so that it outlives the app's teardown: a second signal while the
    // runs stop still ends the process at once.
    std::optional<stop_signals::Watcher> signals;
    auto app = prepared->builder.build(std::move(*context), std::move(host));
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
        return 1;
    }
    // Done before the signal watcher and the loop start, so the callbacks can reach the
    // application by then.
    prepared->slot->set(app->handle());
    signals.emplace([handle = app->handle()] { handle.exit(0); });
    // A watcher that cannot open costs only the clean quit on a signal; the application still
    // runs.
    if (auto watching = signals->open(); !watching) {
        std::fprintf(stderr, "Ctrl+C will not quit cleanly: %s\n", watching.error().c_str());
    }
    status_report::start(app->handle(), std::cout);
    const int code = app->run(shutdown::on_run_event);
    // The quit a signal asked for may still hold the app on the watcher's thread: were that
    // the last hold, the host's windows would be torn down there, off the main thread.
    signals->forget();
    return code;
}

} // namespace morvik_lib
