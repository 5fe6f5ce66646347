/*
 * Runs the AI action command against a local fake completion server and checks both ends: the
 * request body the server received and the pieces and text the caller got back. The fixture
 * supplies arguments, a generation counter and a collecting callback, and tests change one of
 * these at a time. The last test needs no server and checks how arguments are read from an
 * invocation.
 */
#include "ai_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"
#include "prompts.hpp"

namespace cmd = morvik_lib::ai_command;
using framework::Json;
using morvik_lib::model::Message;

namespace {

const std::string k_chat = "/v1/chat/completions";

struct Fixture : ::testing::Test {
    void SetUp() override {
        auto started = fake_llm::Server::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // Three streamed pieces, so tests can tell a run cut short, "OPTION:", from a full one,
        // "OPTION:concise|ok".
        server->set_route("POST", k_chat, {fake_llm::chat_reply({"OPTION:", "concise|", "ok"})});
    }

    cmd::ActionArgs args(std::string action, std::string scope = "thread") const {
        cmd::ActionArgs a;
        // Equal to the counter's starting value, so a run counts as current until a test changes
        // the counter.
        a.generation = 5;
        a.endpoint = server->base_url();
        a.model = "m";
        a.action = std::move(action);
        // One message from yesterday, one from today and one with neither author nor time, to
        // exercise the day filter and the "?" placeholders.
        a.messages = {Message{"Minh", "Yesterday 4:00 PM", "old news", false, {}},
                      Message{"Lan", "Today 9:00 AM", "Can we ship Friday?", true, {}},
                      Message{"", "", "yes", false, {{"x", {}, 2}}}};
        a.scope = std::move(scope);
        return a;
    }

    // The body of the one request the run made.
    nlohmann::json request_body() const {
        // A run that sent nothing yields a null body after the failed expectation, so back() is
        // not called on an empty list.
        const auto requests = server->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body);
    }

    std::unique_ptr<fake_llm::Server> server;
    std::atomic<std::uint64_t> counter{5};
    // Reads the counter at each call, so a change in the middle of a run is seen.
    cmd::CurrentGeneration current = [this] { return counter.load(); };
    std::vector<Json> sent;
    cmd::SendPiece collect = [this](const Json& piece) { sent.push_back(piece); };
};

TEST_F(Fixture, StreamsPiecesInOrderAndAnswersTheWholeText) {
    cmd::ActionArgs a = args("evaluate");
    a.current_user = "Lan";
    a.analysis = "  earlier  ";
    const auto result = cmd::run(a, current, collect);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "OPTION:concise|ok");
    // Compares the list and not the joined text, so merged or reordered pieces fail.
    EXPECT_EQ(Json(sent).dump(), R"(["OPTION:","concise|","ok"])");

    // The missing author and time become "?", the analysis keeps its outer blanks, and the last
    // argument names Lan before Minh although Minh writes first. The nameless author is left out
    // of it.
    const auto expected = morvik_lib::prompts::build(
        "evaluate",
        "[Yesterday 4:00 PM] Minh: old news\n[Today 9:00 AM] Lan: Can we ship Friday?\n[?] ?: yes  [reactions: x 2]",
        "", "", "  earlier  ", "auto", "Lan", "Lan, Minh");
    const auto body = request_body();
    // Must stop the test on a mismatch, because the loop below indexes the body by the expected
    // count.
    ASSERT_EQ(body["messages"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(body["messages"][i]["role"], expected[i].role);
        EXPECT_EQ(body["messages"][i]["content"], expected[i].content);
    }
    EXPECT_EQ(body["model"], "m");
}

// The capitalised "Summarize" gets no temperature, so the action name is matched with case.
TEST_F(Fixture, TemperatureOnlyForSummarizeAndEvaluate) {
    const std::pair<const char*, bool> cases[] = {{"evaluate", true}, {"summarize", true}, {"draft", false},
                                                  {"rewrite", false}, {"verdict", false},  {"Summarize", false}};
    for (const auto& [action, has_temperature] : cases) {
        ASSERT_TRUE(cmd::run(args(action), current, collect)) << action;
        const std::string body = server->requests().back().body;
        // The closing brace in the pattern pins temperature as the last field, written as 0.0; the
        // next check makes sure that the other actions do not carry it anywhere.
        EXPECT_EQ(body.find(R"(,"temperature":0.0})") != std::string::npos, has_temperature) << action << body;
        EXPECT_EQ(body.find("temperature") != std::string::npos, has_temperature) << action;
    }
}

// The match is exact: a capital letter or an empty scope is an error, not a fallback to "thread".
TEST_F(Fixture, ScopeIsParsedBeforeAnythingIsSent) {
    for (const char* scope : {"Thread", "", "everything"}) {
        const auto result = cmd::run(args("draft", scope), current, collect);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::string("Unsupported scope: ") + scope);
    }
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(Fixture, CurrentUserBlankIsAbsentButBlanksAroundANameStay) {
    cmd::ActionArgs a = args("draft");
    a.current_user = "   ";
    ASSERT_TRUE(cmd::run(a, current, collect));
    EXPECT_EQ(request_body()["messages"][1]["content"].get<std::string>().find("The user's name is"), std::string::npos);
    server->set_route("POST", k_chat, {fake_llm::chat_reply({"ok"})});
    a.current_user = " Lan ";
    ASSERT_TRUE(cmd::run(a, current, collect));
    // The server now holds two requests, so request_body, which expects one, cannot be used here.
    const auto body = nlohmann::json::parse(server->requests().back().body);
    EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("The user's name is \" Lan \"."), std::string::npos);
}

// Without a language the request has two messages. With " vi " a third is added, and the blanks
// are trimmed from the name before it goes into the sentence.
TEST_F(Fixture, LanguageMessageOnlyForANamedLanguage) {
    cmd::ActionArgs a = args("summarize");
    ASSERT_TRUE(cmd::run(a, current, collect)); // absent language
    a.language = " vi ";
    ASSERT_TRUE(cmd::run(a, current, collect));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["messages"].size(), 2u);
    const auto with_language = nlohmann::json::parse(requests[1].body)["messages"];
    ASSERT_EQ(with_language.size(), 3u);
    EXPECT_EQ(with_language[2]["content"], "Reply ONLY in vi, regardless of the conversation's language.");
}

// Yesterday's message is dropped, while the one without a time is kept: an unknown day does not
// count as old.
TEST_F(Fixture, ChannelScopeSendsOnlyTodaysMessages) {
    ASSERT_TRUE(cmd::run(args("draft", "channel"), current, collect));
    const std::string user = request_body()["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("Conversation:\n[Today 9:00 AM] Lan: Can we ship Friday?\n[?] ?: yes")) << user;
    EXPECT_EQ(user.find("old news"), std::string::npos);
}

// The counter is 6 while the arguments carry 5. A stale run is a success with empty text, not an
// error.
TEST_F(Fixture, StaleGenerationSendsNothingAndAnswersEmpty) {
    counter = 6;
    const auto result = cmd::run(args("draft"), current, collect);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "");
    EXPECT_TRUE(sent.empty());
}

// The first piece raises the counter from 5 to 6, so the run ends before the second. The answer
// keeps what was already delivered.
TEST_F(Fixture, NewGenerationStopsTheRunWithTheTextSoFar) {
    const auto result = cmd::run(args("draft"), current, [&](const Json& piece) {
        sent.push_back(piece);
        ++counter; // as begin_generation would
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "OPTION:");
    EXPECT_EQ(sent.size(), 1u);
    // The run must also drop its connection; returning early while the server keeps streaming
    // would not be enough.
    EXPECT_TRUE(server->wait_for_client_close(1, std::chrono::seconds{10}));
}

// The callback throws on each piece, yet the run goes on and returns the full text.
TEST_F(Fixture, FailedSendIsIgnoredAndThePieceStaysInTheText) {
    const auto result = cmd::run(args("draft"), current, [](const Json&) { throw std::runtime_error("page gone"); });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "OPTION:concise|ok");
}

TEST_F(Fixture, ServerErrorsPassThrough) {
    server->set_route("POST", k_chat, {fake_llm::body_reply(404, "no such model")});
    const auto result = cmd::run(args("draft"), current, collect);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HTTP 404 Not Found: no such model");
    cmd::ActionArgs elsewhere = args("draft");
    // Even another loopback address is refused, with the endpoint error and not a connection
    // failure.
    elsewhere.endpoint = "http://127.0.0.2:1234";
    EXPECT_EQ(cmd::run(elsewhere, current, collect).error(), "endpoint must be localhost (127.0.0.1 / localhost)");
}

TEST(ReadArgs, DocumentedOrderTypesAndAbsentOptionals) {
    const auto invoke = [](Json args) { return framework::Invoke("ai_action", std::move(args), "main", {}); };
    // The arguments are wrapped as a page's call would bring them, under the command name that the
    // error texts begin with.
    Json good = {{"generation", 3},   {"endpoint", "http://localhost:1"}, {"model", "m"},
                 {"action", "draft"}, {"messages", Json::array()},       {"scope", "thread"},
                 {"input", nullptr},  {"language", "vi"},                {"currentUser", " Lan "}};
    const auto read = cmd::read_args(invoke(good));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->generation, 3u);
    EXPECT_EQ(read->action, "draft");
    // An explicit null and a missing key read the same: input is null here and draft is not given
    // at all.
    EXPECT_FALSE(read->input);
    EXPECT_FALSE(read->draft);
    EXPECT_EQ(read->language, "vi");
    // Reading leaves the blanks alone; whether a name counts as blank is decided later, in the
    // run.
    EXPECT_EQ(read->current_user, " Lan ");

    struct Case {
        const char* key;
        Json value;
        std::string error;
    };
    // Each case spoils one key of the good arguments. A null is refused for scope, which is
    // required, while currentUser may be null but not a boolean. The messages case shows that the
    // error names the index and the field.
    const Case cases[] = {
        {"generation", -1, R"(ai_action: argument "generation" must be an unsigned integer)"},
        {"model", 7, R"(ai_action: argument "model" must be a string)"},
        {"messages", Json::parse(R"([{"author":"a","text":"b"}])"),
         R"(ai_action: argument "messages" must be an array of messages (messages[0]: missing field "time"))"},
        {"scope", nullptr, R"(ai_action: argument "scope" must be a string)"},
        {"currentUser", false, R"(ai_action: argument "currentUser" must be a string or null)"},
    };
    for (const Case& c : cases) {
        Json args = good;
        args[c.key] = c.value;
        EXPECT_EQ(cmd::read_args(invoke(args)).error(), c.error) << c.key;
    }
    // The first bad argument in order is the one reported.
    Json two_bad = good;
    // The generation is missing and the endpoint has the wrong type; the generation is read first,
    // so its error wins.
    two_bad.erase("generation");
    two_bad["endpoint"] = 1;
    EXPECT_EQ(cmd::read_args(invoke(two_bad)).error(), R"(ai_action: missing argument "generation")");
}

} // namespace
