#pragma once
// Start-up and the shell's shared state: the application is configured, built and run here.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/generation_counter.hpp"
#include "base/instance_lock.hpp"
#include "framework/app.hpp"
#include "framework/host.hpp"
#include "shell/dispatch.hpp"
#include "shell/windows.hpp"

namespace morvik_lib {

// The popup and reminder shortcuts the application considers bound, whether or not the
// system accepted them.
class HotkeyBindings {
public:
    struct Bound {
        framework::Shortcut popup;
        framework::Shortcut reminder;
    };
    HotkeyBindings(framework::Shortcut popup, framework::Shortcut reminder);
    Bound get() const;
    void set_popup(framework::Shortcut s);
    void set_reminder(framework::Shortcut s);
    // While a hotkey capture listens the shortcuts are let go (`suspend_hotkeys`).
    bool suspended() const;
    void set_suspended(bool on);

private:
    mutable std::mutex m_mutex;
    Bound m_bound;
    bool m_suspended = false;
};

// The chat app found in front at the last popup-hotkey press that showed the popup.
class DetectedSource {
public:
    void set(std::optional<std::string> id);
    std::optional<std::string> get() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_id;
};

// The trigger of the latest popup show, kept until the page takes it (`take_missed_show`): every
// show handler takes it as it starts, and a show made before the popup view listened (a press as
// the program starts) is taken by the view once it listens, rather than lost.
class UnheardShow {
public:
    void set(std::string trigger);
    std::optional<std::string> take();

private:
    std::mutex m_mutex;
    std::optional<std::string> m_trigger;
};

// Payload of "popup-shown": "hotkey", "tray" or "system".
struct PopupShown {
    std::string trigger;
};
framework::Json to_json(const PopupShown& p);

// The ready-event routine; an error is the reason setup stopped.
std::expected<void, std::string> setup(framework::AppHandle app);
void on_window_event(const framework::AppHandle& app, const framework::WindowEvent& event);
void on_shortcut(const framework::AppHandle& app, const framework::Shortcut& shortcut,
                 framework::ShortcutState state);

// The builder in its fixed order (plugins, window events, dispatcher, setup), built with
// `manifest` on `host`.
std::expected<framework::App, std::string> build_app(std::shared_ptr<framework::Host> host,
                                                     framework::Manifest manifest);

// Why the application context could not be had.
enum class ContextFailure { no_thread, build_failed };
struct ContextError {
    ContextFailure kind;
    std::string reason;
};
// Builds the application context on a start-up thread with an 8 MiB stack.
std::expected<framework::Manifest, ContextError> build_context();

inline constexpr int k_context_exit_code = 101;

// Configures, builds and runs the application on `host`; the process exit code. `login_args`
// are what a start at login passes. SIGINT and SIGTERM (blocked by the caller) quit as the
// tray's Quit does, and the start-up status is printed once the loop runs. `lock` is the
// settings folder's, confirmed before each write there.
int run(std::shared_ptr<framework::Host> host, std::vector<std::string> login_args = {},
        instance_lock::InstanceLock lock = {});

} // namespace morvik_lib
