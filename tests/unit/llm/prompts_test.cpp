/*
 * Compares the messages that build returns with texts stored in a JSON fixture, role by role and
 * content by content, and checks which task an action without one of its own gets. The fixture's
 * path starts with the MORVIK_FIXTURES_DIR macro, which must be a string literal because it is
 * joined to the literal after it.
 */
#include "llm/prompts.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Each case holds the inputs of one build and the exact messages expected for them.
TEST(PromptsBuild, MessagesMatchTheFixedTextsByteForByte) {
    std::ifstream file(MORVIK_FIXTURES_DIR "/prompts/expected.json", std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    const auto cases = nlohmann::json::parse(text.str());
    // An empty list would let the loop pass without comparing anything.
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        const auto& in = c["inputs"];
        const auto built = morvik_lib::prompts::build(
            in["action"].get<std::string>(), in["transcript"].get<std::string>(),
            in["input"].get<std::string>(), in["draft"].get<std::string>(),
            in["analysis"].get<std::string>(), in["language"].get<std::string>(),
            in["current_user"].get<std::string>(), in["roster"].get<std::string>());
        const auto& expected = c["messages"];
        // The sizes must agree first, since the loop indexes expected with positions of built.
        ASSERT_EQ(built.size(), expected.size()) << c["name"];
        for (std::size_t i = 0; i < built.size(); ++i) {
            EXPECT_EQ(built[i].role, expected[i]["role"].get<std::string>())
                << c["name"] << " #" << i;
            EXPECT_EQ(built[i].content, expected[i]["content"].get<std::string>())
                << c["name"] << " #" << i;
        }
    }
}

TEST(PromptsBuild, AnActionWithoutATaskOfItsOwnGetsTheGeneralOne) {
    // Action names match exactly: a capital or a leading space is enough to miss.
    for (const char* action : {"no-such-action", "Draft", "", " draft"}) {
        EXPECT_EQ(morvik_lib::prompts::find_action(action), nullptr) << action;
        const auto built = morvik_lib::prompts::build(action, "", "", "", "", "auto", "", "");
        ASSERT_EQ(built.size(), 2u) << action;
        EXPECT_EQ(built[1].content, "Conversation:\n\n\nTask: Help with this conversation.")
            << action;
    }
}

} // namespace
