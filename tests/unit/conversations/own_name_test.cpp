// The own-name search over snapshots.
#include "conversations/own_name.hpp"

#include <gtest/gtest.h>

namespace {

namespace own = morvik_lib::own_name;
using morvik_lib::model::Node;

// The value comes before the title in the arguments, in the order in which the search prefers them
// as a name.
Node node(std::string description, std::string value, std::string title = "",
          std::vector<Node> children = {}) {
    Node n;
    n.description = std::move(description);
    n.value = std::move(value);
    n.title = std::move(title);
    n.children = std::move(children);
    return n;
}

TEST(ReminderIdentity, FindSelfName) {
    struct Case {
        std::string name;
        Node root;
        std::string marker;
        std::optional<std::string> want;
    };
    // A node names the user when its value ends in the marker in parentheses, optionally with a
    // comma and one more word. When its description holds the marker word instead, the value is
    // the name, then the title, then the name inside the description. This applies even to
    // "Message to you", which yields "Bob Stone". A node that gives nothing passes the search on
    // to its children, as with "Bo". The marker is trimmed and lower-cased first, and a blank one
    // matches nothing.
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
        EXPECT_EQ(own::find_self_name(c.root, c.marker), c.want) << c.name;
}

TEST(ReminderIdentity, MarkerWord) {
    EXPECT_TRUE(own::contains_marker_word("you", "you"));
    EXPECT_TRUE(own::contains_marker_word("your you", "you"))
        << "the search goes on after a failed occurrence";
    // An underscore counts as part of a word, so no boundary follows the marker here.
    EXPECT_FALSE(own::contains_marker_word("you_", "you"));
    EXPECT_FALSE(own::contains_marker_word("\u00e9you", "you")) << "letters in the Unicode sense";
    // Parentheses are boundaries on both sides, unlike letters and underscores.
    EXPECT_TRUE(own::contains_marker_word("(you)", "you"));
    EXPECT_EQ(own::name_from_marker_desc("  Ann Lee (YOU)", "you"), "Ann Lee");
    // The same text with a blank before the parenthesis gives a name, so that white space is
    // required.
    EXPECT_EQ(own::name_from_marker_desc("Ann Lee(you)", "you"), std::nullopt);
}

} // namespace
