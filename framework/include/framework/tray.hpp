#pragma once
// The tray icon model: icon, tooltip and a menu whose items keep ids. Hosts draw it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "framework/manifest.hpp"

namespace framework {

namespace detail {
class Core;
}

enum class MenuItemKind { normal, separator, about };

struct MenuItem {
    std::string id; // empty for separators and the about item
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator; // e.g. "CmdOrCtrl+Q", "Control+KeyA"
    MenuItemKind kind = MenuItemKind::normal;
};

// Checks an accelerator text such as "CmdOrCtrl+Shift+KeyA": modifiers
// (Cmd, Command, CmdOrCtrl, Ctrl, Control, Alt, Option, Shift, Super) joined by "+" and one
// key (a letter, digit, F1-F24, a key code name like "KeyA"/"Digit1", or a punctuation mark).
std::expected<void, std::string> parse_accelerator(const std::string& text);

struct TrayConfig {
    Icon icon;
    bool icon_as_template = false;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu_click; // main thread
};

// Copyable handle to the one tray icon. Changes are safe from any thread.
class Tray {
public:
    explicit Tray(std::weak_ptr<detail::Core> core);

    // Creates the tray icon; fails when one exists or the config is invalid.
    std::expected<void, std::string> build(TrayConfig config) const;
    bool exists() const;

    std::expected<void, std::string> set_tooltip(const std::string& text) const;
    std::expected<void, std::string> set_item_text(const std::string& id,
                                                   const std::string& text) const;
    std::expected<void, std::string> set_item_enabled(const std::string& id, bool enabled) const;

    // Runs the click handler for `id` on the main thread, as a click in the menu would.
    std::expected<void, std::string> click(const std::string& id) const;

    // {"icon":{"width","height"},"tooltip","items":[{"id","text","enabled","accelerator","kind"}]}
    Json model() const;

private:
    std::weak_ptr<detail::Core> m_core;
};

} // namespace framework
