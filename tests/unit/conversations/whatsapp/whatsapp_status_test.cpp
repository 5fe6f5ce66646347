// WhatsApp's status and focused title against simulated desktops.
#include "conversations/whatsapp/whatsapp_status.hpp"

#include <gtest/gtest.h>

#include "scene_support.hpp"

namespace {

namespace ws = morvik_lib::whatsapp_status;
using framework::Json;
using morvik_lib::channel::to_json;
using scene_support::at_id;

// Checks the status that WhatsApp reports about itself and the title of its focused window. The
// status is compared as serialized JSON, so the order of the keys and each null count, and this
// settings link ends every expected text. Permission is checked before the process, the process
// before the window, and the message box before the call buttons, so each case patches one stage
// and leaves the ones before it working.
const std::string k_link =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

class WhatsAppStatus : public scene_support::SceneTest {
protected:
    std::string status() { return to_json(ws::whatsapp_status()).dump(); }
};

TEST_F(WhatsAppStatus, SurfaceFromTheMessageBoxAndCallButtons) {
    const auto with = [](std::string surface, std::string note, int pid) {
        // The surface goes in as raw JSON, so a caller passes either an object or a string with
        // its own quotes; the note is quoted here.
        return R"({"trusted":true,"running":true,"pid":)" + std::to_string(pid) + R"(,"surface":)" +
               surface + R"(,"note":")" + note + R"(","settingsUrl":")" + k_link + R"("})";
    };
    const std::string unsupported_note =
        "This WhatsApp screen isn't supported \u2014 open a 1:1 or group conversation.";
    struct Case {
        std::string fixture;
        std::function<void(Json&)> patch;
        std::string expected;
    };
    // The box decides whether there is a conversation, the buttons only which kind. With a box but
    // no buttons, or when the application element cannot be made, the surface is "unknown" while
    // WhatsApp still counts as detected.
    const std::vector<Case> cases = {
        {"whatsapp_chat.json",
         {},
         with(R"({"conversation":{"kind":"dm"}})", "WhatsApp detected.", 300)},
        {"whatsapp_group.json",
         {},
         with(R"({"conversation":{"kind":"group"}})", "WhatsApp detected.", 310)},
        {"whatsapp_chat.json", [](Json& s) { at_id(s, "header")["children"] = Json::array(); },
         with(R"("unknown")", "WhatsApp detected.", 300)},
        // The chat list alone: no message box, whatever the buttons say.
        {"whatsapp_chat.json", [](Json& s) { at_id(s, "wa-box")["role"] = "AXGroup"; },
         with(R"({"unsupported":"no conversation"})", unsupported_note, 300)},
        {"whatsapp_chat.json", [](Json& s) { s["apps"][0]["createFails"] = true; },
         with(R"("unknown")", "WhatsApp detected.", 300)},
        {"whatsapp_chat.json", [](Json& s) { s["trusted"] = false; },
         R"({"trusted":false,"running":false,"pid":null,"surface":"unknown","note":")"
         "Accessibility permission not granted. Open System Settings \u2192 Privacy & Security "
         "\u2192 "
         "Accessibility, enable Yoss (Morvik), then try again."
         R"(","settingsUrl":")" +
             k_link + R"("})"},
        {"whatsapp_chat.json",
         [](Json& s) {
             // A process with a longer name is not WhatsApp, so running is false and the pid null.
             s["processes"] = Json::array({{{"pid", 300}, {"name", "WhatsApp.Root"}}});
         },
         R"({"trusted":true,"running":false,"pid":null,"surface":"unknown","note":"Open WhatsApp and focus a )"
         R"(conversation first.","settingsUrl":")" +
             k_link + R"("})"},
    };
    for (const auto& c : cases) {
        load_fixture(c.fixture, c.patch);
        EXPECT_EQ(status(), c.expected);
        EXPECT_TRUE(since_mark({"set", "sleep"}).empty())
            << "a status writes nothing and does not wait";
    }
}

TEST_F(WhatsAppStatus, FocusedTitle) {
    load_fixture("whatsapp_chat.json");
    EXPECT_EQ(ws::focused_title(), "Lan Pham");
    // Each of these ends in no title rather than an error: no permission, no process, a blank
    // window title, a focused window that is a plain string instead of an element, and an
    // application element that cannot be made. Unlike the reader, the title does not fall back to
    // the application.
    const std::vector<std::function<void(Json&)>> none = {
        [](Json& s) { s["trusted"] = false; },
        [](Json& s) { s["processes"] = Json::array(); },
        [](Json& s) { at_id(s, "win")["title"] = " \t"; },
        [](Json& s) {
            s["apps"][0]["focusedWindow"] = {{"value", "win"}};
        },
        [](Json& s) { s["apps"][0]["createFails"] = true; },
    };
    for (const auto& patch : none) {
        load_fixture("whatsapp_chat.json", patch);
        EXPECT_EQ(ws::focused_title(), std::nullopt);
    }
}

} // namespace
