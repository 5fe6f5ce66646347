// The conversation in front as the reminder loop samples it: the first reminder source of the
// chat-app table that is frontmost, with its focused title.
#include "reminders/focus.hpp"

#include <gtest/gtest.h>

#include "scene_support.hpp"

namespace {

using framework::Json;
using morvik_lib::focus::FocusSample;
namespace chat_apps = morvik_lib::chat_apps;

class FocusOnScene : public scene_support::SceneTest {};

TEST_F(FocusOnScene, FirstFrontmostSourceWithItsTitle) {
    struct Case {
        const char* what;
        std::function<void(Json&)> patch;
        std::optional<FocusSample> expected;
    };
    const std::vector<Case> cases = {
        {"Slack first, though WhatsApp answers too",
         {},
         FocusSample{"general - Acme - Slack", chat_apps::find("slack")}},
        {"the next source when Slack does not run",
         [](Json& s) {
             s["processes"] = Json::array({{{"pid", 20}, {"name", "WhatsApp"}}});
         },
         FocusSample{"WhatsApp", chat_apps::find("whatsapp")}},
        // In front under its second name, but its title is read under the first only.
        {"WhatsApp as WhatsApp.Root", [](Json& s) { s["processes"].erase(0); }, std::nullopt},
        {"a blank title is no sample, and the next app is not asked",
         [](Json& s) {
             s["apps"][0]["windows"][0]["title"] = "   ";
             s["processes"][1]["name"] = "WhatsApp";
         },
         std::nullopt},
        {"nothing in front", [](Json& s) { s["processes"] = Json::array(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        load_fixture("ax_channels.json", c.patch);
        EXPECT_EQ(morvik_lib::focus::sample_focus(), c.expected) << c.what;
    }
}

} // namespace
