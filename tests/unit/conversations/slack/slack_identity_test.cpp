// The own-name search over snapshots, and Slack's lookup against a simulated desktop.
#include "conversations/slack/slack_identity.hpp"

#include <gtest/gtest.h>

#include "scene_support.hpp"

namespace {

namespace si = morvik_lib::slack_identity;
using framework::Json;
using morvik_lib::model::Node;

Node node(std::string description, std::string value, std::string title = "",
          std::vector<Node> children = {}) {
    Node n;
    n.description = std::move(description);
    n.value = std::move(value);
    n.title = std::move(title);
    n.children = std::move(children);
    return n;
}

TEST(SlackIdentity, FindSelfName) {
    struct Case {
        std::string name;
        Node root;
        std::string marker;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"value with marker", node("", " Alice Smith (you)"), "you", "Alice Smith"},
        {"marker in capitals", node("", "Alice Smith (You)"), "you", "Alice Smith"},
        {"one word after a comma", node("", "Alice Smith (you, admin)"), "you", "Alice Smith"},
        {"two words after a comma, then a child",
         node("", "Alice Smith (you, workspace admin)", "", {node("", "Bo (you)")}), "you", "Bo"},
        {"comma without closing", node("", "Alice (you, admin"), "you", std::nullopt},
        {"marker inside a longer word", node("", "Alice Smith (your team)"), "you", std::nullopt},
        {"marker followed by other text", node("", "Alice (you are here)"), "you", std::nullopt},
        {"description names, value empty", node("Alice Smith (you)", ""), "you", "Alice Smith"},
        {"description names, value wins", node("Alice Smith (you)", "Alice"), "you", "Alice"},
        {"description names, title next", node("Alice Smith (you)", " ", "Al"), "you", "Al"},
        {"description merely holds the word", node("Message to you", "Bob Stone"), "you",
         "Bob Stone"},
        {"nothing before the marker", node("", "(you)"), "you", std::nullopt},
        {"blank marker", node("", "Alice (you)"), "  ", std::nullopt},
        {"marker trimmed and lower-cased", node("", "Alice (you)"), " YOU ", "Alice"},
        {"zalo marker", node("", "Minh (B\u1ea0N)"), "b\u1ea1n", "Minh"},
        {"letter right before the marker", node("", "Ann (byou)"), "you", std::nullopt},
        {"pre-order: parent before child",
         node("", "x", "", {node("", "Child (you)"), node("", "Later (you)")}), "you", "Child"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(si::find_self_name(c.root, c.marker), c.want) << c.name;
}

TEST(SlackIdentity, MarkerWord) {
    EXPECT_TRUE(si::contains_marker_word("you", "you"));
    EXPECT_TRUE(si::contains_marker_word("your you", "you"))
        << "the search goes on after a failed occurrence";
    EXPECT_FALSE(si::contains_marker_word("you_", "you"));
    EXPECT_FALSE(si::contains_marker_word("\u00e9you", "you")) << "letters in the Unicode sense";
    EXPECT_TRUE(si::contains_marker_word("(you)", "you"));
    EXPECT_EQ(si::name_from_marker_desc("  Ann Lee (YOU)", "you"), "Ann Lee");
    EXPECT_EQ(si::name_from_marker_desc("Ann Lee(you)", "you"), std::nullopt);
}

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
