/*
 * Checks ai_action and ai_health at three levels against a scripted chat server. Direct calls to
 * cmd::run take the generation and the page from plain members, so a test can change either one
 * mid-run and read the request the server received. The read_args test covers the step before
 * that, turning the invoke's JSON into ActionArgs or a worded error. The Commands tests go through
 * the headless host instead, where chunks and answers come back as frames. A run holds the
 * generation it was started with, and it must still be the current one for pieces to keep flowing.
 */
#include "llm/ai_cmds.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"
#include "llm/prompts.hpp"
#include "shell_support.hpp"

namespace cmd = morvik_lib::ai_cmds;
using framework::Json;
using morvik_lib::model::Message;

namespace {

const std::string k_chat = "/v1/chat/completions";

// Calls cmd::run without an app: `current` stands in for the app's generation counter and
// `collect` for the page. Googletest builds a new fixture object for each test, so requests,
// counter and collected pieces start afresh.
struct Fixture : ::testing::Test {
    void SetUp() override {
        auto started = fake_llm::Server::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // The loops below run several actions against this single scripted reply, so it has to
        // serve repeated requests. The pieces join to "OPTION:concise|ok", the text several tests
        // expect.
        server->set_route("POST", k_chat, {fake_llm::chat_reply({"OPTION:", "concise|", "ok"})});
    }

    cmd::ActionArgs args(std::string action, std::string scope = "thread") const {
        cmd::ActionArgs a;
        // Equal to the counter's starting value, so the run counts as current; with any difference
        // it would answer an empty text, as the stale test shows.
        a.generation = 5;
        a.endpoint = server->base_url();
        a.model = "m";
        a.action = std::move(action);
        // One message from yesterday, one from today and one with neither author nor time. The
        // last shows up in the prompt as "[?] ?: yes  [reactions: x 2]", and the first is the one
        // the channel scope drops.
        a.messages = {Message{"Minh", "Yesterday 4:00 PM", "old news", false, {}},
                      Message{"Lan", "Today 9:00 AM", "Can we ship Friday?", true, {}},
                      Message{"", "", "yes", false, {{"x", {}, 2}}}};
        a.scope = std::move(scope);
        return a;
    }

    // The body of the one request the run made.
    nlohmann::json request_body() const {
        // The server keeps its requests for the whole test, so this fits tests that have made a
        // single run so far; later runs are read with requests().back(). EXPECT is used because
        // ASSERT cannot return from a function with a result.
        const auto requests = server->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body);
    }

    std::unique_ptr<fake_llm::Server> server;
    std::atomic<std::uint64_t> counter{5};
    // Reads the counter at each call rather than once, so a change made while a run is under way
    // is seen by that run.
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
    EXPECT_EQ(result->text, "OPTION:concise|ok");
    EXPECT_EQ(Json(sent).dump(), R"(["OPTION:","concise|","ok"])");

    // The expected messages come from the prompt builder itself, so this pins what run hands to
    // it, not the prompt wording. The absent language arrives as "auto", the analysis keeps its
    // outer blanks, and the list of names is "Lan, Minh" although Minh writes first; the message
    // without an author adds no name.
    const auto expected =
        morvik_lib::prompts::build("evaluate",
                                   "[Yesterday 4:00 PM] Minh: old news\n[Today 9:00 AM] Lan: Can "
                                   "we ship Friday?\n[?] ?: yes  [reactions: x 2]",
                                   "", "", "  earlier  ", "auto", "Lan", "Lan, Minh");
    const auto body = request_body();
    // Must stop the test on a mismatch, since the loop indexes the body by the expected count.
    ASSERT_EQ(body["messages"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(body["messages"][i]["role"], expected[i].role);
        EXPECT_EQ(body["messages"][i]["content"], expected[i].content);
    }
    EXPECT_EQ(body["model"], "m");
}

TEST_F(Fixture, TemperatureOnlyForSummarizeAndEvaluate) {
    const std::pair<const char*, bool> cases[] = {{"evaluate", true},
                                                  {"summarize", true},
                                                  {"draft", false},
                                                  {"rewrite", false},
                                                  {"verdict", false}};
    for (const auto& [action, has_temperature] : cases) {
        ASSERT_TRUE(cmd::run(args(action), current, collect)) << action;
        const std::string body = server->requests().back().body;
        // Searches the raw text, because parsing would hide how the number is written. The closing
        // brace in the pattern also requires temperature to be the last member of the body.
        EXPECT_EQ(body.find(R"(,"temperature":0.0})") != std::string::npos, has_temperature)
            << action << body;
        // The search above would miss a value such as 0.7 sent for "draft"; this one finds the
        // word in whatever form it appears.
        EXPECT_EQ(body.find("temperature") != std::string::npos, has_temperature) << action;
    }
}

TEST_F(Fixture, AnActionTheTableDoesNotHoldAsksTheGeneralTask) {
    // Action names match exactly: a capital letter, a trailing blank or an empty name each miss
    // the table and get the general task instead of an error.
    for (const char* action : {"no-such-action", "Draft", "", "draft "}) {
        const auto result = cmd::run(args(action), current, collect);
        ASSERT_TRUE(result) << action << result.error();
        const std::string body = server->requests().back().body;
        const auto content =
            nlohmann::json::parse(body)["messages"][1]["content"].get<std::string>();
        EXPECT_TRUE(content.ends_with("\n\nTask: Help with this conversation.")) << action;
        EXPECT_EQ(body.find("temperature"), std::string::npos) << action;
    }
}

TEST_F(Fixture, ScopeIsParsedBeforeAnythingIsSent) {
    // Scope is as strict as the action name but has no fallback: "Thread" and the empty string are
    // refused, and the error repeats the value as given.
    for (const char* scope : {"Thread", "", "everything"}) {
        const auto result = cmd::run(args("draft", scope), current, collect);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::string("Unsupported scope: ") + scope);
    }
    // Checked after the loop, so it covers all three refused runs at once.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(Fixture, CurrentUserBlankIsAbsentButBlanksAroundANameStay) {
    cmd::ActionArgs a = args("draft");
    // Blanks alone count as no name, so the sentence about the user is left out of the prompt.
    a.current_user = "   ";
    ASSERT_TRUE(cmd::run(a, current, collect));
    EXPECT_EQ(
        request_body()["messages"][1]["content"].get<std::string>().find("The user's name is"),
        std::string::npos);
    server->set_route("POST", k_chat, {fake_llm::chat_reply({"ok"})});
    // A name with other characters is not trimmed; the prompt quotes it, which keeps the blanks
    // visible.
    a.current_user = " Lan ";
    ASSERT_TRUE(cmd::run(a, current, collect));
    // This is the second request of the test, so request_body(), which expects exactly one, no
    // longer fits.
    const auto body = nlohmann::json::parse(server->requests().back().body);
    EXPECT_NE(
        body["messages"][1]["content"].get<std::string>().find("The user's name is \" Lan \"."),
        std::string::npos);
}

TEST_F(Fixture, LanguageMessageOnlyForANamedLanguage) {
    cmd::ActionArgs a = args("summarize");
    ASSERT_TRUE(cmd::run(a, current, collect)); // absent language
    // The language is trimmed, unlike the user's name: the message below says "in vi," without the
    // blanks.
    a.language = " vi ";
    ASSERT_TRUE(cmd::run(a, current, collect));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["messages"].size(), 2u);
    const auto with_language = nlohmann::json::parse(requests[1].body)["messages"];
    // A named language adds a third message after the usual two, so the prompt's first two
    // positions stay the same.
    ASSERT_EQ(with_language.size(), 3u);
    EXPECT_EQ(with_language[2]["content"],
              "Reply ONLY in vi, regardless of the conversation's language.");
}

TEST_F(Fixture, ChannelScopeSendsOnlyTodaysMessages) {
    ASSERT_TRUE(cmd::run(args("draft", "channel"), current, collect));
    const std::string user = request_body()["messages"][1]["content"];
    // Yesterday's message is gone, while the one with an empty time stays: a message without a
    // time is not treated as old.
    EXPECT_TRUE(
        user.starts_with("Conversation:\n[Today 9:00 AM] Lan: Can we ship Friday?\n[?] ?: yes"))
        << user;
    EXPECT_EQ(user.find("old news"), std::string::npos);
}

TEST_F(Fixture, StaleGenerationSendsNothingAndAnswersEmpty) {
    // The arguments still carry 5, so the run is stale before it starts. That is a success with an
    // empty text, not an error.
    counter = 6;
    const auto result = cmd::run(args("draft"), current, collect);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "");
    EXPECT_TRUE(sent.empty());
}

// The first piece raises the counter to 6 while the run holds 5. "OPTION:" had already been handed
// over and stays in the answer; "concise|" and "ok" do not follow.
TEST_F(Fixture, NewGenerationStopsTheRunWithTheTextSoFar) {
    const auto result = cmd::run(args("draft"), current, [&](const Json& piece) {
        sent.push_back(piece);
        ++counter; // as begin_generation would
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "OPTION:");
    EXPECT_EQ(sent.size(), 1u);
    // Stopping must also drop the connection, so the server is not left streaming to a run that
    // has ended.
    EXPECT_TRUE(server->wait_for_client_close(1, std::chrono::seconds{10}));
}

// An exception from the send callback must not leave run or end it: the remaining pieces are still
// read and joined, so the answer is whole even when the page got nothing.
TEST_F(Fixture, FailedSendIsIgnoredAndThePieceStaysInTheText) {
    const auto result = cmd::run(args("draft"), current,
                                 [](const Json&) { throw std::runtime_error("page gone"); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "OPTION:concise|ok");
}

TEST_F(Fixture, ServerErrorsPassThrough) {
    server->set_route("POST", k_chat, {fake_llm::body_reply(404, "no such model")});
    const auto result = cmd::run(args("draft"), current, collect);
    ASSERT_FALSE(result);
    // The message joins the status line and the response body, while kind and status carry the
    // same facts for code that must not parse text.
    EXPECT_EQ(result.error(), "HTTP 404 Not Found: no such model");
    EXPECT_EQ(result.error().kind, framework::ErrorKind::http_status);
    EXPECT_EQ(result.error().status, 404);
    cmd::ActionArgs elsewhere = args("draft");
    elsewhere.endpoint = "http://127.0.0.2:1234";
    EXPECT_EQ(cmd::run(elsewhere, current, collect).error(),
              "endpoint must be localhost (127.0.0.1 / localhost)");
}

TEST(ReadArgs, DocumentedOrderTypesAndAbsentOptionals) {
    const auto invoke = [](Json args) {
        return framework::Invoke("ai_action", std::move(args), "main", {});
    };
    // A null input and a missing draft must both read as absent. There is no onChunk here, and
    // reading still succeeds; the command reports that one itself, as a Commands test below shows.
    Json good = {{"generation", 3},
                 {"endpoint", "http://localhost:1"},
                 {"model", "m"},
                 {"action", "draft"},
                 {"messages", Json::array()},
                 {"scope", "thread"},
                 {"input", nullptr},
                 {"language", "vi"},
                 {"currentUser", " Lan "}};
    const auto read = cmd::read_args(invoke(good));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->generation, 3u);
    EXPECT_EQ(read->action, "draft");
    EXPECT_FALSE(read->input);
    EXPECT_FALSE(read->draft);
    EXPECT_EQ(read->language, "vi");
    // Reading keeps the blanks as sent; deciding whether a name is blank is left to run.
    EXPECT_EQ(read->current_user, " Lan ");

    struct Case {
        const char* key;
        Json value;
        std::string error;
    };
    // Null is refused for scope though accepted for input, since scope is required. A bad message
    // is reported with its index and the field at fault.
    const Case cases[] = {
        {"generation", -1, R"(ai_action: argument "generation" must be an unsigned integer)"},
        {"model", 7, R"(ai_action: argument "model" must be a string)"},
        {"messages", Json::parse(R"([{"author":"a","text":"b"}])"),
         R"(ai_action: argument "messages" must be an array of messages (messages[0]: missing field "time"))"},
        {"scope", nullptr, R"(ai_action: argument "scope" must be a string)"},
        {"currentUser", false, R"(ai_action: argument "currentUser" must be a string or null)"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so one bad value cannot carry over and hide the next.
        Json args = good;
        args[c.key] = c.value;
        EXPECT_EQ(cmd::read_args(invoke(args)).error(), c.error) << c.key;
    }
    // The first bad argument in order is the one reported.
    Json two_bad = good;
    two_bad.erase("generation");
    two_bad["endpoint"] = 1;
    EXPECT_EQ(cmd::read_args(invoke(two_bad)).error(),
              R"(ai_action: missing argument "generation")");
}

// ai_health and ai_action through the real command table on the headless host.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        shell_support::write_file(m_home.file("config.json"), R"({"version":2,"onboarded":true})");
        ASSERT_EQ(m_app.start(), 0);
        auto started = fake_llm::Server::start();
        ASSERT_TRUE(started) << started.error();
        m_server = std::move(*started);
    }

    // Makes a new generation current and returns its number, which the following ai_action must
    // carry to count as current.
    std::uint64_t begin_generation() {
        return m_app.invoke("begin_generation")->get<std::uint64_t>();
    }

    // An empty endpoint means the fixture's own server. The channel number goes inside onChunk and
    // is the one to pass to chunks() to read the pieces back.
    Json action_args(std::uint64_t generation, std::uint64_t channel,
                     std::string endpoint = "") const {
        return {{"generation", generation},
                {"endpoint", endpoint.empty() ? m_server->base_url() : endpoint},
                {"model", "m"},
                {"action", "evaluate"},
                {"messages",
                 Json::parse(R"([{"author":"Minh","time":"Today 9:00 AM","text":"Ship Friday?"},
                                             {"author":"Lan","time":"Today 9:05 AM","text":"yes","is_self":true}])")},
                {"scope", "thread"},
                {"currentUser", "Lan"},
                {"onChunk", {{"__channel__", channel}}}};
    }

    // Sends the invoke without waiting; `answer` then waits for its answer frame.
    void send(std::uint64_t id, const std::string& cmd, const Json& args) {
        m_app.host->send("main",
                         Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
    }
    Json answer(std::uint64_t id) {
        std::optional<Json> found;
        EXPECT_TRUE(shell_support::eventually(*m_app.host,
                                              [&] {
                                                  for (const Json& f : m_app.host->frames("main")) {
                                                      // value() with a default lets frames without these
                                                      // keys pass by; a missing id becomes null, which
                                                      // equals no number.
                                                      if (f.value("kind", "") == "answer" &&
                                                          f.value("id", Json()) == id)
                                                          found = f;
                                                  }
                                                  return found.has_value();
                                              }))
            << "no answer to " << id;
        // A timeout has already been recorded as a failure, so the caller gets a null JSON value
        // instead of reading an empty optional.
        return found.value_or(Json());
    }
    std::vector<Json> chunks(std::uint64_t channel) const {
        return m_app.host->channel_messages("main", channel);
    }

    // Declared before the app so that it is built first and destroyed last; the settings folder
    // has to be there for the app's whole life.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
    std::unique_ptr<fake_llm::Server> m_server;
};

TEST_F(Commands, EvaluateStreamsEveryChunkInOrderBeforeTheWholeAnswer) {
    m_server->set_route(
        "POST", k_chat,
        {fake_llm::chat_reply({"OPTION:", "yes|", "Sounds good"}, {}, fake_llm::Millis{5})});
    send(41, "ai_action", action_args(begin_generation(), 3));
    EXPECT_EQ(
        answer(41),
        (Json{{"kind", "answer"}, {"id", 41}, {"ok", true}, {"value", "OPTION:yes|Sounds good"}}));

    std::vector<Json> streamed;
    bool answered = false;
    // Walks the frames in the order they arrived, which comparing chunks and answer separately
    // would not check. Once the answer has been seen, a further chunk is a failure.
    for (const Json& f : m_app.host->frames("main")) {
        if (f.value("kind", "") == "answer" && f.value("id", Json()) == 41) answered = true;
        if (f.value("kind", "") != "channel") continue;
        EXPECT_FALSE(answered) << "chunk after the answer: " << f;
        EXPECT_EQ(f["channel"], 3);
        // The index must equal the number of chunks before it, giving 0, 1 and 2 here; a gap or a
        // repeat would break the match.
        EXPECT_EQ(f["index"], streamed.size());
        streamed.push_back(f["message"]);
    }
    EXPECT_EQ(Json(streamed).dump(), R"(["OPTION:","yes|","Sounds good"])");
    const auto body = nlohmann::json::parse(m_server->requests().at(0).body);
    EXPECT_NE(body["messages"][1]["content"].get<std::string>().find(
                  "[Today 9:00 AM] Minh: Ship Friday?"),
              std::string::npos);
}

TEST_F(Commands, ReplyCutByTheTokenLimitIsAnsweredAsCut) {
    // Builds a stream of two steps: the text, then an empty delta carrying the finish reason,
    // followed by the closing [DONE].
    const auto reply = [](std::string finish) {
        fake_llm::Reply r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.steps = {{"data: " + fake_llm::chunk_json("Should I post it, or on") + "\n\n"},
                   {R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":")" + finish +
                    "\"}]}\n\ndata: [DONE]\n\n"}};
        return r;
    };
    // The two replies are served in turn, one per request, so the same text ends first with
    // "length" and then with "stop".
    m_server->set_route("POST", k_chat, {reply("length"), reply("stop")});
    send(43, "ai_action", action_args(begin_generation(), 6));
    // A cut reply is answered as an object with the text and the reason, a complete one as a bare
    // string, so the page has to accept both shapes.
    EXPECT_EQ(answer(43)["value"],
              (Json{{"text", "Should I post it, or on"}, {"finishReason", "length"}}));
    send(44, "ai_action", action_args(begin_generation(), 7));
    EXPECT_EQ(answer(44)["value"], "Should I post it, or on");
}

TEST_F(Commands, CancelMidStreamAnswersTheTextSoFar) {
    // One piece, then silence until the client goes away.
    fake_llm::Reply stalled;
    stalled.headers = {{"Content-Type", "text/event-stream"}};
    stalled.steps = {{"data: " + fake_llm::chunk_json("Hel") + "\n\n"}};
    stalled.ending = fake_llm::Ending::hang;
    m_server->set_route("POST", k_chat, {stalled});
    send(42, "ai_action", action_args(begin_generation(), 5));
    // Cancelling before the first piece arrived could leave the text empty, so the test waits
    // until "Hel" has reached the page.
    ASSERT_TRUE(shell_support::eventually(*m_app.host, [&] { return !chunks(5).empty(); }));
    ASSERT_TRUE(m_app.invoke("cancel_generation"));
    // A cancelled run answers with a bare string, like a complete one, and not with the object
    // used for a cut reply.
    EXPECT_EQ(answer(42)["value"], "Hel");
    EXPECT_EQ(Json(chunks(5)).dump(), R"(["Hel"])");
    EXPECT_TRUE(m_server->wait_for_client_close(1, std::chrono::seconds{10}));
}

TEST_F(Commands, RefusalsBeforeAnyRequest) {
    fake_llm::Options elsewhere_options;
    // A real listener on the refused address: a connection attempt would be accepted and counted,
    // so the zero at the end shows that none was made.
    elsewhere_options.address = "127.0.0.2";
    auto elsewhere = fake_llm::Server::start(elsewhere_options);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    Json bad_scope = action_args(1, 6);
    bad_scope["scope"] = "Thread";
    Json no_channel = action_args(1, 7);
    no_channel.erase("onChunk");
    // Each with its kind, as the page receives it.
    using framework::Error;
    using framework::ErrorKind;
    const std::pair<Json, Error> cases[] = {
        {bad_scope, Error(ErrorKind::bad_argument, "Unsupported scope: Thread")},
        {no_channel, Error(ErrorKind::bad_argument, R"(ai_action: missing argument "onChunk")")},
        {action_args(begin_generation(), 8, (*elsewhere)->base_url()),
         Error(ErrorKind::refused_endpoint, "endpoint must be localhost (127.0.0.1 / localhost)")},
    };
    for (const auto& [args, error] : cases) {
        // Compares the whole result, so the error's kind is checked along with its text.
        EXPECT_EQ(m_app.invoke("ai_action", args), framework::CommandResult(std::unexpected(error)))
            << args;
    }
    // ai_health reports the same refusal as a successful result with connected false, where
    // ai_action fails with an error.
    EXPECT_EQ(
        m_app.invoke("ai_health", {{"endpoint", (*elsewhere)->base_url()}}),
        framework::CommandResult(Json::parse(
            R"j({"connected":false,"models":[],"error":"endpoint must be localhost (127.0.0.1 / localhost)"})j")));
    EXPECT_EQ((*elsewhere)->connections_accepted(), 0u);
    EXPECT_EQ(m_server->connections_accepted(), 0u);
}

TEST_F(Commands, HealthListsModelsOrReportsTheRefusal) {
    m_server->set_route("GET", "/v1/models", {fake_llm::models_reply({"llama", "qwen"})});
    // The trailing slash must not end up doubled in the path, or the request would miss the
    // scripted /v1/models route.
    EXPECT_EQ(m_app.invoke("ai_health", {{"endpoint", m_server->base_url() + "/"}}),
              framework::CommandResult(
                  Json::parse(R"({"connected":true,"models":["llama","qwen"],"error":null})")));
    // The address is taken while the server runs; after stop nothing listens on that port, so
    // connecting is refused at once. 111 is Linux's number for that error.
    const std::string closed = m_server->base_url();
    m_server->stop();
    const auto refused = m_app.invoke("ai_health", {{"endpoint", closed}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["connected"], false);
    EXPECT_EQ((*refused)["models"], Json::array());
    EXPECT_NE((*refused)["error"].get<std::string>().find("Connection refused (os error 111)"),
              std::string::npos)
        << *refused;
    // A missing argument is a fault of the call and comes back as an error, unlike an unreachable
    // server, which is a normal health result.
    EXPECT_EQ(
        m_app.invoke("ai_health", Json::object()),
        framework::CommandResult(std::unexpected(framework::Error(
            framework::ErrorKind::bad_argument, R"(ai_health: missing argument "endpoint")"))));
}

} // namespace
