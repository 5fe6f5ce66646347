// The tray icon model and menu accelerators.
#include <algorithm>
#include <cctype>
#include <set>

#include "core.hpp"

namespace framework {

namespace {

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for a negative char, which
    // a byte above 127 can be.
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The order of the tests matters: single characters, then function keys, then the refused keys,
// and only then the general key codes. "+" is not among the punctuation because it separates the
// parts of an accelerator, so that key is written "plus".
bool is_accelerator_key(const std::string& key) {
    static const std::set<std::string> k_names{"plus", "esc",  "return", "up",
                                               "down", "left", "right"};
    static const std::string k_punctuation = "-=[]\\;',./`";
    if (key.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(key[0]);
        return std::isalnum(c) || k_punctuation.find(key[0]) != std::string::npos;
    }
    // A lone "F" was handled above as a single character, so at least one digit follows here, and
    // the size limit keeps it to two, which std::stoi can always convert. "F12" is accepted, while
    // "F0" and "F25" are refused.
    if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3 &&
        std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const int n = std::stoi(key.substr(1));
        return n >= 1 && n <= 24;
    }
    // Modifier keys and keys a menu cannot show are no accelerator keys even though they are
    // key codes a shortcut could name.
    static const std::set<std::string> k_not_menu_keys{
        "AltLeft",   "AltRight",  "ControlLeft", "ControlRight", "MetaLeft",
        "MetaRight", "ShiftLeft", "ShiftRight",  "Fn",           "FnLock",
        "Hyper",     "Super",     "Turbo",       "Unidentified"};
    // This must come before the is_key_code() test, which would otherwise let these names through.
    if (k_not_menu_keys.contains(key)) return false;
    return is_key_code(key) || k_names.contains(lower(key));
}

const char* kind_name(MenuItemKind kind) {
    switch (kind) {
    case MenuItemKind::separator: return "separator";
    case MenuItemKind::about: return "about";
    case MenuItemKind::normal: break;
    }
    return "normal";
}

} // namespace

// Only checks the text and hands back no parsed form. "Ctrl+Shift+K" splits into "Ctrl", "Shift"
// and "K": the last part is the key and each part before it must be a modifier, in either case of
// letters.
std::expected<void, std::string> parse_accelerator(const std::string& text) {
    static const std::set<std::string> k_modifiers{
        "cmd",    "command", "cmdorctrl", "commandorcontrol", "ctrl", "control", "alt",
        "option", "shift",   "super"};
    auto fail = [&](const std::string& why) {
        return std::unexpected("invalid accelerator \"" + text + "\": " + why);
    };
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        // For the last part `plus` is npos, and the huge count that results makes substr() take
        // the rest of the text. "Ctrl+" therefore yields "Ctrl" and an empty part.
        parts.push_back(text.substr(start, plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto name = lower(parts[i]);
        if (!k_modifiers.contains(name)) return fail("unknown modifier \"" + parts[i] + "\"");
        // Names are compared in lower case, so "Ctrl+ctrl+K" is refused, while the message quotes
        // the part as it was written.
        if (!seen.insert(name).second) return fail("modifier \"" + parts[i] + "\" given twice");
    }
    // Reached by an empty text, which splits into one empty part, and by a trailing plus as in
    // "Ctrl+". It also ensures is_accelerator_key() gets a key with a first character.
    if (parts.back().empty()) return fail("no key");
    if (!is_accelerator_key(parts.back())) return fail("unknown key \"" + parts.back() + "\"");
    return {};
}

namespace detail {

// Everything is checked on the caller's own copy before the lock is taken, so a refused
// configuration leaves the model as it was.
std::expected<void, std::string> TrayModel::build(TrayConfig config) {
    if (auto ok = validate_icon(config.icon, "tray icon"); !ok) return ok;
    std::set<std::string> ids;
    for (const auto& item : config.menu) {
        if (item.kind == MenuItemKind::normal && item.id.empty())
            return std::unexpected("tray menu item \"" + item.text + "\" needs an id");
        // Separators and about items may go without an id, but an id that is given must be unique
        // whatever the kind, because find_item() stops at the first match.
        if (!item.id.empty() && !ids.insert(item.id).second)
            return std::unexpected("duplicate tray menu item id \"" + item.id + "\"");
        if (item.accelerator) {
            if (auto ok = parse_accelerator(*item.accelerator); !ok)
                return std::unexpected("tray menu item \"" + item.id + "\": " + ok.error());
        }
    }
    // The test for an existing icon and the store share one lock, so of two builds at the same
    // time only one can succeed.
    std::lock_guard lock(m_mutex);
    if (m_config) return std::unexpected(std::string("the tray icon already exists"));
    m_config = std::move(config);
    return {};
}

bool TrayModel::exists() const {
    std::lock_guard lock(m_mutex);
    return m_config.has_value();
}

namespace {

// Works for the const and the mutable model alike.
template <typename Config>
auto find_item(Config& config, const std::string& id)
    -> std::expected<decltype(&config->menu.front()), std::string> {
    // The caller must hold m_mutex and keep it while using the result, which is a pointer into the
    // menu itself and not a copy.
    if (!config) return std::unexpected(std::string("there is no tray icon"));
    for (auto& it : config->menu)
        if (!id.empty() && it.id == id) return &it;
    // An empty id also ends here, so items without an id can never be picked by passing "".
    return std::unexpected("no tray menu item \"" + id + "\"");
}

} // namespace

std::expected<void, std::string> TrayModel::set_tooltip(const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (!m_config) return std::unexpected(std::string("there is no tray icon"));
    m_config->tooltip = text;
    return {};
}

std::expected<void, std::string> TrayModel::set_item_text(const std::string& id,
                                                          const std::string& text) {
    std::lock_guard lock(m_mutex);
    auto it = find_item(m_config, id);
    if (!it) return std::unexpected(it.error());
    (*it)->text = text;
    return {};
}

std::expected<void, std::string> TrayModel::set_item_enabled(const std::string& id, bool enabled) {
    std::lock_guard lock(m_mutex);
    auto it = find_item(m_config, id);
    if (!it) return std::unexpected(it.error());
    (*it)->enabled = enabled;
    return {};
}

// Returns a copy of the menu's one handler, so the caller can run it after the lock is released.
// The copy may be an empty function if none was configured.
std::expected<std::function<void(const std::string&)>, std::string>
TrayModel::click_handler(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = find_item(m_config, id);
    if (!it) return std::unexpected(it.error());
    if (!(*it)->enabled) return std::unexpected("tray menu item \"" + id + "\" is disabled");
    return m_config->on_menu_click;
}

// Null means that no icon was built. Of the icon only the width and height are given, not its
// pixels.
Json TrayModel::model() const {
    std::lock_guard lock(m_mutex);
    if (!m_config) return nullptr;
    Json items = Json::array();
    for (const auto& it : m_config->menu)
        items.push_back({{"id", it.id},
                         {"text", it.text},
                         {"enabled", it.enabled},
                         {"accelerator", it.accelerator ? Json(*it.accelerator) : Json(nullptr)},
                         {"kind", kind_name(it.kind)}});
    return {{"icon", {{"width", m_config->icon.width}, {"height", m_config->icon.height}}},
            {"tooltip", m_config->tooltip},
            {"items", std::move(items)}};
}

} // namespace detail

// ---- Tray handle ----

Tray::Tray(std::weak_ptr<detail::Core> core) : m_core(std::move(core)) {}

namespace {

constexpr const char* k_ended = "the application has ended";

// Runs a model change and tells the host about it.
template <typename F>
std::expected<void, std::string> change(const std::weak_ptr<detail::Core>& weak, F f) {
    // The shared pointer from lock() keeps the core alive until the change and the notification
    // are both done.
    auto core = weak.lock();
    if (!core) return std::unexpected(std::string(k_ended));
    auto result = f(core->tray());
    // By now the model's method has returned and released its lock, so the host can read the model
    // again. A failed change is not announced.
    if (result) core->tray_changed();
    return result;
}

} // namespace

std::expected<void, std::string> Tray::build(TrayConfig config) const {
    // Moving out of the captured config is fine because change() calls the lambda at most once.
    return change(m_core, [&](detail::TrayModel& t) { return t.build(std::move(config)); });
}

bool Tray::exists() const {
    auto core = m_core.lock();
    return core && core->tray().exists();
}

std::expected<void, std::string> Tray::set_tooltip(const std::string& text) const {
    return change(m_core, [&](detail::TrayModel& t) { return t.set_tooltip(text); });
}

std::expected<void, std::string> Tray::set_item_text(const std::string& id,
                                                     const std::string& text) const {
    return change(m_core, [&](detail::TrayModel& t) { return t.set_item_text(id, text); });
}

std::expected<void, std::string> Tray::set_item_enabled(const std::string& id, bool enabled) const {
    return change(m_core, [&](detail::TrayModel& t) { return t.set_item_enabled(id, enabled); });
}

// Success means that the click was accepted, not that the handler has run: it is posted to the
// main thread's queue. Unknown and disabled items are refused at once.
std::expected<void, std::string> Tray::click(const std::string& id) const {
    auto core = m_core.lock();
    if (!core) return std::unexpected(std::string(k_ended));
    auto handler = core->tray().click_handler(id);
    if (!handler) return std::unexpected(handler.error());
    // The task owns its handler and a copy of the id, so it does not depend on the caller's
    // string. Without a handler the click still succeeds and nothing is posted.
    if (*handler) core->post_main([h = std::move(*handler), id] { h(id); });
    return {};
}

// Null stands both for an ended application and for a tray that was never built.
Json Tray::model() const {
    auto core = m_core.lock();
    return core ? core->tray().model() : Json(nullptr);
}

} // namespace framework
