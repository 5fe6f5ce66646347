/*
 * Builds the tray icon and its menu, answers menu clicks by item id, and refreshes the icon's
 * state in a repeating pass. A pass runs gather, poll_step and apply: the first reads the
 * settings, server, trust and reminders, the second turns those values into texts, the third
 * pushes them to the icon. The ids written in build tie the parts together, since on_menu_click
 * compares against them and the returned Tray carries those the pass updates. build comes first
 * because the poller needs that Tray.
 */
#include "shell/tray.hpp"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "llm/ai.hpp"
#include "platform/ax.hpp"
#include "reminders/action_items.hpp"
#include "reminders/reminder_cmds.hpp"
#include "shell/windows.hpp"

namespace morvik_lib::tray {
namespace {

constexpr const char* k_status_disconnected = "🔴 LLM disconnected";
constexpr const char* k_status_connected = "🟢 LLM connected";
constexpr const char* k_accessibility_granted = "🟢 Accessibility granted";
constexpr const char* k_accessibility_grant = "🔴 Grant Accessibility…";
constexpr const char* k_suggest_text = "Suggest Reply";
constexpr const char* k_reminders_text = "Reminders…";
constexpr const char* k_model_text = "Model: {}";
constexpr const char* k_settings_text = "Settings…";
constexpr const char* k_settings_accel = "CmdOrCtrl+,";
constexpr const char* k_restart_text = "Restart";
constexpr const char* k_quit_text = "Quit Morvik";
constexpr const char* k_quit_accel = "CmdOrCtrl+Q";
constexpr const char* k_tooltip_bare = "Morvik";
constexpr const char* k_tooltip_hotkey = "Morvik — {}";
constexpr const char* k_tooltip_pending = "Morvik — {} reminders";
constexpr const char* k_dropped_accel = "tray: dropping unparseable accelerator {:?} for {:?}: {}";
constexpr const char* k_missing_icon = "missing window icon";

const std::string k_log_target = "morvik_lib::tray";
constexpr auto k_poll_pause = std::chrono::seconds(15);

// One modifier in three spellings: as the settings store it, as an accelerator names it, and as
// the tooltip shows it.
struct ModWords {
    const char* word;
    const char* accel;
    const char* symbol;
};
constexpr std::array<ModWords, 4> k_mod_words{{
    {"ctrl", "Control", "⌃"},
    {"alt", "Alt", "⌥"},
    {"shift", "Shift", "⇧"},
    {"super", "Super", "⌘"},
}};

// The match is exact and case-sensitive, so "Ctrl" is as unknown as a misspelt word and gives
// null.
const ModWords* mod_words(const std::string& word) {
    for (const auto& m : k_mod_words) {
        if (word == m.word) return &m;
    }
    return nullptr;
}

framework::MenuItem of_kind(framework::MenuItemKind kind) {
    framework::MenuItem item;
    item.kind = kind;
    return item;
}

framework::MenuItem separator() { return of_kind(framework::MenuItemKind::separator); }

framework::MenuItem plain_item(const std::string& id, const std::string& text,
                               bool enabled = true) {
    framework::MenuItem item;
    item.id = id;
    item.text = text;
    item.enabled = enabled;
    return item;
}

std::string accessibility_text(bool trusted) {
    return trusted ? k_accessibility_granted : k_accessibility_grant;
}

std::string model_text(const std::string& model) { return fmt::format(k_model_text, model); }

// Settings, Model and Reminders wait for a finished onboarding.
void after_onboarding(const framework::AppHandle& app, const std::function<void()>& action) {
    // Read afresh at each click, so a finished onboarding counts at once. Before that the popup
    // opens instead, and the action is dropped rather than kept for later.
    if (config::load(app).onboarded) {
        action();
    } else {
        show_popup(app, "system", ShowEvent::when_hidden);
    }
}

// Each pass schedules its successor only after its own work, so two passes never overlap however
// long the server check takes. An invalid handle ends the chain.
void run_pass(const framework::AppHandle& app, const Tray& tray) {
    if (!app.valid()) return;
    poll_once(app, tray);
    // The timer callback only hands the pass to the blocking pool, which keeps the blocking check
    // off the timer's thread.
    app.runtime().after(k_poll_pause, [app, tray] {
        app.runtime().spawn_blocking([app, tray] { run_pass(app, tray); });
    });
}

} // namespace

// Joins the modifiers in their stored order: mods "ctrl" and "shift" with code "KeyR" give
// "Control+Shift+KeyR". One unknown modifier rejects the whole hotkey, because leaving it out
// would show a different shortcut in the menu.
std::optional<std::string> accel_string(const config::Hotkey& hotkey) {
    if (hotkey.code.empty() || hotkey.mods.empty()) return std::nullopt;
    std::string out;
    for (const auto& word : hotkey.mods) {
        const auto* m = mod_words(word);
        if (!m) return std::nullopt;
        out += m->accel;
        out += '+';
    }
    return out + hotkey.code;
}

// The same hotkey, "ctrl" and "shift" with "KeyR", gives "Morvik — ⌃⇧R". Unlike accel_string, this
// skips unknown modifiers and accepts a hotkey without any.
std::string tooltip_idle(const config::Hotkey& hotkey) {
    std::string keys;
    for (const auto& word : hotkey.mods) {
        if (const auto* m = mod_words(word)) keys += m->symbol;
    }
    // Only the "Key" prefix is cut: "KeyR" becomes "R", while a code such as "F5" stays whole.
    keys += hotkey.code.starts_with("Key") ? hotkey.code.substr(3) : hotkey.code;
    if (keys.empty()) return k_tooltip_bare;
    return fmt::format(k_tooltip_hotkey, keys);
}

framework::MenuItem item_with_accel(const std::string& id, const std::string& text,
                                    const std::optional<std::string>& accelerator) {
    auto item = plain_item(id, text);
    if (!accelerator) return item;
    // Parsed here only as a test: the item keeps the string, not the parsed value. After a refusal
    // the item is still returned and can be clicked, just without a shortcut.
    if (auto parsed = framework::parse_accelerator(*accelerator); !parsed) {
        logbuf::warn(k_log_target, k_dropped_accel, *accelerator, id, parsed.error());
        return item;
    }
    item.accelerator = accelerator;
    return item;
}

std::expected<Tray, std::string> build(const framework::AppHandle& app) {
    return build(app, config::load(app));
}

std::expected<Tray, std::string> build(const framework::AppHandle& app,
                                       const config::Config& settings) {
    // The status starts as disconnected because no check has run yet; the first pass corrects it.
    // The accessibility item can be clicked only while the trust is lacking, the rule poll_step
    // applies later too.
    std::vector<framework::MenuItem> menu{
        plain_item("status", k_status_disconnected, false),
        plain_item("accessibility", accessibility_text(platform::ax::is_process_trusted()),
                   !platform::ax::is_process_trusted()),
        separator(),
        item_with_accel("suggest", k_suggest_text, accel_string(settings.hotkey)),
        item_with_accel("reminders", k_reminders_text, accel_string(settings.reminder_hotkey)),
        separator(),
        plain_item("model", model_text(settings.model)),
        item_with_accel("settings", k_settings_text, std::string(k_settings_accel)),
        of_kind(framework::MenuItemKind::about),
        separator(),
        plain_item("restart", k_restart_text),
        item_with_accel("quit", k_quit_text, std::string(k_quit_accel)),
    };
    auto icon = app.default_window_icon();
    // Checked before the tray is built, so a missing icon leaves no half-made tray behind.
    if (!icon) return std::unexpected(std::string(k_missing_icon));
    framework::TrayConfig config{
        .icon = *icon,
        .icon_as_template = false,
        .tooltip = tooltip_idle(settings.hotkey),
        .menu = std::move(menu),
        .menu_on_left_click = true,
        .on_menu_click = [app](const std::string& id) { on_menu_click(app, id); },
    };
    auto tray = app.tray();
    if (auto built = tray.build(std::move(config)); !built) return std::unexpected(built.error());
    // These ids must equal the ones in the menu list above, or apply would address items that are
    // not there.
    return Tray{tray, "status", "accessibility", "model"};
}

// An id that matches no branch, such as "status", does nothing.
void on_menu_click(const framework::AppHandle& app, const std::string& id) {
    if (id == "quit") {
        app.exit(0);
    } else if (id == "restart") {
        app.restart();
    } else if (id == "suggest") {
        suggest_reply(app);
    } else if (id == "settings" || id == "model") {
        // The model line has no window of its own and leads to the settings. An error from opening
        // them is dropped here.
        after_onboarding(app, [&] { (void)open_settings(app); });
    } else if (id == "reminders") {
        after_onboarding(app, [&] { (void)reminder_cmds::open_reminder(app); });
    } else if (id == "accessibility") {
        // The trust is read again because it may have been granted since the last pass left the
        // item enabled.
        if (!platform::ax::is_process_trusted()) open_accessibility_pane();
    } else if (id == "logs") {
        (void)open_logs(app);
    }
}

// Depends on its input alone and touches no icon. Pending reminders take the tooltip over from the
// hotkey: with 3 pending it reads "Morvik — 3 reminders", with 0 it is tooltip_idle's text.
PollEffects poll_step(const PollInputs& in) {
    return PollEffects{
        .status_text = in.connected ? k_status_connected : k_status_disconnected,
        .accessibility_text = accessibility_text(in.trusted_for_text),
        .accessibility_enabled = !in.trusted_for_enabled,
        .model_text = model_text(in.model),
        .tooltip =
            in.pending >= 1 ? fmt::format(k_tooltip_pending, in.pending) : tooltip_idle(in.hotkey),
    };
}

PollInputs gather(const framework::AppHandle& app) {
    const auto settings = config::load(app);
    PollInputs in;
    // Only the connected flag is kept; the error and the model list of the check are not shown in
    // the tray.
    in.connected = ai::check_health({settings.endpoint, settings.trusted_server_uid}, [&app] {
                       return app.exiting();
                   }).connected;
    // Two separate readings: poll_step uses the first for the item's text and the second for its
    // enabled state.
    in.trusted_for_text = platform::ax::is_process_trusted();
    in.trusted_for_enabled = platform::ax::is_process_trusted();
    in.model = settings.model;
    // Without a store the count stays 0, so the tooltip shows the hotkey.
    if (auto store = app.state<action_items::ActionItemStore>()) {
        in.pending = store->pending(action_items::today(app)).size();
    }
    in.hotkey = settings.hotkey;
    return in;
}

void apply(const Tray& tray, const PollEffects& effects) {
    (void)tray.icon.set_item_text(tray.status, effects.status_text);
    (void)tray.icon.set_item_text(tray.accessibility, effects.accessibility_text);
    (void)tray.icon.set_item_enabled(tray.accessibility, effects.accessibility_enabled);
    (void)tray.icon.set_item_text(tray.model, effects.model_text);
    (void)tray.icon.set_tooltip(effects.tooltip);
}

void poll_once(const framework::AppHandle& app, const Tray& tray) {
    apply(tray, poll_step(gather(app)));
}

void start_poller(const framework::AppHandle& app, Tray tray) {
    // The health check blocks for up to 4 s, so passes run on the blocking pool.
    app.runtime().spawn_blocking([app, tray = std::move(tray)] { run_pass(app, tray); });
}

} // namespace morvik_lib::tray
