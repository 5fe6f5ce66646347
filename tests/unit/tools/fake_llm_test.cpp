/*
 * Checks how a JSON script of routes and canned replies becomes reply data, without opening a
 * connection. One test parses a script that mixes the reply forms and inspects the resulting
 * steps, headers and endings. The other feeds in bad scripts and compares the error text, so a
 * change of wording in the parser must be repeated here.
 */
#include <gtest/gtest.h>

#include "fake_llm/script.hpp"

namespace {

TEST(FakeLlmScript, ReadsEachReplyForm) {
    const auto routes = fake_llm::parse_script(R"({"routes":[
        {"method":"GET","path":"/v1/models","replies":[{"models":["a","b"]}]},
        {"method":"POST","path":"/v1/chat/completions","replies":[
            {"stream":{"pieces":["x","y"],"style":"role-usage","delayMs":5}},
            {"status":503,"reason":"Loading","body":"wait","headers":{"Retry-After":"1"}},
            {"json":{"ok":true},"framing":"close"},
            {"headerDelayMs":7,"ending":"hang","steps":[{"data":"ab"},{"hex":"c3a9","delayMs":3}]},
            {"raw":true,"ending":"reset","steps":[{"data":"HTTP/1.1 200 OK\r\nContent-Ty"}]}]}]})");
    // Stops here on failure, since every later line dereferences the result.
    ASSERT_TRUE(routes) << routes.error();
    ASSERT_EQ(routes->size(), 2u);
    // Looks for the second id, so a list cut after its first model would fail.
    EXPECT_NE((*routes)[0].replies[0].steps.at(0).data.find(R"("id":"b")"), std::string::npos);
    const auto& chat = (*routes)[1].replies;
    ASSERT_EQ(chat.size(), 5u);
    EXPECT_EQ(chat[0].steps.size(), 6u); // role, two pieces, closing delta, usage, [DONE]
    // Index 1 is the first piece, "x", because the role step comes before it.
    EXPECT_EQ(chat[0].steps[1].delay, fake_llm::Millis{5});
    EXPECT_EQ(chat[1].status, 503);
    EXPECT_EQ(chat[1].reason, "Loading");
    EXPECT_EQ(chat[1].headers.back(), (std::pair<std::string, std::string>{"Retry-After", "1"}));
    EXPECT_EQ(chat[2].framing, fake_llm::Framing::close_delimited);
    EXPECT_EQ(chat[2].steps.at(0).data, R"({"ok":true})");
    EXPECT_EQ(chat[3].ending, fake_llm::Ending::hang);
    EXPECT_EQ(chat[3].header_delay, fake_llm::Millis{7});
    // The four hex digits c3a9 become two bytes, one UTF-8 character.
    EXPECT_EQ(chat[3].steps.at(1).data, "\xC3\xA9");
    EXPECT_FALSE(chat[3].raw);
    EXPECT_TRUE(chat[4].raw);
    EXPECT_EQ(chat[4].ending, fake_llm::Ending::reset);
    // The cut inside a header name must survive unchanged.
    EXPECT_EQ(chat[4].steps.at(0).data, "HTTP/1.1 200 OK\r\nContent-Ty");
}

TEST(FakeLlmScript, RefusesWhatItCannotServe) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"routes":[{"method":"GET","path":"/","replies":[{"stauts":200}]}]})",
         "routes[0].replies[0]: unknown key \"stauts\""},
        {R"({"routes":[{"method":"GET","path":"/","replies":[]}]})", "routes[0]: no replies"},
        {R"({"routes":[{"path":"/","replies":[{}]}]})", "routes[0]: missing \"method\""},
        {R"({"routes":[{"method":"GET","path":"/","replies":[{"stream":{"pieces":[],"style":"odd"}}]}]})",
         "routes[0].replies[0].stream: unknown style \"odd\""},
        {R"({"routes":[{"method":"GET","path":"/","replies":[{"steps":[{"hex":"abc"}]}]}]})",
         "routes[0].replies[0].steps[0]: odd number of hex digits"},
    };
    for (const auto& [script, error] : cases) {
        const auto routes = fake_llm::parse_script(script);
        // A script that parses ends the test here, before error() is read.
        ASSERT_FALSE(routes) << script;
        EXPECT_EQ(routes.error(), error);
    }
    // Only the refusal is checked, leaving the message for malformed JSON free to change.
    EXPECT_FALSE(fake_llm::parse_script("{not json"));
}

} // namespace
