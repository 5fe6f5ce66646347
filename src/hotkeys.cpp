/*
 * Swaps the application's two global shortcuts while it runs. A configured hotkey's modifier words
 * and key code are checked against fixed tables and turned into a framework shortcut, which is
 * then registered in place of the one HotkeyBindings holds for the popup or the reminder. Both
 * public rebind functions lead to one routine and differ only in the slot they name. Failures come
 * back as text and leave the stored bindings as they were.
 */
#include "hotkeys.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lib.hpp"

namespace morvik_lib {
namespace {

constexpr const char* k_unknown_modifier = "unknown modifier: {}";
constexpr const char* k_unknown_key = "unknown key: {}";
constexpr const char* k_unavailable = "that shortcut is unavailable (already in use)";
constexpr const char* k_state_missing = "hotkey state missing";

constexpr std::array<std::pair<std::string_view, unsigned>, 4> k_modifiers{{
    {"alt", framework::mods::k_alt},
    {"ctrl", framework::mods::k_ctrl},
    {"shift", framework::mods::k_shift},
    {"super", framework::mods::k_super},
}};

// The W3C UI Events `code` values, section by section; the numbered runs are added below.
constexpr std::string_view k_named_codes[] = {
    // Writing system keys.
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash", "IntlRo",
    "IntlYen", "Minus", "Period", "Quote", "Semicolon", "Slash",
    // Functional keys.
    "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft", "ControlRight", "Enter",
    "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab", "Convert", "KanaMode", "Lang1",
    "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert",
    // Control pad and arrow pad.
    "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight",
    "ArrowUp",
    // Numpad.
    "NumLock", "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma",
    "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd",
    "NumpadMemoryClear", "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply",
    "NumpadParenLeft", "NumpadParenRight", "NumpadStar", "NumpadSubtract",
    // Function section.
    "Escape", "Fn", "FnLock", "PrintScreen", "ScrollLock", "Pause",
    // Media keys.
    "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh", "BrowserSearch",
    "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail", "MediaPlayPause", "MediaSelect",
    "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power", "Sleep", "AudioVolumeDown",
    "AudioVolumeMute", "AudioVolumeUp", "WakeUp",
    // Legacy, non-standard and special keys.
    "Hyper", "Super", "Turbo", "Abort", "Resume", "Suspend", "Again", "Copy", "Cut", "Find", "Open", "Paste",
    "Props", "Select", "Undo", "Hiragana", "Katakana", "Unidentified"};

// Adds the regular runs to the named list: KeyA to KeyZ, Digit0 to Digit9, Numpad0 to Numpad9 and
// F1 to F24. The std::less<> comparator lets a string_view be looked up without building a string
// for it.
std::set<std::string, std::less<>> make_key_codes() {
    std::set<std::string, std::less<>> codes;
    for (auto name : k_named_codes) codes.emplace(name);
    for (char c = 'A'; c <= 'Z'; ++c) codes.insert(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) {
        codes.insert(std::string("Digit") + c);
        codes.insert(std::string("Numpad") + c);
    }
    for (int i = 1; i <= 24; ++i) codes.insert(fmt::format("F{}", i));
    return codes;
}

enum class Slot { popup, reminder };

std::expected<void, std::string> rebind(const framework::AppHandle& app, const config::Hotkey& hotkey,
                                        Slot slot) {
    auto wanted = shortcut_from(hotkey);
    if (!wanted) return std::unexpected(wanted.error());
    auto bindings = app.state<HotkeyBindings>();
    if (!bindings) return std::unexpected(std::string(k_state_missing));
    // A local copy, so `old` still names the previous shortcut after the setters below have stored
    // the new one.
    const auto bound = bindings->get();
    const framework::Shortcut& old = slot == Slot::popup ? bound.popup : bound.reminder;
    // An unchanged hotkey succeeds here, before the registration step that would report a shortcut
    // in use.
    if (*wanted == old) return {};

    // The new shortcut is registered before the old one is given up, so a refusal leaves the old
    // one in place; the reverse order could leave the slot with no shortcut.
    auto* shortcuts = app.global_shortcut();
    if (!shortcuts || !shortcuts->register_shortcut(*wanted))
        return std::unexpected(std::string(k_unavailable));
    (void)shortcuts->unregister(old);
    // Stored only after registration succeeded, because the next rebind reads this value to know
    // which shortcut to release.
    if (slot == Slot::popup) {
        bindings->set_popup(*wanted);
    } else {
        bindings->set_reminder(*wanted);
    }
    return {};
}

} // namespace

namespace hotkeys {

// The set is built on the first call and kept; a local static is initialized once even if several
// threads arrive together. Names must match exactly, case included: "KeyA" is found, "keya" and
// "A" are not.
bool is_key_code(std::string_view code) {
    static const auto k_codes = make_key_codes();
    return k_codes.contains(code);
}

} // namespace hotkeys

std::expected<framework::Shortcut, std::string> shortcut_from(const config::Hotkey& hotkey) {
    framework::Shortcut s;
    for (const auto& word : hotkey.mods) {
        auto it = std::ranges::find(k_modifiers, std::string_view(word),
                                    &std::pair<std::string_view, unsigned>::first);
        if (it == k_modifiers.end()) return std::unexpected(fmt::format(k_unknown_modifier, word));
        // Flags are combined by OR, so order and repeats make no difference: "ctrl", "shift",
        // "ctrl" gives k_ctrl | k_shift. An empty list adds no flag and is no error.
        s.mods |= it->second;
    }
    if (!hotkeys::is_key_code(hotkey.code)) return std::unexpected(fmt::format(k_unknown_key, hotkey.code));
    s.code = hotkey.code;
    return s;
}

std::expected<void, std::string> rebind_hotkey(const framework::AppHandle& app,
                                               const config::Hotkey& hotkey) {
    return rebind(app, hotkey, Slot::popup);
}

std::expected<void, std::string> rebind_reminder_hotkey(const framework::AppHandle& app,
                                                        const config::Hotkey& hotkey) {
    return rebind(app, hotkey, Slot::reminder);
}

} // namespace morvik_lib
