// Slack's own-name lookup against a simulated desktop.
#include "conversations/slack/slack_identity.hpp"

#include <gtest/gtest.h>

#include "scene_support.hpp"

namespace {

namespace si = morvik_lib::slack_identity;
using framework::Json;

class SlackSelfName : public scene_support::SceneTest {};

TEST_F(SlackSelfName, FromTheFocusedWindowWithoutTrustCheck) {
    load_fixture("slack_read.json");
    EXPECT_EQ(si::slack_self_name(), "Minh Tran");
    // Without trust the snapshot is empty, so no name; no error either.
    load_fixture("slack_read.json", [](auto& s) { s["trusted"] = false; });
    EXPECT_EQ(si::slack_self_name(), std::nullopt);
    load_fixture("slack_read.json", [](auto& s) { s["processes"] = framework::Json::array(); });
    EXPECT_EQ(si::slack_self_name(), std::nullopt);
}

// The lookup walks the window lazily; it must meet exactly the nodes a full snapshot would keep.
TEST_F(SlackSelfName, SameBoundsAndOrderAsTheSnapshot) {
    // The window and the group spend two units of the 6000; leaves 0..5997 get the rest.
    const struct {
        std::size_t at;
        std::optional<std::string> expected;
    } cases[] = {{5997, "Ann Lee"}, {5998, std::nullopt}};
    for (const auto& c : cases) {
        Json leaves = Json::array();
        for (std::size_t i = 0; i < 6000; ++i) {
            leaves.push_back(
                {{"role", "AXStaticText"}, {"value", i == c.at ? "Ann Lee (you)" : "x"}});
        }
        // A later, shallower name loses to the first one met in pre-order.
        Json window = {
            {"id", "win"},
            {"title", "t"},
            {"children", Json::array({{{"role", "AXGroup"}, {"children", leaves}},
                                      {{"role", "AXStaticText"}, {"value", "Bo Vu (you)"}}})}};
        load(Json{{"format", "simdesk/1"},
                  {"processes", Json::array({{{"pid", 100}, {"name", "Slack"}}})},
                  {"frontmost", 100},
                  {"apps", Json::array({{{"pid", 100}, {"windows", Json::array({window})}}})}});
        EXPECT_EQ(si::slack_self_name(), c.expected) << "name at leaf " << c.at;
    }
}

} // namespace
