/*
 * Turns stored hotkey records into framework shortcuts and swaps, releases or retakes the two
 * global ones. Both public rebinds go through one routine that converts the record, compares it
 * with the pair kept in HotkeyBindings, registers the new shortcut and only then updates that
 * pair. Suspending changes what is registered with the system but leaves the recorded pair alone,
 * which is how the same shortcuts can be taken again later.
 */
#include "shell/hotkeys.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "shell/lib.hpp"

namespace morvik_lib {
namespace {

constexpr const char* k_unknown_modifier = "unknown modifier: {}";
constexpr const char* k_unknown_key = "unknown key: {}";
// One text serves a missing plugin, a clash with the app's other hotkey and a refused
// registration; callers tell them apart by the ErrorKind, not by the words.
constexpr const char* k_unavailable = "that shortcut is unavailable (already in use)";
constexpr const char* k_state_missing = "hotkey state missing";

constexpr std::array<std::pair<std::string_view, unsigned>, 4> k_modifiers{{
    {"alt", framework::mods::k_alt},
    {"ctrl", framework::mods::k_ctrl},
    {"shift", framework::mods::k_shift},
    {"super", framework::mods::k_super},
}};

enum class Slot { popup, reminder };

Result<void> rebind(const framework::AppHandle& app, const config::Hotkey& hotkey, Slot slot) {
    auto wanted = TRY(shortcut_from(hotkey));
    auto bindings = app.state<HotkeyBindings>();
    if (!bindings) return std::unexpected(Error(ErrorKind::internal, k_state_missing));
    // A copy taken under the lock, so the two references below stay valid and unchanged while the
    // setters run.
    const auto bound = bindings->get();
    const framework::Shortcut& old = slot == Slot::popup ? bound.popup : bound.reminder;
    const framework::Shortcut& other = slot == Slot::popup ? bound.reminder : bound.popup;
    if (wanted == old) return {};

    auto* shortcuts = app.global_shortcut();
    if (!shortcuts) return std::unexpected(Error(ErrorKind::unavailable, k_unavailable));
    // The other one is the app's own even while it is let go.
    if (wanted == other || !shortcuts->register_shortcut(wanted))
        return std::unexpected(Error(ErrorKind::in_use, k_unavailable));
    // Let go at once while a capture listens; taken with the others as it ends.
    if (bindings->suspended()) (void)shortcuts->unregister(wanted);
    // The old shortcut may not be registered, as during a capture or after a refused registration
    // at start-up, hence the check.
    if (shortcuts->is_registered(old)) (void)shortcuts->unregister(old);
    if (slot == Slot::popup) {
        bindings->set_popup(wanted);
    } else {
        bindings->set_reminder(wanted);
    }
    return {};
}

} // namespace

namespace hotkeys {

bool is_key_code(std::string_view code) { return framework::is_key_code(std::string(code)); }

} // namespace hotkeys

Result<framework::Shortcut> shortcut_from(const config::Hotkey& hotkey) {
    framework::Shortcut s;
    for (const auto& word : hotkey.mods) {
        auto it = std::ranges::find(k_modifiers, std::string_view(word),
                                    &std::pair<std::string_view, unsigned>::first);
        if (it == k_modifiers.end())
            return std::unexpected(
                Error(ErrorKind::bad_argument, fmt::format(k_unknown_modifier, word)));
        // OR makes order and repeats irrelevant: "ctrl", "shift", "ctrl" gives k_ctrl | k_shift.
        // The lookup is exact, so "Ctrl" is refused.
        s.mods |= it->second;
    }
    if (!hotkeys::is_key_code(hotkey.code))
        return std::unexpected(
            Error(ErrorKind::bad_argument, fmt::format(k_unknown_key, hotkey.code)));
    s.code = hotkey.code;
    return s;
}

Result<void> rebind_hotkey(const framework::AppHandle& app, const config::Hotkey& hotkey) {
    return rebind(app, hotkey, Slot::popup);
}

Result<void> rebind_reminder_hotkey(const framework::AppHandle& app, const config::Hotkey& hotkey) {
    return rebind(app, hotkey, Slot::reminder);
}

Result<void> suspend_hotkeys(const framework::AppHandle& app, bool on) {
    auto bindings = app.state<HotkeyBindings>();
    if (!bindings) return std::unexpected(Error(ErrorKind::internal, k_state_missing));
    // Ending a capture that is not running does nothing, so callers can do it unconditionally
    // before a rebind.
    if (!on && !bindings->suspended()) return {};
    auto* shortcuts = app.global_shortcut();
    if (!shortcuts) return std::unexpected(Error(ErrorKind::unavailable, k_unavailable));
    bindings->set_suspended(on);
    const auto bound = bindings->get();
    // Holds the first failure only. Registration is tried before this value is tested, so a
    // refused popup shortcut does not stop the reminder one from being retaken.
    Result<void> taken;
    for (const auto* s : {&bound.popup, &bound.reminder}) {
        if (on && shortcuts->is_registered(*s)) {
            (void)shortcuts->unregister(*s);
        } else if (!on && !shortcuts->is_registered(*s) && !shortcuts->register_shortcut(*s) &&
                   taken) {
            // Taken by another program meanwhile: the other one is still taken back.
            taken = std::unexpected(Error(ErrorKind::in_use, k_unavailable));
        }
    }
    return taken;
}

} // namespace morvik_lib
