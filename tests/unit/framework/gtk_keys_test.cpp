// The desktop host's hotkey names: what keybinder is asked to grab for each shortcut.
#include <gtest/gtest.h>

#include "gtk/gtk_keys.hpp"

namespace {

using framework::Shortcut;
namespace mods = framework::mods;

// The modifiers come out in one order however the flags were combined: super with alt gives Alt
// before Super, and ctrl with shift gives Control before Shift. Letters turn to lower case.
TEST(GtkKeys, AcceleratorsForShortcuts) {
    struct Case {
        Shortcut shortcut;
        const char* keys;
    };
    const Case cases[] = {
        {{mods::k_ctrl, "KeyA"}, "<Control>a"},
        {{mods::k_super | mods::k_alt, "KeyR"}, "<Alt><Super>r"},
        {{mods::k_alt, "F9"}, "<Alt>F9"},
        {{mods::k_ctrl | mods::k_alt, "KeyJ"}, "<Alt><Control>j"},
        {{mods::k_ctrl | mods::k_shift, "Digit1"}, "<Control><Shift>1"},
        {{0, "Space"}, "space"},
        {{mods::k_ctrl, "ArrowUp"}, "<Control>Up"},
        {{mods::k_ctrl, "Numpad7"}, "<Control>KP_7"},
        {{mods::k_ctrl, "Quote"}, "<Control>apostrophe"},
        {{mods::k_ctrl, "F24"}, "<Control>F24"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::gtk::accelerator_text(c.shortcut), c.keys) << c.shortcut.code;
}

// Near misses count as unknown: a function key without its number, a letter in the wrong case or a
// digit code with two digits. The accelerator is then empty too, not a bare "<Control>".
TEST(GtkKeys, CodesWithoutAKeyNameGiveNothing) {
    for (const char* code :
         {"MetaLeft", "Fn", "Unidentified", "F", "Fx", "Keya", "KeyAB", "Digit10", ""}) {
        EXPECT_EQ(framework::gtk::keysym_name(code), "") << code;
        EXPECT_EQ(framework::gtk::accelerator_text({mods::k_ctrl, code}), "") << code;
    }
}

} // namespace
