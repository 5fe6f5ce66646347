#include "shell/settings_cmds.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "conversations/chat_apps.hpp"
#include "reminders/reminder_state.hpp"
#include "shell/autostart_xdg.hpp"
#include "shell/hotkeys.hpp"

namespace morvik_lib {
namespace {

using dispatch::null_or;

constexpr const char* k_launch_apply_failed = "launch-at-login apply failed (non-fatal): {}";

const std::string k_log_target = "morvik_lib";

using framework::AppHandle;
using framework::CommandResult;
using framework::Invoke;
using framework::Json;

// Hands the new reminder setting to the runtime and wakes the scheduler once when the flag or
// the time changed.
void apply_reminder(const AppHandle& app, const config::Config& c) {
    auto runtime = app.state<reminder_state::ReminderRuntime>();
    if (!runtime) return;
    const bool was_enabled = runtime->enabled();
    const auto was_time = runtime->time();
    runtime->apply(c);
    if (runtime->enabled() != was_enabled || runtime->time() != was_time) runtime->wake();
}

template <typename T>
std::expected<T, std::string> record_arg(const Invoke& inv, const std::string& key,
                                         const char* what,
                                         std::expected<T, std::string> (*read)(const Json&)) {
    auto raw = inv.object_arg(key);
    if (!raw) return std::unexpected(raw.error());
    auto record = read(*raw);
    if (!record)
        return std::unexpected(inv.arg_error(key, fmt::format("{} ({})", what, record.error())));
    return record;
}

dispatch::Command rebind_command(std::string name,
                                 Result<void> (*rebind)(const AppHandle&, const config::Hotkey&)) {
    return dispatch::sync(std::move(name),
                          [rebind](const AppHandle& app, const Invoke& inv) -> CommandResult {
                              auto hotkey = record_arg<config::Hotkey>(
                                  inv, "hotkey", "a hotkey record", config::hotkey_from_json);
                              if (!hotkey) return std::unexpected(hotkey.error());
                              return null_or(rebind(app, *hotkey));
                          });
}

// A capture that never ended (its window went first) lets go of the hotkeys no longer.
void take_hotkeys_back(const AppHandle& app) {
    if (auto r = suspend_hotkeys(app, false); !r && r.error().kind == ErrorKind::in_use)
        logbuf::warn(k_log_target, "taking the hotkeys back failed: {}", r.error());
}

} // namespace

Result<void> save_config(const AppHandle& app, const config::Config& c) {
    // The new shortcuts are bound first, so one the system refuses writes nothing; a save that
    // fails after that leaves the shortcuts the file holds, not those it could not store.
    const auto failed = [&app](Error why) -> Result<void> {
        restore_saved_hotkeys(app);
        return std::unexpected(std::move(why));
    };
    take_hotkeys_back(app);
    if (auto r = rebind_hotkey(app, c.hotkey); !r) return r; // nothing changed yet
    if (auto r = rebind_reminder_hotkey(app, c.reminder_hotkey); !r) return failed(r.error());
    auto path = config::config_path(app);
    if (!path) return failed(path.error());
    if (auto r = config::check(c); !r) return failed(r.error());
    config::Config saved = c;
    {
        std::unique_lock lock(config::config_lock());
        // Whose model server is trusted is the file's alone: the window has no field for it, and
        // a page must not be able to widen it. Read apart from the app's note, so the save still
        // sees a file that changed since the last read.
        config::RefusedFile probe;
        if (auto seen = app.state<config::RefusedFile>()) probe.content_hash = seen->content_hash;
        saved.trusted_server_uid = config::read_config_file(*path, probe).trusted_server_uid;
        if (auto r = config::save_record(app, *path, saved); !r) {
            lock.unlock(); // the stored record is read again under the same lock
            return failed(r.error());
        }
    }
    config::note_followed(app, saved);
    apply_reminder(app, saved);
    if (auto r = apply_launch_at_login(app, saved.launch_at_login); !r) {
        logbuf::warn(k_log_target, k_launch_apply_failed, r.error());
    }
    return {};
}

void restore_saved_hotkeys(const AppHandle& app) {
    take_hotkeys_back(app);
    const auto saved = config::load(app);
    // A stored hotkey that names no key was never bound: set-up bound the default instead.
    const auto bound_at_start = [](const config::Hotkey& stored, config::Hotkey fallback) {
        return shortcut_from(stored) ? stored : std::move(fallback);
    };
    if (auto r = rebind_hotkey(app, bound_at_start(saved.hotkey, config::default_hotkey())); !r)
        logbuf::warn(k_log_target, "restoring the saved hotkey failed: {}", r.error());
    if (auto r = rebind_reminder_hotkey(
            app, bound_at_start(saved.reminder_hotkey, config::default_reminder_hotkey()));
        !r)
        logbuf::warn(k_log_target, "restoring the saved reminder hotkey failed: {}", r.error());
}

void follow_settings(const AppHandle& app, const config::Config& c) {
    if (auto r = rebind_hotkey(app, c.hotkey); !r)
        logbuf::warn(k_log_target, "settings file changed: popup hotkey kept: {}", r.error());
    if (auto r = rebind_reminder_hotkey(app, c.reminder_hotkey); !r)
        logbuf::warn(k_log_target, "settings file changed: reminder hotkey kept: {}", r.error());
    apply_reminder(app, c);
}

std::expected<void, std::string> set_last_source(const AppHandle& app, const std::string& source) {
    if (!chat_apps::find(source)) {
        return std::unexpected(fmt::format("unknown source: {}", source));
    }
    return config::store_last_source(app, source);
}

namespace settings_cmds {

std::vector<dispatch::Command> commands() {
    return {
        dispatch::sync("save_config",
                       [](const AppHandle& app, const Invoke& inv) -> CommandResult {
                           auto c = record_arg<config::Config>(inv, "config", "a settings record",
                                                               config::from_json);
                           if (!c) return std::unexpected(c.error());
                           return null_or(save_config(app, *c));
                       }),
        rebind_command("rebind_hotkey", rebind_hotkey),
        rebind_command("rebind_reminder_hotkey", rebind_reminder_hotkey),
        // {on}: a hotkey capture starts listening (true) or ends (false).
        dispatch::sync("suspend_hotkeys",
                       [](const AppHandle& app, const Invoke& inv) -> CommandResult {
                           auto on = inv.bool_arg("on");
                           if (!on) return std::unexpected(on.error());
                           return null_or(suspend_hotkeys(app, *on));
                       }),
        // {path, reason} while the settings file cannot be read and the defaults are in use,
        // else null.
        dispatch::sync(
            "config_problem",
            [](const AppHandle& app, const Invoke&) -> CommandResult {
                (void)config::load(app);
                auto problem = config::unreadable_file(app);
                if (!problem) return Json(nullptr);
                return Json{{"path", problem->path.string()}, {"reason", problem->reason}};
            }),
    };
}

} // namespace settings_cmds

} // namespace morvik_lib
