#pragma once
// The four plugins: opener, notification, global shortcut, autostart. The framework ships a
// recording form of each (used by the headless and web hosts); a desktop host brings its own.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/json.hpp"

namespace framework {

// The recording forms (headless and web hosts) keep the newest opened URLs and notifications
// only: a page that opens or notifies without end must not grow the process. Each history is
// capped by count and by the bytes of its texts; an entry longer than the byte cap is kept cut.
inline constexpr std::size_t k_max_recorded_entries = 100;
inline constexpr std::size_t k_max_recorded_bytes = 1024 * 1024;

// ---- opener ----
class OpenerPlugin {
public:
    virtual ~OpenerPlugin() = default;
    // Opens a mailto:, tel:, http: or https: URL in its default application; other schemes fail.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    virtual Json opened() const = 0; // what was opened so far (recording forms)
};

// ---- notification ----
struct Notification {
    std::string title;
    std::string body;
    std::optional<std::string> action; // the one action's label, if any
};

enum class NotificationResponse { clicked, action, dismissed };

class NotificationPlugin {
public:
    virtual ~NotificationPlugin() = default;
    virtual std::string permission_state() = 0;   // "granted", "denied" or "prompt"
    virtual std::string request_permission() = 0; // the state after asking
    // Posts a notice; `on_response` runs (once, on any thread) when the user answers it.
    virtual std::expected<std::uint64_t, std::string>
    show(const Notification& n, std::function<void(NotificationResponse)> on_response) = 0;
    // Answers notice `id` as the user would ("click", "action" or "dismiss").
    virtual std::expected<void, std::string> respond(std::uint64_t id, const std::string& how) = 0;
    virtual Json list() const = 0; // [{"id","title","body","action","answered"}]
};

// The answer named by `how` ("click", "action" or "dismiss").
std::expected<NotificationResponse, std::string> notification_response(const std::string& how);

// The notices a notification form keeps for their answers and its list: ids from 1, each notice
// answered once. It takes no lock: the form keeps it under its own (a mutex, the main thread).
class NoticeBook {
public:
    using Handler = std::function<void(NotificationResponse)>;

    // The id the next notice added gets.
    std::uint64_t next_id() const { return m_next_id; }
    std::uint64_t add(Notification notice, Handler on_response);
    // Notice `id` answered: its handler, taken out for the caller to run outside its lock; an
    // error when there is no such notice, it was answered already, or it has no action to take.
    std::expected<Handler, std::string> answer(std::uint64_t id, NotificationResponse response);
    Json list() const; // [{"id","title","body","action","answered"}], oldest first
    // Drops the oldest notices (only answered ones, when `answered_only`) while more than
    // `max_count` are kept or their texts hold more than `max_bytes`; the ids dropped.
    std::vector<std::uint64_t> trim(std::size_t max_count, std::size_t max_bytes,
                                    bool answered_only);

private:
    struct Kept {
        Notification notice;
        Handler on_response;
        bool answered = false;
    };
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, Kept> m_notices;
    std::size_t m_bytes = 0;
};

// ---- global shortcut ----
namespace mods {
inline constexpr unsigned k_alt = 1;
inline constexpr unsigned k_ctrl = 2;
inline constexpr unsigned k_shift = 4;
inline constexpr unsigned k_super = 8;
} // namespace mods

struct Shortcut {
    unsigned mods = 0; // bits of `mods::`
    std::string code;  // a keyboard-event code name, e.g. "KeyA", "Digit1", "F5"
    bool operator==(const Shortcut&) const = default;
};

// "ctrl+KeyA", modifiers in the order alt, ctrl, shift, super.
std::string to_string(const Shortcut& s);
// Parses the form `to_string` writes, or {"mods":[…],"code":…}; used by the control surface.
std::expected<Shortcut, std::string> shortcut_from_json(const Json& j);
// Whether `code` is a keyboard-event code name the framework knows.
bool is_key_code(const std::string& code);

enum class ShortcutState { pressed, released };

using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>; // main thread

class GlobalShortcutPlugin {
public:
    virtual ~GlobalShortcutPlugin() = default;
    virtual std::expected<void, std::string> register_shortcut(const Shortcut& s) = 0;
    virtual std::expected<void, std::string> unregister(const Shortcut& s) = 0;
    virtual bool is_registered(const Shortcut& s) const = 0;
    // Recording forms: shortcuts that "another application" holds, so registering them fails.
    virtual void set_held_elsewhere(std::vector<Shortcut> held) = 0;
    // Delivers a press or release to the handler when the shortcut is registered.
    virtual bool press(const Shortcut& s, ShortcutState state) = 0;
    virtual Json registered() const = 0; // ["ctrl+KeyA", …]
};

// The registered and held-elsewhere lists every shortcut form keeps; any thread.
class ShortcutBook {
public:
    // Fails when `s` is held by another application or already registered.
    std::expected<void, std::string> check_free(const Shortcut& s) const;
    // check_free, then registers `s`, as one step.
    std::expected<void, std::string> add(const Shortcut& s);
    std::expected<void, std::string> remove(const Shortcut& s);
    bool contains(const Shortcut& s) const;
    void set_held(std::vector<Shortcut> held);
    Json registered() const;

private:
    std::expected<void, std::string> check_free_locked(const Shortcut& s) const;

    mutable std::mutex m_mutex;
    std::vector<Shortcut> m_registered;
    std::vector<Shortcut> m_held;
};

// ---- autostart (launch at login) ----
class AutostartPlugin {
public:
    virtual ~AutostartPlugin() = default;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
    virtual std::expected<bool, std::string> is_enabled() = 0;
};

// What `Builder::plugin` takes: which plugin, with its settings.
struct OpenerSpec {};
struct NotificationSpec {};
struct GlobalShortcutSpec {
    ShortcutHandler handler;
};
struct AutostartSpec {
    std::vector<std::string> args; // extra launch arguments
};
using PluginSpec = std::variant<OpenerSpec, NotificationSpec, GlobalShortcutSpec, AutostartSpec>;

} // namespace framework
