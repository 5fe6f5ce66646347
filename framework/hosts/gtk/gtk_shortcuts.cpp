// Global shortcuts through keybinder (X11 key grabs). keybinder reports presses only.
#include <utility>

#include <algorithm>
#include <map>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

#include "gtk_internal.hpp"
#include "gtk_keys.hpp"

namespace framework::gtk {

// Regular families (letters, digits, keypad digits, function keys) are worked out from the code's
// text; the rest is looked up in the table. The length checks keep the families apart: "Numpad5"
// has 7 characters and gives "KP_5", while "NumpadAdd" has 9 and falls through to the table.
std::string keysym_name(const std::string& code) {
    static const std::map<std::string, std::string> k_names{{"Space", "space"},
                                                            {"Enter", "Return"},
                                                            {"Tab", "Tab"},
                                                            {"Escape", "Escape"},
                                                            {"Backspace", "BackSpace"},
                                                            {"Delete", "Delete"},
                                                            {"Insert", "Insert"},
                                                            {"Home", "Home"},
                                                            {"End", "End"},
                                                            {"PageUp", "Page_Up"},
                                                            {"PageDown", "Page_Down"},
                                                            {"ArrowUp", "Up"},
                                                            {"ArrowDown", "Down"},
                                                            {"ArrowLeft", "Left"},
                                                            {"ArrowRight", "Right"},
                                                            {"Minus", "minus"},
                                                            {"Equal", "equal"},
                                                            {"Comma", "comma"},
                                                            {"Period", "period"},
                                                            {"Slash", "slash"},
                                                            {"Backslash", "backslash"},
                                                            {"Semicolon", "semicolon"},
                                                            {"Quote", "apostrophe"},
                                                            {"Backquote", "grave"},
                                                            {"BracketLeft", "bracketleft"},
                                                            {"BracketRight", "bracketright"},
                                                            {"PrintScreen", "Print"},
                                                            {"Pause", "Pause"},
                                                            {"ScrollLock", "Scroll_Lock"},
                                                            {"NumpadAdd", "KP_Add"},
                                                            {"NumpadSubtract", "KP_Subtract"},
                                                            {"NumpadMultiply", "KP_Multiply"},
                                                            {"NumpadDivide", "KP_Divide"},
                                                            {"NumpadEnter", "KP_Enter"},
                                                            {"NumpadDecimal", "KP_Decimal"}};
    // Letters are given in lower case, "KeyQ" becoming "q"; Shift is written as a modifier by
    // accelerator_text instead.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return code.substr(5);
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
        return "KP_" + code.substr(6);
    // "F12" is returned unchanged. The size check is needed because all_of is true for an empty
    // range, so a bare "F" would otherwise pass. The number itself is not limited here.
    if (code.size() >= 2 && code[0] == 'F' &&
        std::all_of(code.begin() + 1, code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return code;
    auto it = k_names.find(code);
    return it == k_names.end() ? std::string{} : it->second;
}

// Modifiers are written in a fixed order, so equal shortcuts give equal text: Shift+Ctrl+F5 is
// "<Control><Shift>F5" however it was asked for. A key without a name gives an empty text, not a
// list of bare modifiers.
std::string accelerator_text(const Shortcut& s) {
    const std::string key = keysym_name(s.code);
    if (key.empty()) return {};
    std::string out;
    if (s.mods & mods::k_alt) out += "<Alt>";
    if (s.mods & mods::k_ctrl) out += "<Control>";
    if (s.mods & mods::k_shift) out += "<Shift>";
    if (s.mods & mods::k_super) out += "<Super>";
    return out + key;
}

namespace {

// Compiling with X11 support is not enough: the same build may run on a Wayland display, so the
// display actually opened is asked.
bool on_x11() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

// Two records are kept in step: m_book answers what is registered or held elsewhere, and m_bound
// owns what keybinder was given. Registering and unregistering change both on the main thread. A
// real key press enters through on_key, a simulated one through press, and both end in m_handler.
class KeybinderShortcuts final : public GlobalShortcutPlugin {
public:
    KeybinderShortcuts(HostCore& host, ShortcutHandler handler)
        : m_host(host), m_handler(std::move(handler)) {}

    ~KeybinderShortcuts() override {
        // A lost display holds no grab any more, and keybinder cannot ask it.
        if (m_host.display_lost) return;
        // keybinder holds raw pointers to the bindings, so they are unbound here, before m_bound
        // is destroyed and frees them.
        for (auto& [s, binding] : m_bound)
            keybinder_unbind_all(binding->keys.c_str());
    }

    std::expected<void, std::string> register_shortcut(const Shortcut& s) override {
        // Two different refusals, both made on the calling thread: a code the framework does not
        // know, and below it a known code that has no key name for keybinder.
        if (!is_key_code(s.code)) return std::unexpected("unknown key: " + s.code);
        const std::string keys = accelerator_text(s);
        if (keys.empty())
            return std::unexpected("shortcut " + to_string(s) +
                                   " cannot be bound on this desktop: no key for " + s.code);
        std::expected<void, std::string> result;
        // `ran` tells a main loop that did not answer from a bind that failed; without it the
        // default `result` would read as success.
        const bool ran = m_host.run_on_main_and_wait([&] { result = bind(s, keys); });
        if (!ran)
            return std::unexpected("shortcut " + to_string(s) + ": the main loop did not answer");
        return result;
    }

    std::expected<void, std::string> unregister(const Shortcut& s) override {
        std::expected<void, std::string> result;
        const bool ran = m_host.run_on_main_and_wait([&] {
            auto it = std::ranges::find_if(m_bound, [&](const auto& b) { return b.first == s; });
            if (it == m_bound.end()) {
                result = std::unexpected("shortcut " + to_string(s) + " is not registered");
                return;
            }
            // The order matters: the erase frees the Binding, which holds both the key text used
            // here and the pointer keybinder passes to on_key.
            keybinder_unbind_all(it->second->keys.c_str());
            m_bound.erase(it);
            (void)m_book.remove(s);
        });
        if (!ran)
            return std::unexpected("shortcut " + to_string(s) + ": the main loop did not answer");
        return result;
    }

    // Asks the book rather than m_bound, which belongs to the main thread, so the answer needs no
    // wait for the main loop.
    bool is_registered(const Shortcut& s) const override { return m_book.contains(s); }

    // Changes the book alone; grabs already in m_bound are not released here. The new list counts
    // when bind next consults the book.
    void set_held_elsewhere(std::vector<Shortcut> held) override {
        m_book.set_held(std::move(held));
    }

    // Plays a press or release without the keyboard. The handler is queued with its own copies, so
    // true means the shortcut is registered, not that the handler has run. on_key passes `pressed`
    // only, so a release reaches the handler through here. Unlike on_key, it records no user event
    // time.
    bool press(const Shortcut& s, ShortcutState state) override {
        if (!is_registered(s)) return false;
        if (m_handler) m_host.post([h = m_handler, s, state] { h(s, state); });
        return true;
    }

    Json registered() const override { return m_book.registered(); }

private:
    // The user data keybinder hands back to on_key. It keeps the accelerator text because
    // unbinding goes by that text.
    struct Binding {
        KeybinderShortcuts* self;
        Shortcut shortcut;
        std::string keys;
    };

    // Main thread.
    std::expected<void, std::string> bind(const Shortcut& s, const std::string& keys) {
        // The book lists exactly the bound shortcuts: both change on this thread only.
        if (auto ok = m_book.check_free(s); !ok) return ok;
        // Checked before keybinder is touched, as keybinder works through X11 key grabs.
        if (!on_x11())
            return std::unexpected("shortcut " + to_string(s) +
                                   ": global shortcuts need an X11 display; this Wayland "
                                   "session has no XWayland");
        // keybinder is started once, by the first shortcut that gets this far, so an app that
        // binds none does not start it.
        if (!m_initialised) {
            keybinder_init();
            m_initialised = true;
        }
        auto binding = std::make_unique<Binding>(Binding{this, s, keys});
        // On failure `binding` is freed on return; neither the book nor m_bound has changed.
        if (!keybinder_bind(binding->keys.c_str(), on_key, binding.get()))
            return std::unexpected("shortcut " + to_string(s) +
                                   " could not be grabbed (another application may hold it)");
        // Held elsewhere meanwhile (set from another thread): give the grab back.
        if (auto ok = m_book.add(s); !ok) {
            // The grab has to go before the return, since `binding` is freed there and keybinder
            // would keep a pointer to it.
            keybinder_unbind_all(binding->keys.c_str());
            return ok;
        }
        // Stored last, once both the grab and the book entry exist, so each earlier return leaves
        // m_bound as it was. Moving the unique_ptr does not move the Binding that keybinder points
        // to.
        m_bound.emplace_back(s, std::move(binding));
        return {};
    }

    // The key text keybinder passes is ignored, as the binding already carries the shortcut.
    static void on_key(const char*, void* data) {
        auto* b = static_cast<Binding*>(data);
        b->self->m_host.report("hotkey " + to_string(b->shortcut));
        // The popup it brings up is presented with the key press's time.
        b->self->m_host.user_event(keybinder_get_current_event_time());
        // Called in place and after user_event, so a window the handler shows at once already
        // finds this press's time recorded.
        if (b->self->m_handler) b->self->m_handler(b->shortcut, ShortcutState::pressed);
    }

    HostCore& m_host;
    ShortcutHandler m_handler;
    bool m_initialised = false;
    // Main thread: the grabs. Bindings are heap-held so keybinder keeps a stable pointer.
    std::vector<std::pair<Shortcut, std::unique_ptr<Binding>>> m_bound;
    // Used from the calling thread by is_registered, registered and set_held_elsewhere, while bind
    // and unregister add and remove entries on the main thread.
    ShortcutBook m_book;
};

} // namespace

std::unique_ptr<GlobalShortcutPlugin> make_shortcuts(HostCore& host, ShortcutHandler handler) {
    return std::make_unique<KeybinderShortcuts>(host, std::move(handler));
}

} // namespace framework::gtk
