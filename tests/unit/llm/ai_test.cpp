#include "llm/ai.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"
#include "fake_llm/stall.hpp"
#include "llm/sse_body.hpp"

namespace ai = morvik_lib::ai;
using fake_llm::Millis;

namespace {

const std::string k_chat = "/v1/chat/completions";
const std::string k_localhost_error = "endpoint must be localhost (127.0.0.1 / localhost)";
const std::vector<ai::ChatMessage> k_prompt = {{"system", "be brief"}, {"user", "hi"}};

// A completion with no temperature, piece callback or cancel test.
std::expected<std::string, framework::Error>
chat_once(const ai::Endpoint& endpoint, const std::string& model,
          const std::vector<ai::ChatMessage>& messages) {
    return ai::chat_stream(endpoint, model, messages, std::nullopt, nullptr, nullptr);
}
constexpr Millis k_bound{10000}; // how long a test waits for the fake server's logs

std::unique_ptr<fake_llm::Server> serve(fake_llm::Options options = {}) {
    auto server = fake_llm::Server::start(options);
    if (!server) ADD_FAILURE() << server.error();
    return std::move(*server);
}

// A port on which nothing listens.
std::string closed_endpoint() {
    auto server = serve();
    const std::string url = server->base_url();
    server->stop();
    return url;
}

std::string data_line(const std::string& json) { return "data: " + json + "\n\n"; }
std::string piece_line(const std::string& content) {
    return data_line(fake_llm::chunk_json(content));
}
const std::string k_done = "data: [DONE]\n\n";

fake_llm::Reply steps_reply(std::vector<fake_llm::Step> steps,
                            fake_llm::Ending ending = fake_llm::Ending::normal) {
    fake_llm::Reply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.steps = std::move(steps);
    reply.ending = ending;
    return reply;
}

struct Collected {
    framework::Result<std::string> result;
    std::vector<std::string> pieces;
};

Collected stream_from(const std::string& endpoint, const ai::CancelTest& cancelled = nullptr) {
    Collected c;
    c.result = ai::chat_stream(
        endpoint, "m", k_prompt, std::nullopt, [&](const std::string& p) { c.pieces.push_back(p); },
        cancelled);
    return c;
}

// The cancel test answers yes from the moment the first piece was handed on.
Collected stream_cancelled_after_first_piece(const std::string& endpoint) {
    bool cancel = false;
    Collected c;
    c.result = ai::chat_stream(
        endpoint, "m", k_prompt, std::nullopt,
        [&](const std::string& p) {
            c.pieces.push_back(p);
            cancel = true;
        },
        [&] { return cancel; });
    return c;
}

TEST(Base, TrimsBlanksAndTrailingSlashes) {
    EXPECT_EQ(ai::base("  http://localhost:1234//  "), "http://localhost:1234");
    EXPECT_EQ(ai::base("http://localhost:1234/v1/"), "http://localhost:1234/v1");
    EXPECT_EQ(ai::base("///"), "");
}

TEST(ChatRequest, CompactJsonWithOptionalTemperature) {
    const std::string model = "qwen";
    const std::vector<ai::ChatMessage> messages = {{"system", "a\"b"}, {"user", "\xC3\xA9"}};
    EXPECT_EQ(
        ai::to_json_text({model, messages, true, std::nullopt}),
        R"({"model":"qwen","messages":[{"role":"system","content":"a\"b"},{"role":"user","content":"é"}],"stream":true})");
    const std::pair<float, const char*> temperatures[] = {
        {0.0f, "0.0"}, {0.7f, "0.7"}, {1.0f, "1.0"}, {0.1f, "0.1"}};
    for (const auto& [value, text] : temperatures) {
        const std::string json = ai::to_json_text({model, {}, true, value});
        EXPECT_EQ(json,
                  std::string(R"({"model":"qwen","messages":[],"stream":true,"temperature":)") +
                      text + "}");
    }
}

TEST(DrainSse, LineRules) {
    const std::string hel = fake_llm::chunk_json("Hel");
    const std::string lo = fake_llm::chunk_json("lo");
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> pieces;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"blank and no blank after data:",
         "data: " + hel + "\n\ndata:" + lo + "\n\n",
         {"Hel", "lo"},
         ""},
        {"CRLF line ends", "data: " + hel + "\r\n\r\ndata:" + lo + "\r\n\r\n", {"Hel", "lo"}, ""},
        {"CR alone and mixed line ends",
         "data: " + hel + "\r\rdata:" + lo + "\n\r\n: x\r",
         {"Hel", "lo"},
         ""},
        {"a CR ends a line where it stands",
         "data: " + hel + "\rdata: " + lo + "\rdata: " + hel,
         {"Hel", "lo"},
         "data: " + hel},
        {"lines that add nothing",
         "data:\ndata: [DONE]\n: ping\nevent: message\nDATA: " + hel +
             "\ndata: {broken\nid: 7\nretry: 10\ndata " + hel + "\n",
         {},
         ""},
        {"no usable content",
         data_line(R"({"choices":[]})") + data_line(R"({"choices":[{"delta":{"content":null}}]})") +
             data_line(R"({"choices":[{"index":0}]})") +
             data_line(R"({"choices":[{"delta":{}}]})") +
             data_line(R"({"choices":[{"delta":{"content":""}}]})") +
             data_line(R"({"nochoices":[]})"),
         {},
         ""},
        {"first choice only",
         data_line(R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"),
         {"a"},
         ""},
        {"duplicate key makes the payload unreadable",
         data_line(R"({"choices":[{"delta":{"content":"a","content":"b"}}]})"),
         {},
         ""},
        {"wrong type anywhere",
         data_line(R"({"choices":[{"delta":{"content":"a"}},{"delta":5}]})"),
         {},
         ""},
        {"a blank is a piece", piece_line(" "), {" "}, ""},
        {"unfinished last line waits", piece_line("a") + "data: " + hel, {"a"}, "data: " + hel},
        {"trailing text after the JSON", data_line(hel + " x"), {}, ""},
    };
    for (const Case& c : cases) {
        std::string buffer = c.input;
        std::string reply;
        const auto pieces = ai::drain_sse(buffer, reply);
        EXPECT_EQ(pieces, c.pieces) << c.name;
        EXPECT_EQ(buffer, c.left) << c.name;
        std::string joined;
        for (const auto& p : c.pieces)
            joined += p;
        EXPECT_EQ(reply, joined) << c.name;
    }
    // One event split over two parts is read once, when its line feed arrives.
    std::string buffer = "data: " + hel.substr(0, 10);
    std::string reply = "x";
    EXPECT_TRUE(ai::drain_sse(buffer, reply).empty());
    buffer += hel.substr(10) + "\n";
    EXPECT_EQ(ai::drain_sse(buffer, reply), std::vector<std::string>{"Hel"});
    EXPECT_EQ(reply, "xHel");
}

// The stream's chunk reader must take and refuse exactly what `read_chunk` does.
TEST(DrainSse, ChunkPayloadsReadLikeReadChunk) {
    const auto nested = [](int depth) {
        return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
               R"(,"choices":[{"delta":{"content":"a"}}]})";
    };
    const std::pair<std::string, std::string> cases[] = {
        {R"({"meta":{"choices":[{"delta":{"content":"no"}}]},"choices":[{"logprobs":{"delta":{"content":"no"}},"delta":{"role":"assistant","content":"yes","x":{"content":"no"}}}]})",
         "yes"},
        {R"({"choices":[{"delta":{"content":"\ud83d\ude00 \u00e9\"\\\n\t"}}]})",
         "\xF0\x9F\x98\x80 \xC3\xA9\"\\\n\t"},
        {R"({"choices":[{"delta":{"content":"\ud83d"}}]})", "\xEF\xBF\xBD"},
        {R"({"created":1.5e3,"n":-1,"u":18446744073709551615,"t":true,"z":null,"choices":[{"delta":{"content":"ok"}}]})",
         "ok"},
        {R"({"a":{"k":1},"b":[{"k":1},{"k":2}],"choices":[{"delta":{"content":"a","k":1}}],"k":2})",
         "a"},
        {R"({"x":{"a":1,"a":2},"choices":[{"delta":{"content":"a"}}]})", ""},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", ""},
        {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", ""},
        {R"({"choices":[{"delta":{}},{"delta":{"content":"b"}}]})", ""},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":5}}]})", ""},
        {R"({"choices":[{"delta":{"content":"a"}},null]})", ""},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b","x":{"y":1,"y":2}}}]})",
         ""},
        {R"({"choices":[1]})", ""},
        {R"({"choices":{}})", ""},
        {R"({"choices":null})", ""},
        {R"({"choices":[{"delta":null}]})", ""},
        {R"({"choices":[{"delta":[]}]})", ""},
        {R"({"choices":[{"delta":{"content":{}}}]})", ""},
        {R"({"choices":[{"delta":{"content":true}}]})", ""},
        {R"([{"choices":[{"delta":{"content":"a"}}]}])", ""},
        {R"("choices")", ""},
        {R"({"choices":[{"delta":{"content":"a"}}]},)", ""},
        {R"({"choices":[{"delta":{"content":"a"}}])", ""},
        {R"({"ch\u006fices":[{"delta":{"content":"a\/b"}}]})", "a/b"},
        {R"({"choices":[{"delta":{"content":"a"}}],"ch\u006fices":[]})", ""},
        {R"({"choices":[{"delta":{"content":"\u00e9 then a longer plain tail \"q\" and more text"}}]})",
         "\xC3\xA9 then a longer plain tail \"q\" and more text"},
        {"{\"choices\":[{\"delta\":{\"content\":\"abcdefghijklm\x1Fnopqrstuvwxyz\"}}]}", ""},
        {"{\"choices\":[{\"delta\":{\"content\":\"abcdefghijklm\xE2\x80nopqrstuvwxyz\"}}]}", ""},
        {R"({"choices":[{"delta":{"content":"a\x"}}]})", ""},
        {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", ""},
        {"{\"choices\":[{\"delta\":{\"content\":\"a\xC3\"}}]}", ""},
        {"\xEF\xBB\xBF"
         R"({"choices":[{"delta":{"content":"bom"}}]})",
         "bom"},
        {R"({"n":[0,-0,1.5,-2e-3,1E+2,1e-400,123456789012345678901234],"choices":[{"delta":{"content":"n"}}]})",
         "n"},
        {R"({"n":1e400,"choices":[{"delta":{"content":"a"}}]})", ""},
        {R"({"n":01,"choices":[{"delta":{"content":"a"}}]})", ""},
        {R"({"n":1.,"choices":[{"delta":{"content":"a"}}]})", ""},
        {R"({"n":-,"choices":[{"delta":{"content":"a"}}]})", ""},
        {R"({"n":tru,"choices":[{"delta":{"content":"a"}}]})", ""},
        {R"({"n":[1,],"choices":[{"delta":{"content":"a"}}]})", ""},
        {R"({ "choices" : [ { "delta" : { "content" : "sp" } } ] })", "sp"},
        {nested(512), "a"},
        {nested(513), ""},
    };
    for (const auto& [payload, piece] : cases) {
        std::string buffer = data_line(payload);
        std::string reply;
        const auto pieces = ai::drain_sse(buffer, reply);
        EXPECT_EQ(reply, piece) << payload.substr(0, 120);
        EXPECT_EQ(pieces.size(), piece.empty() ? 0u : 1u) << payload.substr(0, 120);
        const auto chunk = ai::read_chunk(payload);
        const bool has_text = chunk && !chunk->choices.empty() &&
                              chunk->choices.front().delta.content &&
                              !chunk->choices.front().delta.content->empty();
        EXPECT_EQ(has_text ? *chunk->choices.front().delta.content : "", piece)
            << payload.substr(0, 120);
    }
}

TEST(ChatStream, EveryStreamStyleAndFramingGivesTheSameReply) {
    auto server = serve();
    const std::vector<std::string> pieces = {"Xin ", "ch\xC3\xA0o", " ", "b\xE1\xBA\xA1n"};
    for (const std::string& name : fake_llm::stream_style_names()) {
        for (auto framing : {fake_llm::Framing::chunked, fake_llm::Framing::content_length,
                             fake_llm::Framing::close_delimited}) {
            fake_llm::Reply reply = fake_llm::chat_reply(pieces, *fake_llm::stream_style(name));
            reply.framing = framing;
            server->set_route("POST", k_chat, {reply});
            const Collected c = stream_from(server->base_url());
            ASSERT_TRUE(c.result) << name << ": " << c.result.error();
            EXPECT_EQ(*c.result, "Xin ch\xC3\xA0o b\xE1\xBA\xA1n") << name;
            EXPECT_EQ(c.pieces, pieces) << name;
        }
    }
}

TEST(ChatStream, SendsTheRequestAsCompactJson) {
    auto server = serve();
    server->set_route("POST", k_chat, {fake_llm::chat_reply({"ok"})});
    ASSERT_TRUE(ai::chat_stream(server->base_url() + "/", "m1", k_prompt, 0.0f, nullptr, nullptr));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, k_chat);
    EXPECT_EQ(
        requests[0].body,
        R"({"model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
        R"("stream":true,"temperature":0.0})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Expect"));
}

TEST(ChatStream, MultiByteCharacterSplitAcrossWritesIsCarriedOver) {
    auto server = serve();
    const std::string line = piece_line("caf\xC3\xA9 \xF0\x9F\x91\x8D");
    const std::size_t in_e = line.find("\xC3\xA9") + 1;
    const std::size_t in_emoji = line.find("\xF0\x9F\x91\x8D") + 2;
    server->set_route("POST", k_chat,
                      {steps_reply({{line.substr(0, in_e)},
                                    {line.substr(in_e, in_emoji - in_e), Millis{5}},
                                    {line.substr(in_emoji) + k_done, Millis{5}}})});
    const Collected c = stream_from(server->base_url());
    ASSERT_TRUE(c.result) << c.result.error();
    EXPECT_EQ(*c.result, "caf\xC3\xA9 \xF0\x9F\x91\x8D");
}

// Bodies as the servers users run write them: their headers, chunk shapes and error forms.
namespace replay {

std::string ollama(const std::string& delta, const std::string& finish) {
    return data_line(
        R"({"id":"chatcmpl-412","object":"chat.completion.chunk","created":1765880000,"model":"llama3.2",)"
        R"("system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant",)" +
        delta + R"(},"finish_reason":)" + finish + "}]}");
}

std::string llama_cpp(const std::string& delta, const std::string& finish,
                      const std::string& extra = "") {
    return data_line(R"({"choices":[{"finish_reason":)" + finish + R"(,"index":0,"delta":)" +
                     delta +
                     R"(}],"created":1765880000,"id":"chatcmpl-Yx2Qm","model":"gpt-3.5-turbo",)"
                     R"("system_fingerprint":"b7310-3b15924d","object":"chat.completion.chunk")" +
                     extra + "}");
}

std::string lm_studio(const std::string& delta, const std::string& finish) {
    return data_line(
        R"({"id":"chatcmpl-5hk2wz","object":"chat.completion.chunk","created":1765880000,)"
        R"("model":"qwen2.5-7b-instruct","system_fingerprint":"qwen2.5-7b-instruct",)"
        R"("choices":[{"index":0,"delta":)" +
        delta + R"(,"logprobs":null,"finish_reason":)" + finish + "}]}");
}

std::string vllm(const std::string& delta, const std::string& finish,
                 const std::string& stop = "") {
    return data_line(
        R"({"id":"chatcmpl-9f0c","object":"chat.completion.chunk","created":1765880000,)"
        R"("model":"Qwen/Qwen2.5-7B-Instruct","choices":[{"index":0,"delta":)" +
        delta + R"(,"logprobs":null,"finish_reason":)" + finish + stop + "}]}");
}

// A relay: keep-alive comments of both forms, CR LF, "data:" without a blank.
std::string router(const std::string& delta, const std::string& finish) {
    return R"(data:{"id":"chatcmpl-r1","object":"chat.completion.chunk","created":1765880000,"model":"cx/gpt",)"
           R"("choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":)" + finish + "}]}\r\n\r\n";
}

const std::string k_reply = "Xin ch\xC3\xA0o \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD "
                            "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \"ok\"";
const std::vector<std::string> k_pieces = {"Xin ch\xC3\xA0o", " \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD",
                                           " \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
                                           " \"ok\""};
const std::vector<std::string> k_escaped = {R"("Xin ch\u00e0o")", R"(" \ud83d\udc4b\ud83c\udffd")",
                                            "\" \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\"",
                                            R"(" \"ok\"")"};

fake_llm::Reply sse(const std::string& body, std::size_t split = 0,
                    fake_llm::Ending ending = fake_llm::Ending::normal) {
    std::vector<fake_llm::Step> steps;
    if (split == 0) {
        steps.push_back({body});
    } else {
        for (std::size_t at = 0; at < body.size(); at += split)
            steps.push_back({body.substr(at, split)});
    }
    fake_llm::Reply reply = steps_reply(std::move(steps), ending);
    reply.headers = {{"Content-Type", "text/event-stream"},
                     {"Cache-Control", "no-cache"},
                     {"Connection", "keep-alive"}};
    return reply;
}

fake_llm::Reply json(int status, const std::string& body) {
    return fake_llm::body_reply(status, body, "application/json; charset=utf-8");
}

// The whole response as written, head included, in these writes.
fake_llm::Reply raw(const std::vector<std::string>& writes,
                    fake_llm::Ending ending = fake_llm::Ending::normal) {
    fake_llm::Reply reply;
    for (const std::string& bytes : writes)
        reply.steps.push_back({bytes});
    reply.ending = ending;
    reply.raw = true;
    return reply;
}

// A body in writes of `size` bytes.
std::vector<std::string> split(const std::string& body, std::size_t size) {
    std::vector<std::string> writes;
    for (std::size_t at = 0; at < body.size(); at += size)
        writes.push_back(body.substr(at, size));
    return writes;
}

} // namespace replay

// A server that goes away inside its head: the failure reads like a refused or reset
// connection, says where the head ended, and shows no status that did not arrive.
TEST(ServerReplays, AHeadCutShortSaysWhereItEnded) {
    using replay::raw;
    const std::string closed = "the connection closed before the reply's headers";
    const std::string no_status = closed + " (no status line arrived)";
    const auto after = [&](const std::string& status) {
        return closed + " ended (after the status line " + status + ")";
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string head = ok + "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
    struct Case {
        std::string name;
        fake_llm::Reply reply;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"nothing sent", raw({}), no_status},
        {"inside the status line", raw({"HTTP/1.1 20"}), no_status},
        {"a status line without its end", raw({"HTTP/1.1 200 OK"}), no_status},
        {"after the status line", raw({ok}), after("200 OK")},
        {"inside a header name", raw({ok + "Content-Ty"}), after("200 OK")},
        {"inside a header value", raw({ok + "Content-Type: text/ev"}), after("200 OK")},
        {"whole headers, no blank line", raw({head}), after("200 OK")},
        {"inside the blank line", raw({head + "\r"}), after("200 OK")},
        {"over two writes", raw({ok, "Content-Ty"}), after("200 OK")},
        {"an error status", raw({"HTTP/1.1 503 Service Unavailable\r\nRetry-Af"}),
         after("503 Service Unavailable")},
        {"a status without a standard phrase", raw({"HTTP/1.1 299 Fine\r\nX-A"}), after("299")},
        {"after an interim reply",
         raw({"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + ok + "Cont"}),
         after("200 OK")},
        {"reset inside the head", raw({ok + "Cont"}, fake_llm::Ending::reset),
         "Connection reset by peer (os error 104)"},
    };
    auto server = serve();
    const std::string url = server->base_url();
    for (const Case& c : cases) {
        server->set_route("POST", k_chat, {c.reply});
        server->set_route("GET", "/v1/models", {c.reply});
        const Collected got = stream_from(url);
        const std::string chat_failure = "request failed: POST " + url + k_chat + ": " + c.reason;
        EXPECT_EQ(got.result, std::unexpected(chat_failure)) << c.name;
        EXPECT_TRUE(got.pieces.empty()) << c.name;
        const ai::HealthResult health{false, {}, "GET " + url + "/v1/models: " + c.reason};
        EXPECT_EQ(ai::check_health(url), health) << c.name;
    }
}

// Lines that end in CR LF, LF or a CR alone, and a byte-order mark before the first line, read
// as the event-stream format defines them wherever the server's writes split them.
TEST(ServerReplays, EveryLineEndAndALeadingByteOrderMark) {
    using replay::split;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string hel = "data: " + fake_llm::chunk_json("Hel");
    const auto event = [](const std::string& text, const std::string& end) {
        return "data: " + fake_llm::chunk_json(text) + end;
    };
    const std::string cr_only =
        event("Hel", "\r\r") + ": ping\r\r" + event("lo", "\r\r") + "data: [DONE]\r\r";
    const std::string lf_only = event("Hel", "\n\n") + event("lo", "\n\n") + k_done;
    struct Case {
        std::string name;
        std::vector<std::string> writes;
        std::expected<std::string, std::string> result;
        std::vector<std::string> pieces;
    };
    const std::vector<std::string> hello = {"Hel", "lo"};
    const std::vector<Case> cases = {
        {"CR alone", {cr_only}, "Hello", hello},
        {"CR alone, byte by byte", split(cr_only, 1), "Hello", hello},
        {"CR alone without [DONE] ends early",
         {event("Hel", "\r\r")},
         std::unexpected("stream error: the server ended the reply early"),
         {"Hel"}},
        {"mixed",
         {event("Hel", "\n\r\n") + ": ping\r" + event("lo", "\r\r\n") + event("!", "\r\n\n") +
          "data: [DONE]\n"},
         "Hello!",
         {"Hel", "lo", "!"}},
        {"a CR LF split over writes",
         {event("Hel", "\r"), "\n" + event("lo", "\r"), "\n\r", "\ndata: [DONE]\r", "\n"},
         "Hello",
         hello},
        {"a CR ends each write",
         {event("Hel", "\r"), event("lo", "\r"), "data: [DONE]\r"},
         "Hello",
         hello},
        {"a line over three writes, its CR LF split",
         {hel.substr(0, 9), hel.substr(9, 20), hel.substr(29) + "\r",
          "\n" + event("lo", "\r\n\r\n") + k_done},
         "Hello",
         hello},
        {"a byte-order mark", {bom + lf_only}, "Hello", hello},
        {"a byte-order mark split 1 + 2",
         {bom.substr(0, 1), bom.substr(1) + lf_only},
         "Hello",
         hello},
        {"a byte-order mark split 2 + 1",
         {bom.substr(0, 2), bom.substr(2) + lf_only},
         "Hello",
         hello},
        {"a byte-order mark, CR alone, byte by byte", split(bom + cr_only, 1), "Hello", hello},
        {"a second byte-order mark is the first line's", {bom + bom + lf_only}, "lo", {"lo"}},
        {"a byte-order mark after the first line is its line's",
         {event("Hel", "\n\n"), bom + event("lo", "\n\n") + k_done},
         "Hel",
         {"Hel"}},
    };
    auto server = serve();
    for (const Case& c : cases) {
        std::vector<fake_llm::Step> steps;
        for (const std::string& bytes : c.writes)
            steps.push_back({bytes});
        server->set_route("POST", k_chat, {steps_reply(std::move(steps))});
        const Collected got = stream_from(server->base_url());
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.pieces, c.pieces) << c.name;
    }
}

TEST(ServerReplays, RepliesErrorsAndCutsAsEachServerSendsThem) {
    using namespace replay;
    std::string ollama_body = ollama(R"("content":"")", "null");
    std::string llama_body = llama_cpp(R"({"role":"assistant","content":null})", "null");
    std::string lm_body;
    std::string vllm_body = vllm(R"({"role":"assistant","content":""})", "null");
    std::string router_body = ": ping - 2026-12-16 10:00:00.000000+00:00\r\n\r\n:\r\n\r\n";
    for (std::size_t i = 0; i < k_escaped.size(); ++i) {
        ollama_body += ollama(R"("content":)" + k_escaped[i] + R"(,"reasoning":"hmm")", "null");
        llama_body += llama_cpp(R"({"reasoning_content":"think"})", "null") +
                      llama_cpp(R"({"content":)" + k_escaped[i] + "}", "null");
        lm_body += lm_studio(R"({"role":"assistant","content":)" + k_escaped[i] + "}", "null");
        vllm_body += vllm(R"({"content":)" + k_escaped[i] + "}", "null");
        router_body += router(R"({"content":)" + k_escaped[i] + "}", "null") +
                       ": ping - 2026-12-16 10:00:15\r\n\r\n";
    }
    const std::string ollama_end = ollama(R"("content":"")", R"("stop")") + k_done;
    const std::string llama_end =
        llama_cpp(
            "{}", R"("stop")",
            R"(,"usage":{"completion_tokens":4,"prompt_tokens":9,"total_tokens":13},)"
            R"("timings":{"prompt_n":9,"prompt_ms":21.5,"predicted_n":4,"predicted_ms":80.1}})") +
        k_done;
    const std::string lm_end = lm_studio("{}", R"("stop")") + k_done;
    const std::string vllm_end =
        vllm(R"({"content":""})", R"("stop")", R"(,"stop_reason":null)") +
        data_line(R"({"id":"chatcmpl-9f0c","object":"chat.completion.chunk","created":1765880000,)"
                  R"("model":"Qwen/Qwen2.5-7B-Instruct","choices":[],"usage":{"prompt_tokens":9,)"
                  R"("total_tokens":13,"completion_tokens":4}})") +
        k_done;
    const std::string router_end = router("{}", R"("stop")");
    const std::string completion =
        R"({"id":"chatcmpl-1","object":"chat.completion","created":1765880000,"model":"m","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"Xin ch\u00e0o \ud83d\udc4b"},"finish_reason":"stop"}]})";
    const std::string prompt_too_long =
        "The decoder prompt is longer than the maximum model length";

    struct Case {
        std::string name;
        fake_llm::Reply reply;
        std::expected<std::string, std::string> result;
        std::vector<std::string> pieces; // handed to the callback, in order
    };
    const auto fails = [](std::string text) { return std::unexpected(std::move(text)); };
    const std::vector<Case> cases = {
        {"ollama", sse(ollama_body + ollama_end), k_reply, k_pieces},
        {"llama.cpp", sse(llama_body + llama_end), k_reply, k_pieces},
        {"lm studio", sse(lm_body + lm_end), k_reply, k_pieces},
        {"vllm", sse(vllm_body + vllm_end), k_reply, k_pieces},
        {"relay", sse(router_body + router_end), k_reply, k_pieces},
        // Split inside characters and inside CR LF pairs, one byte at a time.
        {"relay, byte by byte", sse(router_body + router_end, 1), k_reply, k_pieces},
        {"vllm in 7-byte parts", sse(vllm_body + vllm_end, 7), k_reply, k_pieces},
        // No text is no answer, whatever ended the stream; the finish reason says why.
        {"only [DONE]", sse(k_done), fails("stream error: the server sent no text"), {}},
        {"a finish reason alone",
         sse(lm_studio(R"({"role":"assistant"})", "null") + lm_end),
         fails(R"(stream error: the server sent no text (finish reason "stop"))"),
         {}},
        {"only blanks",
         sse(ollama(R"("content":" \n")", "null") + ollama_end),
         fails(R"(stream error: the server sent no text (finish reason "stop"))"),
         {" \n"}},
        {"reasoning until the token limit",
         sse(llama_cpp(R"({"reasoning_content":"think"})", "null") +
             llama_cpp(R"({"reasoning_content":" more"})", "null") +
             llama_cpp("{}", R"("length")") + k_done),
         fails(
             R"(stream error: the token limit was reached before any answer (finish reason "length"))"),
         {}},
        {"whole completion without content",
         json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"",)"
                   R"("reasoning_content":"think"},"finish_reason":"length"}]})"),
         fails(
             R"(stream error: the token limit was reached before any answer (finish reason "length"))"),
         {}},
        // A failure in place of the stream.
        {"whole completion",
         json(200, completion),
         "Xin ch\xC3\xA0o \xF0\x9F\x91\x8B",
         {"Xin ch\xC3\xA0o \xF0\x9F\x91\x8B"}},
        {"lm studio, unknown path",
         json(200,
              R"j({"error":"Unexpected endpoint or method. (POST /api/v1/chat/completions)"})j"),
         fails("server error: Unexpected endpoint or method. (POST /api/v1/chat/completions)"),
         {}},
        {"error object",
         json(200, R"({"error":{"message":"model not loaded","type":"invalid_request_error"}})"),
         fails("server error: model not loaded"),
         {}},
        {"empty body", json(200, ""), fails("the server sent no reply (an empty body)"), {}},
        {"other JSON",
         json(200, R"({"object":"list","data":[]})"),
         fails(R"(the server sent no reply: {"object":"list","data":[]})"),
         {}},
        {"long text quoted to 200 characters",
         fake_llm::body_reply(200, std::string(150, 'a') + std::string(100, 'e') + "\xC3\xA9"),
         fails("the server sent no reply: " + std::string(150, 'a') + std::string(50, 'e')),
         {}},
        {"no line feed after the only event",
         sse("data: " + fake_llm::chunk_json("lost")),
         fails("the server sent no reply: data: " + fake_llm::chunk_json("lost")),
         {}},
        // An error inside the stream; what was shown stays shown.
        {"llama.cpp error event, then the body ends",
         sse(llama_cpp(R"({"content":"Xin"})", "null") +
             data_line(
                 R"({"error":{"code":500,"message":"Compute error.","type":"server_error"}})")),
         fails("server error: Compute error."),
         {"Xin"}},
        {"vllm error event, then [DONE]",
         sse(vllm_body.substr(0, vllm_body.find("\n\n") + 2) +
             data_line(R"({"error":{"message":")" + prompt_too_long +
                       R"(","type":"BadRequestError","param":null,"code":400}})") +
             k_done),
         fails("server error: " + prompt_too_long),
         {}},
        {"error event with a text",
         sse(data_line(R"({"error":"overloaded"})")),
         fails("server error: overloaded"),
         {}},
        {"error next to choices is a chunk",
         sse(data_line(R"({"error":"x","choices":[{"delta":{"content":"a"}}]})") + k_done),
         "a",
         {"a"}},
        // Cut short: chunks, then the end with neither marker.
        {"ollama runner failure", sse(ollama_body + ollama(R"("content":"")", "null")),
         fails("stream error: the server ended the reply early"), k_pieces},
        {"last line without a feed",
         sse(piece_line("a") + "data: " + fake_llm::chunk_json("lost")),
         fails("stream error: the server ended the reply early"),
         {"a"}},
        {"finish reason without [DONE] ends it",
         sse(piece_line("a") + llama_cpp("{}", R"("length")")),
         "a",
         {"a"}},
    };
    auto server = serve();
    for (const Case& c : cases) {
        server->set_route("POST", k_chat, {c.reply});
        const Collected got = stream_from(server->base_url());
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.pieces, c.pieces) << c.name;
    }
}

TEST(ServerReplays, TheDocumentedV1BaseUrlIsNotRepeated) {
    auto server = serve();
    server->set_route(
        "GET", "/v1/models",
        {replay::json(
            200,
            R"({"data":[{"id":"qwen2.5-7b-instruct","object":"model","owned_by":"organization_owner"}],)"
            R"("object":"list"})")});
    server->set_route("POST", k_chat, {fake_llm::chat_reply({"ok"})});
    for (const std::string suffix : {"", "/", "/v1", "/v1/", "/v1//"}) {
        const std::string endpoint = server->base_url() + suffix;
        EXPECT_EQ(ai::check_health(endpoint),
                  (ai::HealthResult{true, {"qwen2.5-7b-instruct"}, std::nullopt}))
            << suffix;
        EXPECT_EQ(chat_once(endpoint, "m", k_prompt), "ok") << suffix;
    }
    for (const auto& request : server->requests())
        EXPECT_FALSE(request.target.starts_with("/v1/v1")) << request.target;
    EXPECT_EQ(server->requests().size(), 10u);
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"http://localhost:1234", "http://localhost:1234/v1/models"},
        {" http://localhost:1234/v1/ ", "http://localhost:1234/v1/models"},
        {"http://localhost:8080/api/v1", "http://localhost:8080/api/v1/models"},
        {"http://localhost:8080/v1/v1", "http://localhost:8080/v1/v1/models"},
        {"http://localhost:8080/v10", "http://localhost:8080/v10/v1/models"},
    };
    for (const auto& [endpoint, url] : urls)
        EXPECT_EQ(ai::api_url(endpoint, "/v1/models"), url) << endpoint;
}

TEST(ServerReplays, AModelListThatIsAnErrorSaysSo) {
    auto server = serve();
    server->set_route(
        "GET", "/v1/models",
        {replay::json(200, R"j({"error":"Unexpected endpoint or method. (GET /v1/models)"})j")});
    EXPECT_EQ(ai::check_health(server->base_url()),
              (ai::HealthResult{
                  true, {}, "server error: Unexpected endpoint or method. (GET /v1/models)"}));
    server->set_route(
        "GET", "/v1/models",
        {replay::json(200, R"({"error":{"message":"no models loaded","code":404}})")});
    EXPECT_EQ(ai::check_health(server->base_url()),
              (ai::HealthResult{true, {}, "server error: no models loaded"}));
}

TEST(ChatStream, FailureTexts) {
    auto server = serve();
    auto second = serve();
    struct Case {
        std::string name;
        fake_llm::Reply reply;
        std::string error; // exact, or the beginning when `prefix`
        bool prefix = false;
    };
    fake_llm::Reply loading = fake_llm::body_reply(503, "model is loading");
    loading.reason = "Loading Model";
    fake_llm::Reply latin1 = fake_llm::body_reply(400, "caf\xE9", "text/plain; charset=iso-8859-1");
    fake_llm::Reply utf16 =
        fake_llm::body_reply(422, std::string("\xFF\xFEo\0k\0", 6), "text/plain; charset=utf-8");
    fake_llm::Reply no_phrase = fake_llm::body_reply(599, "x");
    fake_llm::Reply big_error = fake_llm::body_reply(500, std::string(1024 * 1024 + 10, 'e'));
    const std::vector<Case> cases = {
        {"status with the standard phrase", loading,
         "HTTP 503 Service Unavailable: model is loading"},
        {"500", fake_llm::body_reply(500, "boom"), "HTTP 500 Internal Server Error: boom"},
        {"charset parameter", latin1, "HTTP 400 Bad Request: caf\xC3\xA9"},
        {"byte-order mark", utf16, "HTTP 422 Unprocessable Entity: ok"},
        {"no standard phrase", no_phrase, "HTTP 599: x"},
        {"error body capped", big_error,
         "HTTP 500 Internal Server Error: " + std::string(1024 * 1024, 'e')},
        {"redirect not followed", fake_llm::redirect_reply(307, second->base_url() + k_chat),
         "HTTP 307 Temporary Redirect: moved to " + second->base_url() + k_chat},
        {"302 not followed", fake_llm::redirect_reply(302, second->base_url() + k_chat),
         "HTTP 302 Found: moved to", true},
        {"aborted mid-body", steps_reply({{piece_line("a")}}, fake_llm::Ending::abort),
         "stream error: ", true},
        {"reset mid-body", steps_reply({{piece_line("a")}}, fake_llm::Ending::reset),
         "stream error: ", true},
        {"event line past the cap", steps_reply({{"data: " + std::string(1024 * 1024 + 1, 'x')}}),
         "stream error: event line longer than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        server->set_route("POST", k_chat, {c.reply});
        const Collected got = stream_from(server->base_url());
        ASSERT_FALSE(got.result) << c.name;
        if (c.prefix) {
            EXPECT_TRUE(got.result.error().text.starts_with(c.error))
                << c.name << ": " << got.result.error();
        } else {
            EXPECT_EQ(got.result.error(), c.error) << c.name;
        }
    }
    EXPECT_TRUE(second->requests().empty());

    const Collected refused = stream_from(closed_endpoint());
    ASSERT_FALSE(refused.result);
    EXPECT_TRUE(refused.result.error().text.starts_with("request failed: POST http://127.0.0.1:"))
        << refused.result.error();
    EXPECT_NE(refused.result.error().text.find("Connection refused (os error 111)"),
              std::string::npos);
}

// What callers choose by: the kind, and the status of an HTTP one.
TEST(ChatStream, FailureKinds) {
    using framework::ErrorKind;
    auto server = serve();
    const std::pair<fake_llm::Reply, std::pair<ErrorKind, int>> cases[] = {
        {fake_llm::body_reply(503, "loading"), {ErrorKind::http_status, 503}},
        {fake_llm::body_reply(401, "no"), {ErrorKind::http_status, 401}},
        {steps_reply({{piece_line("a")}}, fake_llm::Ending::reset), {ErrorKind::io, 0}},
        {steps_reply({{"data: " + std::string(1024 * 1024 + 1, 'x')}}),
         {ErrorKind::server_error, 0}},
    };
    for (const auto& [reply, expected] : cases) {
        server->set_route("POST", k_chat, {reply});
        const Collected got = stream_from(server->base_url());
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().kind, expected.first) << got.result.error();
        EXPECT_EQ(got.result.error().status, expected.second) << got.result.error();
    }
    const Collected refused = stream_from(closed_endpoint());
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().kind, ErrorKind::not_running) << refused.result.error();
    const auto elsewhere = chat_once("http://192.0.2.1:1", "m", k_prompt);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind, ErrorKind::refused_endpoint);
}

TEST(EndpointRule, OnlyLocalhostAndLoopbackOneAreAsked) {
    fake_llm::Options elsewhere_options;
    elsewhere_options.address = "127.0.0.2";
    auto elsewhere = serve(elsewhere_options);
    const std::string port = std::to_string(elsewhere->port());
    auto server = serve();
    server->set_route("GET", "/v1/models", {fake_llm::models_reply({"a"})});
    const std::string here = std::to_string(server->port());
    for (const std::string& endpoint :
         {"http://127.0.0.2:" + port, "http://localhost@127.0.0.2:" + port,
          "http://localhost:" + port + "@127.0.0.2:" + port,
          "http://localhost\\@127.0.0.2:" + port + "/", "ftp://localhost:" + here, std::string()}) {
        EXPECT_EQ(ai::check_health(endpoint), (ai::HealthResult{false, {}, k_localhost_error}))
            << endpoint;
        const auto chat = chat_once(endpoint, "m", k_prompt);
        ASSERT_FALSE(chat) << endpoint;
        EXPECT_EQ(chat.error(), k_localhost_error);
    }
    EXPECT_EQ(elsewhere->connections_accepted(), 0u);
    EXPECT_EQ(server->connections_accepted(), 0u);
    for (const std::string& endpoint :
         {"  HTTP://LocalHost:" + here + "/ ", "localhost:" + here, "127.0.0.1:" + here + "//"}) {
        EXPECT_EQ(ai::check_health(endpoint), (ai::HealthResult{true, {"a"}, std::nullopt}))
            << endpoint;
    }
}

TEST(CheckHealth, Outcomes) {
    auto server = serve();
    struct Case {
        std::string name;
        fake_llm::Reply reply;
        bool connected;
        std::vector<std::string> models;
        std::string error; // a prefix; empty means no error
    };
    fake_llm::Reply slow_headers = fake_llm::models_reply({"a"});
    slow_headers.header_delay = Millis{6000};
    fake_llm::Reply slow_body = steps_reply({{"{\"data\":["}, {"]}", Millis{6000}}});
    const std::string parse_error = "connected, but failed to parse models: ";
    const std::vector<Case> cases = {
        {"two models with more keys", fake_llm::models_reply({"a", "b"}), true, {"a", "b"}, ""},
        {"empty list",
         fake_llm::body_reply(200, R"({"data":[]})", "application/json"),
         true,
         {},
         ""},
        {"no data", fake_llm::body_reply(200, R"({"object":"list"})"), true, {}, parse_error},
        {"data null", fake_llm::body_reply(200, R"({"data":null})"), true, {}, parse_error},
        {"id not a string",
         fake_llm::body_reply(200, R"({"data":[{"id":1}]})"),
         true,
         {},
         parse_error},
        {"duplicate key",
         fake_llm::body_reply(200, R"({"data":[],"data":[]})"),
         true,
         {},
         parse_error},
        {"not found", fake_llm::body_reply(404, "nope"), false, {}, "HTTP 404 Not Found"},
        {"server error",
         fake_llm::body_reply(500, ""),
         false,
         {},
         "HTTP 500 Internal Server Error"},
        {"slow headers", slow_headers, false, {}, "GET http://127.0.0.1:"},
        {"slow body", slow_body, true, {}, parse_error},
    };
    // Each case has its own route, so the slow ones run side by side.
    std::vector<std::future<ai::HealthResult>> results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string prefix = "/c" + std::to_string(i);
        server->set_route("GET", prefix + "/v1/models", {cases[i].reply});
        results.push_back(std::async(std::launch::async, [url = server->base_url() + prefix] {
            return ai::check_health(url);
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ai::HealthResult r = results[i].get();
        EXPECT_EQ(r.connected, c.connected) << c.name;
        EXPECT_EQ(r.models, c.models) << c.name;
        if (c.error.empty()) {
            EXPECT_FALSE(r.error) << c.name << ": " << *r.error;
        } else {
            ASSERT_TRUE(r.error) << c.name;
            EXPECT_TRUE(r.error->starts_with(c.error)) << c.name << ": " << *r.error;
        }
        if (c.name.starts_with("slow")) {
            EXPECT_NE(r.error->find("timed out"), std::string::npos) << *r.error;
        }
    }
    const ai::HealthResult refused = ai::check_health(closed_endpoint());
    EXPECT_FALSE(refused.connected);
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("Connection refused (os error 111)"), std::string::npos)
        << *refused.error;
    EXPECT_EQ(ai::to_json(refused).dump().find(R"({"connected":false,"models":[],"error":")"), 0u);
    EXPECT_EQ(ai::to_json(ai::HealthResult{true, {"a"}, std::nullopt}).dump(),
              R"({"connected":true,"models":["a"],"error":null})");
}

TEST(Cancel, OnArrivalOfAPartNothingOfThatPartIsKept) {
    auto server = serve();
    server->set_route(
        "POST", k_chat,
        {steps_reply({{piece_line("Hel")}, {piece_line("lo") + piece_line("!"), Millis{20}}})});
    const Collected c = stream_cancelled_after_first_piece(server->base_url());
    ASSERT_TRUE(c.result) << c.result.error();
    EXPECT_EQ(*c.result, "Hel");
    EXPECT_EQ(c.pieces, std::vector<std::string>{"Hel"});
    EXPECT_TRUE(server->wait_for_client_close(1, k_bound));
}

TEST(Cancel, BetweenPiecesOfOnePartTheTextKeepsThemAll) {
    auto server = serve();
    server->set_route("POST", k_chat,
                      {steps_reply({{piece_line("Hel") + piece_line("lo")}, {piece_line("!")}})});
    const Collected c = stream_cancelled_after_first_piece(server->base_url());
    ASSERT_TRUE(c.result);
    EXPECT_EQ(*c.result, "Hello");
    EXPECT_EQ(c.pieces, std::vector<std::string>{"Hel"});
}

TEST(Cancel, AlreadyCancelledRunMakesNoRequest) {
    auto server = serve();
    server->set_route("POST", k_chat, {fake_llm::chat_reply({"a", "b"})});
    const Collected c = stream_from(server->base_url(), [] { return true; });
    ASSERT_TRUE(c.result);
    EXPECT_EQ(*c.result, "");
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(server->connections_accepted(), 0u);
}

// A stop while the server loads, stays silent or stalls ends the run as a stop mid-stream
// does, and closes its connection. The server never moves on by itself, so a run that ends
// at all was ended by the stop; bench/sse_bench measures how soon.
TEST(Cancel, AStopEndsTheRunInEveryPhaseOfTheExchange) {
    // Larger than the socket buffers of both ends, so that sending stalls.
    const std::vector<ai::ChatMessage> big = {{"user", std::string(32u << 20, 'x')}};
    for (const fake_llm::StallPhase phase : fake_llm::k_stall_phases) {
        SCOPED_TRACE(std::string(fake_llm::name(phase)));
        std::atomic<bool> stop = false;
        std::atomic<int> asked = 0;
        std::atomic<int> handed = 0;
        std::vector<std::string> pieces;
        // Before the server: a failed check closes the server first, which ends the run.
        std::future<framework::Result<std::string>> run;
        auto server = fake_llm::StallServer::listen(phase);
        ASSERT_TRUE(server) << server.error();
        run = std::async(std::launch::async, [&] {
            return ai::chat_stream((*server)->base_url(), "m",
                                   phase == fake_llm::StallPhase::sending ? big : k_prompt,
                                   std::nullopt,
                                   [&](const std::string& p) {
                                       pieces.push_back(p);
                                       ++handed;
                                   },
                                   [&] {
                                       ++asked;
                                       return stop.load();
                                   });
        });
        ASSERT_TRUE((*server)->reach(k_bound)) << "the client did not reach the phase";
        // Until the transfer waits in its phase, asking again and again (mid-body: after the
        // piece).
        const auto deadline = std::chrono::steady_clock::now() + k_bound;
        auto waiting = [&, from = -1]() mutable {
            if (phase == fake_llm::StallPhase::mid_body && handed.load() == 0) return false;
            if (from < 0) from = asked.load();
            return asked.load() >= from + 2;
        };
        while (!waiting() && std::chrono::steady_clock::now() < deadline &&
               run.wait_for(Millis{1}) == std::future_status::timeout) {}
        ASSERT_EQ(run.wait_for(Millis{0}), std::future_status::timeout)
            << "the run ended before the stop";
        stop = true;
        ASSERT_EQ(run.wait_for(k_bound), std::future_status::ready)
            << "the stop did not end the run";
        const auto result = run.get();
        ASSERT_TRUE(result) << result.error();
        const std::string expected = phase == fake_llm::StallPhase::mid_body ? "Hel" : "";
        EXPECT_EQ(*result, expected);
        EXPECT_EQ(pieces, expected.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{expected});
        if (phase != fake_llm::StallPhase::connecting) {
            EXPECT_TRUE((*server)->client_closed(k_bound));
        }
    }
}

TEST(Cancel, AStoppedListingOrBoundedCallSaysSo) {
    for (const fake_llm::StallPhase phase :
         {fake_llm::StallPhase::status_line, fake_llm::StallPhase::first_byte}) {
        SCOPED_TRACE(std::string(fake_llm::name(phase)));
        std::atomic<bool> stop = false;
        const ai::CancelTest stopped = [&] { return stop.load(); };
        std::future<ai::HealthResult> health;
        std::future<framework::Result<std::string>> call;
        auto health_server = fake_llm::StallServer::listen(phase);
        auto call_server = fake_llm::StallServer::listen(phase);
        ASSERT_TRUE(health_server && call_server);
        health = std::async(std::launch::async, [&] {
            return ai::check_health((*health_server)->base_url(), stopped);
        });
        call = std::async(std::launch::async, [&] {
            return ai::chat_once_within((*call_server)->base_url(), "m", k_prompt,
                                        std::chrono::seconds(60), stopped);
        });
        ASSERT_TRUE((*health_server)->reach(k_bound));
        ASSERT_TRUE((*call_server)->reach(k_bound));
        stop = true;
        ASSERT_EQ(health.wait_for(k_bound), std::future_status::ready);
        ASSERT_EQ(call.wait_for(k_bound), std::future_status::ready);
        EXPECT_EQ(health.get(), (ai::HealthResult{false, {}, "the request was stopped"}));
        EXPECT_EQ(call.get(), std::unexpected(std::string("the request was stopped")));
        EXPECT_TRUE((*health_server)->client_closed(k_bound));
        EXPECT_TRUE((*call_server)->client_closed(k_bound));
    }
}

TEST(Cancel, SilentStreamStopsAndItsConnectionIsClosedNotReused) {
    auto server = serve();
    server->set_route("POST", k_chat,
                      {steps_reply({{piece_line("Hel")}}, fake_llm::Ending::hang),
                       fake_llm::chat_reply({"again"})});
    std::atomic<bool> cancel = false;
    std::mutex mutex;
    std::condition_variable arrived;
    bool got_piece = false;
    auto run = std::async(std::launch::async, [&] {
        return ai::chat_stream(
            server->base_url(), "m", k_prompt, std::nullopt,
            [&](const std::string&) {
                std::lock_guard lock(mutex);
                got_piece = true;
                arrived.notify_all();
            },
            [&] { return cancel.load(); });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, k_bound, [&] { return got_piece; }));
    }
    cancel = true;
    ASSERT_EQ(run.wait_for(k_bound), std::future_status::ready);
    const auto result = run.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "Hel");
    EXPECT_TRUE(server->wait_for_client_close(1, k_bound));

    const auto again = chat_once(server->base_url(), "m", k_prompt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "again");
    EXPECT_EQ(server->connections_accepted(), 2u);
}

TEST(ChatStream, AnOverlongReplyEndsTheRunAndItsConnection) {
    auto server = serve();
    const std::string piece(64 * 1024, 'x');
    std::vector<fake_llm::Step> steps;
    for (std::size_t sent = 0; sent <= 2 * ai::k_max_reply_bytes; sent += piece.size())
        steps.push_back({piece_line(piece)});
    server->set_route(
        "POST", k_chat,
        {steps_reply(std::move(steps), fake_llm::Ending::hang), fake_llm::chat_reply({"fine"})});
    const Collected c = stream_from(server->base_url());
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(),
              fmt::format("stream error: reply longer than {} bytes", ai::k_max_reply_bytes));
    std::size_t handed = 0;
    for (const auto& p : c.pieces)
        handed += p.size();
    EXPECT_GT(handed, 0u);                    // what was sent stays sent
    EXPECT_LE(handed, ai::k_max_reply_bytes); // and nothing past the cap
    EXPECT_TRUE(server->wait_for_client_close(1, k_bound));

    const auto again = chat_once(server->base_url(), "m", k_prompt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, "fine");
}

TEST(Connections, ReusedAfterCompleteExchangesAndServedSideBySide) {
    auto server = serve();
    server->set_route("GET", "/v1/models", {fake_llm::models_reply({"a"})});
    server->set_route("POST", k_chat, {fake_llm::chat_reply({"x", "y"})});
    ASSERT_TRUE(ai::check_health(server->base_url()).connected);
    ASSERT_TRUE(chat_once(server->base_url(), "m", k_prompt));
    ASSERT_TRUE(ai::check_health(server->base_url()).connected);
    EXPECT_EQ(server->connections_accepted(), 1u);

    server->set_route("POST", k_chat, {fake_llm::chat_reply({"a", "b", "c"}, {}, Millis{30})});
    std::vector<std::future<framework::Result<std::string>>> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(std::async(std::launch::async,
                                  [&] { return chat_once(server->base_url(), "m", k_prompt); }));
    }
    for (auto& run : runs) {
        const auto r = run.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "abc");
    }
}

TEST(ChatOnceWithin, AbandonsTheRequestAndClosesItsSocket) {
    auto server = serve();
    fake_llm::Reply loading = fake_llm::chat_reply({"late"});
    loading.header_delay = Millis{8000};
    server->set_route("POST", "/hang" + k_chat,
                      {steps_reply({{piece_line("a")}}, fake_llm::Ending::hang)});
    server->set_route("POST", "/load" + k_chat, {loading});
    auto silent = std::async(std::launch::async, [&] {
        return ai::chat_once_within(server->base_url() + "/hang", "m", k_prompt,
                                    std::chrono::seconds{1});
    });
    auto slow = std::async(std::launch::async, [&] {
        return ai::chat_once_within(server->base_url() + "/load", "m", k_prompt,
                                    std::chrono::seconds{1});
    });
    for (auto* run : {&silent, &slow}) {
        const auto r = run->get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "AI call timed out after 1s");
        EXPECT_EQ(r.error().kind, framework::ErrorKind::timeout);
    }
    ASSERT_EQ(server->requests().size(), 2u);
    for (const auto& request : server->requests()) {
        EXPECT_TRUE(server->wait_for_client_close(request.connection, k_bound)) << request.target;
    }
    server->set_route("POST", k_chat, {fake_llm::chat_reply({"ok"})});
    EXPECT_EQ(ai::chat_once_within(server->base_url(), "m", k_prompt, std::chrono::seconds{5}),
              "ok");
}

} // namespace
