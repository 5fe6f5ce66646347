#pragma once
// The tray icon, its menu and the status poller that keeps three items and the tooltip current.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "base/config.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"

namespace morvik_lib::tray {

// The icon handle and the ids of the items the poller changes.
struct Tray {
    framework::Tray icon;
    std::string status;
    std::string accessibility;
    std::string model;
};

std::expected<Tray, std::string> build(const framework::AppHandle& app);
// The same from a settings record already loaded (setup's own).
std::expected<Tray, std::string> build(const framework::AppHandle& app,
                                       const config::Config& settings);

// "Control+KeyA" and the like; none when `mods` or `code` is empty or a modifier is unknown.
std::optional<std::string> accel_string(const config::Hotkey& hotkey);
std::string tooltip_idle(const config::Hotkey& hotkey);
// An enabled item; an accelerator the menu refuses is dropped with a warning.
framework::MenuItem item_with_accel(const std::string& id, const std::string& text,
                                    const std::optional<std::string>& accelerator);

// The menu handler (main thread).
void on_menu_click(const framework::AppHandle& app, const std::string& id);

// One pass of the status poller, split so that the decision is a plain function.
struct PollInputs {
    bool connected = false;
    bool trusted_for_text = false;
    bool trusted_for_enabled = false;
    std::string model;
    std::size_t pending = 0;
    config::Hotkey hotkey;
};
struct PollEffects {
    std::string status_text;
    std::string accessibility_text;
    bool accessibility_enabled = false;
    std::string model_text;
    std::string tooltip;
    bool operator==(const PollEffects&) const = default;
};
PollEffects poll_step(const PollInputs& in);
// Reads the settings, the model server (bounded by its own 4 s), the trust and the pending count.
PollInputs gather(const framework::AppHandle& app);
// Failures to set a text, the enabled state or the tooltip are ignored.
void apply(const Tray& tray, const PollEffects& effects);
void poll_once(const framework::AppHandle& app, const Tray& tray);

// The first pass starts at once; each next one 15 s after the previous pass ended. Never ends
// while the application lives.
void start_poller(const framework::AppHandle& app, Tray tray);

} // namespace morvik_lib::tray
