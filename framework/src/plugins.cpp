// Shortcut names and the recording plugin forms that the headless and web hosts use.
#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "core.hpp"

namespace framework {

// ---- shortcuts ----

namespace {

// Read in both directions: mod_bit turns a name into its bit, to_string turns bits into names. The
// order here is the order in which modifiers are printed, whatever order they were given in.
constexpr std::pair<unsigned, const char*> k_mod_names[] = {{mods::k_alt, "alt"},
                                                            {mods::k_ctrl, "ctrl"},
                                                            {mods::k_shift, "shift"},
                                                            {mods::k_super, "super"}};

// The W3C UI Events `code` values, section by section; the numbered runs are added below.
constexpr std::string_view k_named_codes[] = {
    // Writing system keys.
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash",
    "IntlRo", "IntlYen", "Minus", "Period", "Quote", "Semicolon", "Slash",
    // Functional keys.
    "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft", "ControlRight",
    "Enter", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab", "Convert",
    "KanaMode", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert",
    // Control pad and arrow pad.
    "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft",
    "ArrowRight", "ArrowUp",
    // Numpad.
    "NumLock", "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma",
    "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd",
    "NumpadMemoryClear", "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract",
    "NumpadMultiply", "NumpadParenLeft", "NumpadParenRight", "NumpadStar", "NumpadSubtract",
    // Function section.
    "Escape", "Fn", "FnLock", "PrintScreen", "ScrollLock", "Pause",
    // Media keys.
    "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh",
    "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail",
    "MediaPlayPause", "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power",
    "Sleep", "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "WakeUp",
    // Legacy, non-standard and special keys.
    "Hyper", "Super", "Turbo", "Abort", "Resume", "Suspend", "Again", "Copy", "Cut", "Find", "Open",
    "Paste", "Props", "Select", "Undo", "Hiragana", "Katakana", "Unidentified"};

// Appends into a fresh string: GCC 12 at -O3 sees a false overlap (-Wrestrict) in the
// operator+ forms.
std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string out;
    out.reserve(prefix.size() + suffix.size());
    out.append(prefix).append(suffix);
    return out;
}

// Adds the regular runs to the named codes: KeyA to KeyZ, Digit0 to Digit9, Numpad0 to Numpad9 and
// F1 to F24.
std::set<std::string> make_key_codes() {
    std::set<std::string> codes(std::begin(k_named_codes), std::end(k_named_codes));
    for (char c = 'A'; c <= 'Z'; ++c)
        codes.insert(joined("Key", {&c, 1}));
    for (char c = '0'; c <= '9'; ++c) {
        codes.insert(joined("Digit", {&c, 1}));
        codes.insert(joined("Numpad", {&c, 1}));
    }
    for (int i = 1; i <= 24; ++i)
        codes.insert(joined("F", std::to_string(i)));
    return codes;
}

// The match is exact and case-sensitive, so "ctrl" is known and "Ctrl" is not.
std::expected<unsigned, std::string> mod_bit(const std::string& name) {
    for (const auto& [bit, text] : k_mod_names)
        if (name == text) return bit;
    return std::unexpected("unknown modifier: " + name);
}

} // namespace

bool is_key_code(const std::string& code) {
    // Built on the first call and shared afterwards; C++ guarantees that concurrent first calls
    // initialise it once.
    static const std::set<std::string> k_codes = make_key_codes();
    return k_codes.contains(code);
}

// Gives the form that shortcut_from_json reads back. Ctrl and shift with KeyK become
// "ctrl+shift+KeyK", and "shift+alt+KeyA" comes out as "alt+shift+KeyA".
std::string to_string(const Shortcut& s) {
    std::string out;
    for (const auto& [bit, text] : k_mod_names)
        if (s.mods & bit) out += std::string(text) + "+";
    return out + s.code;
}

// Takes either "ctrl+KeyK" or an object with "mods" and "code". Both forms only collect names and
// a code; the shared checks at the end then apply to both alike.
std::expected<Shortcut, std::string> shortcut_from_json(const Json& j) {
    Shortcut s;
    std::vector<std::string> names;
    if (j.is_string()) {
        const auto text = j.get<std::string>();
        std::size_t start = 0;
        // Each piece before a plus is a modifier and the rest is the code, so "KeyK" alone has no
        // modifiers. "ctrl+" leaves an empty code and "+KeyA" an empty modifier name; both are
        // refused below.
        for (auto plus = text.find('+'); plus != std::string::npos; plus = text.find('+', start)) {
            names.push_back(text.substr(start, plus - start));
            start = plus + 1;
        }
        s.code = text.substr(start);
    } else if (j.is_object()) {
        auto m = j.find("mods");
        auto c = j.find("code");
        // The array has to be present even when there are no modifiers; an empty one is accepted.
        if (m == j.end() || !m->is_array())
            return std::unexpected(std::string("shortcut: \"mods\" must be an array"));
        if (c == j.end() || !c->is_string())
            return std::unexpected(std::string("shortcut: \"code\" must be a string"));
        for (const auto& name : *m) {
            if (!name.is_string())
                return std::unexpected(std::string("shortcut: modifiers must be strings"));
            names.push_back(name.get<std::string>());
        }
        s.code = c->get<std::string>();
    } else {
        return std::unexpected(std::string("shortcut: expected a string or {\"mods\",\"code\"}"));
    }
    for (const auto& name : names) {
        auto bit = mod_bit(name);
        if (!bit) return std::unexpected(bit.error());
        // Setting bits makes order and repetition irrelevant: "ctrl+ctrl+KeyA" equals "ctrl+KeyA".
        s.mods |= *bit;
    }
    if (!is_key_code(s.code)) return std::unexpected("unknown key: " + s.code);
    return s;
}

// ---- shared by the plugin forms ----

std::expected<NotificationResponse, std::string> notification_response(const std::string& how) {
    if (how == "click") return NotificationResponse::clicked;
    if (how == "action") return NotificationResponse::action;
    if (how == "dismiss") return NotificationResponse::dismissed;
    return std::unexpected("unknown notification response \"" + how +
                           "\" (click, action or dismiss)");
}

namespace {

// Used both when a notice is added and when it is dropped. The two amounts must agree, so a stored
// notice's texts must not change without adjusting m_bytes.
std::size_t notice_bytes(const Notification& n) {
    return n.title.size() + n.body.size() + (n.action ? n.action->size() : 0);
}

} // namespace

// Numbers are handed out in rising order and not reused after a notice is dropped. The book takes
// no lock itself; RecordingNotification holds its mutex around each call.
std::uint64_t NoticeBook::add(Notification notice, Handler on_response) {
    const auto id = m_next_id++;
    // Must come before the emplace, which moves the texts out of notice.
    m_bytes += notice_bytes(notice);
    m_notices.emplace(id, Kept{std::move(notice), std::move(on_response), false});
    return id;
}

// Returns the handler instead of calling it, so that the caller can release its lock first.
std::expected<NoticeBook::Handler, std::string> NoticeBook::answer(std::uint64_t id,
                                                                   NotificationResponse response) {
    auto it = m_notices.find(id);
    if (it == m_notices.end()) return std::unexpected("no notification " + std::to_string(id));
    if (it->second.answered)
        return std::unexpected("notification " + std::to_string(id) + " was already answered");
    // This refusal comes before the notice is marked, so it can still be clicked or dismissed
    // afterwards.
    if (response == NotificationResponse::action && !it->second.notice.action)
        return std::unexpected("notification " + std::to_string(id) + " has no action");
    // The handler is moved out on the next line, so the mark is also what keeps a second answer
    // from receiving an emptied one.
    it->second.answered = true;
    return std::move(it->second.on_response);
}

Json NoticeBook::list() const {
    Json out = Json::array();
    for (const auto& [id, kept] : m_notices) {
        const auto& notice = kept.notice;
        out.push_back({{"id", id},
                       {"title", notice.title},
                       {"body", notice.body},
                       {"action", notice.action ? Json(*notice.action) : Json(nullptr)},
                       {"answered", kept.answered}});
    }
    return out;
}

// Drops notices from the front until both limits hold and returns their ids. With answered_only,
// unanswered ones are passed over, so the limits may still be exceeded at the end. For notices 1
// to 3 in that order, with only 1 unanswered and max_count 1, it drops 2 and 3.
std::vector<std::uint64_t> NoticeBook::trim(std::size_t max_count, std::size_t max_bytes,
                                            bool answered_only) {
    std::vector<std::uint64_t> dropped;
    for (auto it = m_notices.begin();
         it != m_notices.end() && (m_notices.size() > max_count || m_bytes > max_bytes);) {
        if (answered_only && !it->second.answered) {
            ++it;
            continue;
        }
        // The size has to be taken off before the erase destroys the notice; erase then supplies
        // the next position.
        m_bytes -= notice_bytes(it->second.notice);
        dropped.push_back(it->first);
        it = m_notices.erase(it);
    }
    return dropped;
}

// The caller must already hold m_mutex. A shortcut found in both lists is reported as held by
// another application, since that list is searched first.
std::expected<void, std::string> ShortcutBook::check_free_locked(const Shortcut& s) const {
    if (std::ranges::find(m_held, s) != m_held.end())
        return std::unexpected("shortcut " + to_string(s) + " is held by another application");
    if (std::ranges::find(m_registered, s) != m_registered.end())
        return std::unexpected("shortcut " + to_string(s) + " is already registered");
    return {};
}

// The answer may be out of date as soon as the lock is released, which is why add checks again for
// itself.
std::expected<void, std::string> ShortcutBook::check_free(const Shortcut& s) const {
    std::lock_guard lock(m_mutex);
    return check_free_locked(s);
}

// Check and insertion share one lock, so two threads cannot both register the same shortcut.
std::expected<void, std::string> ShortcutBook::add(const Shortcut& s) {
    std::lock_guard lock(m_mutex);
    if (auto ok = check_free_locked(s); !ok) return ok;
    m_registered.push_back(s);
    return {};
}

std::expected<void, std::string> ShortcutBook::remove(const Shortcut& s) {
    std::lock_guard lock(m_mutex);
    auto it = std::ranges::find(m_registered, s);
    if (it == m_registered.end())
        return std::unexpected("shortcut " + to_string(s) + " is not registered");
    m_registered.erase(it);
    return {};
}

bool ShortcutBook::contains(const Shortcut& s) const {
    std::lock_guard lock(m_mutex);
    return std::ranges::find(m_registered, s) != m_registered.end();
}

// Replaces the whole list. Shortcuts registered earlier stay registered even if they appear in it;
// only later checks are affected.
void ShortcutBook::set_held(std::vector<Shortcut> held) {
    std::lock_guard lock(m_mutex);
    m_held = std::move(held);
}

Json ShortcutBook::registered() const {
    std::lock_guard lock(m_mutex);
    Json out = Json::array();
    for (const auto& s : m_registered)
        out.push_back(to_string(s));
    return out;
}

namespace detail {
namespace {

// Checks a URL and records it without launching anything. The record is bounded by entry count and
// by total bytes, and the oldest entries go first.
class RecordingOpener final : public OpenerPlugin {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        const auto colon = url.find(':');
        // Without a colon the scheme is empty and therefore refused. Only this copy is lowered, so
        // "HTTPS:" is accepted while the recorded URL keeps its spelling.
        std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
        std::ranges::transform(scheme, scheme.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool allowed =
            scheme == "mailto" || scheme == "tel" || scheme == "http" || scheme == "https";
        // A URL with spaces or control characters would be split or reinterpreted by a launcher.
        const bool plain =
            std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
        // The last test refuses a scheme with nothing behind it: in "mailto:" the colon is at 6
        // and the size is 7. With no colon, colon + 1 would wrap to 0, but the scheme test has
        // already failed by then.
        if (!allowed || !plain || colon + 1 >= url.size())
            return std::unexpected("refusing to open \"" + url +
                                   "\": only mailto:, tel:, http: and https: URLs are opened");
        std::lock_guard lock(m_mutex);
        // The cut keeps a single entry within the byte cap, so a long URL cannot push itself out
        // of the record in the loop below.
        m_opened.emplace_back(utf8_prefix(url, k_max_recorded_bytes));
        m_bytes += m_opened.back().size();
        while (m_opened.size() > k_max_recorded_entries || m_bytes > k_max_recorded_bytes) {
            m_bytes -= m_opened.front().size();
            m_opened.pop_front();
        }
        return {};
    }
    Json opened() const override {
        std::lock_guard lock(m_mutex);
        Json out = Json::array();
        for (const auto& url : m_opened)
            out.push_back(url);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_opened;
    std::size_t m_bytes = 0;
};

// The notice as recorded: each text cut to what the byte cap leaves, the body last.
Notification recorded_notice(const Notification& n) {
    // Shared by the three cuts through the reference capture, so the texts together stay within
    // the cap. If it were 100, a title of 30 bytes and an action of 10 would leave 60 for the
    // body.
    std::size_t left = k_max_recorded_bytes;
    auto cut = [&left](const std::string& text) {
        std::string kept(utf8_prefix(text, left));
        left -= kept.size();
        return kept;
    };
    Notification out;
    out.title = cut(n.title);
    if (n.action) out.action = cut(*n.action);
    out.body = cut(n.body);
    return out;
}

// Keeps notices in a NoticeBook and lets respond play the user's part. Its mutex guards the book
// but is not held while a handler runs.
class RecordingNotification final : public NotificationPlugin {
public:
    std::string permission_state() override { return "granted"; }
    std::string request_permission() override { return "granted"; }

    std::expected<std::uint64_t, std::string>
    show(const Notification& n, std::function<void(NotificationResponse)> on_response) override {
        std::lock_guard lock(m_mutex);
        const auto id = m_book.add(recorded_notice(n), std::move(on_response));
        // Runs after the add, and with false also drops unanswered notices. Responding to a
        // dropped id later fails with "no notification".
        m_book.trim(k_max_recorded_entries, k_max_recorded_bytes, false);
        return id;
    }

    std::expected<void, std::string> respond(std::uint64_t id, const std::string& how) override {
        auto response = notification_response(how);
        if (!response) return std::unexpected(response.error());
        // Declared outside the block so that the handler outlives the lock.
        NoticeBook::Handler callback;
        {
            std::lock_guard lock(m_mutex);
            auto answered = m_book.answer(id, *response);
            if (!answered) return std::unexpected(answered.error());
            callback = std::move(*answered);
        }
        // Called with the mutex released, because a handler may call show or list on this object
        // and std::mutex cannot be locked twice by one thread. A notice without a handler still
        // counts as answered.
        if (callback) callback(*response);
        return {};
    }

    Json list() const override {
        std::lock_guard lock(m_mutex);
        return m_book.list();
    }

private:
    mutable std::mutex m_mutex;
    NoticeBook m_book;
};

// Needs no mutex of its own, since ShortcutBook locks in each method; the handler and app handle
// are not reassigned after construction.
class RecordingShortcuts final : public GlobalShortcutPlugin {
public:
    RecordingShortcuts(ShortcutHandler handler, AppHandle app)
        : m_handler(std::move(handler)), m_app(std::move(app)) {}

    std::expected<void, std::string> register_shortcut(const Shortcut& s) override {
        // A Shortcut can be built without shortcut_from_json, so the code is checked here as well.
        if (!is_key_code(s.code)) return std::unexpected("unknown key: " + s.code);
        return m_book.add(s);
    }

    std::expected<void, std::string> unregister(const Shortcut& s) override {
        return m_book.remove(s);
    }

    bool is_registered(const Shortcut& s) const override { return m_book.contains(s); }

    void set_held_elsewhere(std::vector<Shortcut> held) override {
        m_book.set_held(std::move(held));
    }

    // Simulates a key event. The result says whether the shortcut is registered, not whether a
    // handler ran: it is true even when no handler was given.
    bool press(const Shortcut& s, ShortcutState state) override {
        if (!is_registered(s)) return false;
        // The closure holds copies of the handler, the shortcut and the state, so it depends
        // neither on this object nor on the caller's reference when it runs.
        if (m_handler) m_app.run_on_main_thread([h = m_handler, s, state] { h(s, state); });
        return true;
    }

    Json registered() const override { return m_book.registered(); }

private:
    ShortcutHandler m_handler;
    AppHandle m_app;
    ShortcutBook m_book;
};

// Enabling and disabling only switch a flag, which starts out false. It is atomic, so calls from
// several threads need no lock.
class RecordingAutostart final : public AutostartPlugin {
public:
    explicit RecordingAutostart(std::vector<std::string> args) : m_args(std::move(args)) {}
    std::expected<void, std::string> enable() override {
        m_enabled = true;
        return {};
    }
    std::expected<void, std::string> disable() override {
        m_enabled = false;
        return {};
    }
    std::expected<bool, std::string> is_enabled() override { return m_enabled.load(); }

private:
    std::vector<std::string> m_args;
    std::atomic<bool> m_enabled{false};
};

} // namespace

// The recording classes have internal linkage, so these factories are how code outside this source
// obtains them, through the plugin interfaces.
std::unique_ptr<OpenerPlugin> make_recording_opener() {
    return std::make_unique<RecordingOpener>();
}
std::unique_ptr<NotificationPlugin> make_recording_notification() {
    return std::make_unique<RecordingNotification>();
}
std::unique_ptr<GlobalShortcutPlugin> make_recording_shortcuts(ShortcutHandler handler,
                                                               AppHandle app) {
    return std::make_unique<RecordingShortcuts>(std::move(handler), std::move(app));
}
std::unique_ptr<AutostartPlugin> make_recording_autostart(std::vector<std::string> args) {
    return std::make_unique<RecordingAutostart>(std::move(args));
}

} // namespace detail

// ---- Host defaults ----

std::unique_ptr<OpenerPlugin> Host::make_opener() { return detail::make_recording_opener(); }

std::unique_ptr<NotificationPlugin> Host::make_notification() {
    return detail::make_recording_notification();
}

std::unique_ptr<GlobalShortcutPlugin> Host::make_global_shortcut(ShortcutHandler handler,
                                                                 HostContext& ctx) {
    // The handle is what press later uses to post the handler to the main thread.
    return detail::make_recording_shortcuts(std::move(handler), ctx.handle());
}

std::unique_ptr<AutostartPlugin> Host::make_autostart(std::vector<std::string> args, HostContext&) {
    return detail::make_recording_autostart(std::move(args));
}

} // namespace framework
