// `read_conversation` on a 500-row Slack channel, a 300-row Zalo group and a 300-row WhatsApp
// chat, and `read_thread_full` on a 1,000-reply thread, each paired with a replay of exactly the
// platform calls the read made on a fresh load of the same scene: the read minus its replay is
// the time spent in our code.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ax_replay.hpp"
#include "conversations/chat_cmds.hpp"
#include "conversations/slack/slack_reader.hpp"
#include "framework/json.hpp"
#include "platform/desktop.hpp"

namespace {

using framework::Json;

constexpr int k_channel_rows = 500;
constexpr int k_zalo_rows = 300;
constexpr int k_whatsapp_rows = 300;
constexpr int k_thread_replies = 1000;
constexpr double k_reply_height = 40;
constexpr double k_viewport = 600;

// A message row; every third one has no author of its own and takes the one above.
Json slack_row(int i, const char* topic) {
    Json with = {
        {"time", fmt::format("Today at {}:{:02} AM", 8 + i / 60 % 4, i % 60)},
        {"text", {fmt::format("{} {:04}: notes on the release", topic, i), "see the doc"}}};
    if (i % 3 != 2) with["author"] = i % 2 ? "Tom Berg" : "Linh Pham";
    return {{"use", "slack.row"}, {"with", with}};
}

// What one accessibility round trip costs on a real desktop (a realised element, typical).
constexpr double k_round_trip_us = 80;

Json scene(Json content) {
    Json sidebar = {{"role", "AXGroup"},
                    {"children",
                     {Json{{"role", "AXStaticText"}, {"value", "# general"}},
                      Json{{"role", "AXStaticText"}, {"value", "Minh Tran (you)"}}}}};
    Json window = {{"id", "win"},
                   {"title", "general - Acme - Slack"},
                   {"frame", {{"x", 0}, {"y", 0}, {"w", 1400}, {"h", 900}}},
                   {"children", {sidebar, std::move(content)}}};
    return {{"format", "simdesk/1"},
            {"processes", {{{"pid", 100}, {"name", "Slack"}}}},
            {"frontmost", 100},
            {"pointer", {{"x", 5}, {"y", 5}}},
            {"apps", {{{"pid", 100}, {"windows", {window}}}}}};
}

// `batched` false: a desktop that answers one attribute per request, as before batching.
std::string channel_scene(bool batched) {
    Json rows = Json::array();
    for (int i = 0; i < k_channel_rows; ++i)
        rows.push_back(slack_row(i, "message"));
    Json s = scene({{"role", "AXList"},
                    {"subrole", "AXContentList"},
                    {"description", "Messages in #general"},
                    {"children", rows}});
    s["batchedReads"] = batched;
    return s.dump();
}

// The parent message and its replies in a virtual list scrolled by pages from its bottom; the
// overscan covers a burst of five pages, so every row is materialised on the way up.
std::string thread_scene(bool batched) {
    Json rows = Json::array();
    for (int i = 0; i <= k_thread_replies; ++i)
        rows.push_back(slack_row(i, "reply"));
    Json list = {{"id", "thread-list"},
                 {"role", "AXList"},
                 {"subrole", "AXContentList"},
                 {"description", fmt::format("Thread in #general: {} replies", k_thread_replies)},
                 {"frame", {{"x", 900}, {"y", 100}, {"w", 480}, {"h", k_viewport}}},
                 {"virtual",
                  {{"rowHeight", k_reply_height},
                   {"overscan", 5 * k_viewport},
                   {"start", "bottom"},
                   {"settleMs", 250},
                   {"rows", rows}}}};
    Json s = scene({{"id", "thread-scroll"},
                    {"scroll", {{"target", "thread-list"}, {"page", true}, {"pageFraction", 1.0}}},
                    {"children", {list}}});
    s["batchedReads"] = batched;
    return s.dump();
}

// A Zalo group in front: the sidebar names the user, the pane's header counts the members, and
// the rows alternate between two members and the user, as Zalo lays them out.
std::string zalo_scene(bool batched) {
    Json rows = Json::array({Json{{"role", "AXStaticText"}, {"value", "Hôm nay"}}});
    for (int i = 0; i < k_zalo_rows; ++i) {
        Json with = {{"time", fmt::format("{:02}:{:02}", 8 + i / 60 % 4, i % 60)},
                     {"y", 180 + 60 * i},
                     {"text", fmt::format("tin nhắn {:04}: ghi chú về bản phát hành", i)}};
        if (i % 3 == 2) {
            with["side"] = "own";
        } else {
            with["side"] = "peer";
            with["sender"] = i % 2 ? "Huy" : "Lan";
            with["avatar"] = true;
        }
        rows.push_back({{"use", "zalo.row"}, {"with", with}});
    }
    Json pane = {{"role", "AXGroup"},
                 {"subrole", "AXLandmarkMain"},
                 {"frame", {{"x", 360}, {"y", 60}, {"w", 960}, {"h", 820}}},
                 {"children",
                  {Json{{"role", "AXGroup"},
                        {"children",
                         {Json{{"role", "AXStaticText"}, {"value", "Nhóm Thiết kế"}},
                          Json{{"role", "AXStaticText"}, {"value", "5 Thành viên"}}}}},
                   Json{{"role", "AXGroup"},
                        {"subrole", "AXDocumentArticle"},
                        {"frame", {{"x", 360}, {"y", 140}, {"w", 720}, {"h", 560}}},
                        {"children", rows}},
                   Json{{"role", "AXGroup"},
                        {"description", "Nhập @, tin nhắn tới Nhóm Thiết kế"},
                        {"children", {Json{{"role", "AXTextArea"}, {"field", Json::object()}}}}}}}};
    Json sidebar = {{"role", "AXGroup"},
                    {"children",
                     {Json{{"role", "AXStaticText"}, {"value", "Nhóm Thiết kế"}},
                      Json{{"role", "AXStaticText"}, {"value", "Minh (bạn)"}}}}};
    Json window = {{"id", "win"},
                   {"title", "Zalo - Nhóm Thiết kế"},
                   {"frame", {{"x", 120}, {"y", 60}, {"w", 1200}, {"h", 820}}},
                   {"children", {sidebar, pane}}};
    Json s = {{"format", "simdesk/1"},
              {"processes", {{{"pid", 200}, {"name", "Zalo"}}}},
              {"frontmost", 200},
              {"apps", {{{"pid", 200}, {"electron", {{"on", "any"}}}, {"windows", {window}}}}}};
    s["batchedReads"] = batched;
    return s.dump();
}

// A WhatsApp chat with Lan: her rows on the left, the user's on the right.
std::string whatsapp_scene(bool batched) {
    Json rows = Json::array({Json{{"role", "AXStaticText"}, {"value", "Today"}}});
    for (int i = 0; i < k_whatsapp_rows; ++i) {
        const bool own = i % 3 == 2;
        const std::string time = fmt::format("{}:{:02} PM", 1 + i / 60 % 4, i % 60);
        const std::string text = fmt::format("message {:04}: notes on the release", i);
        rows.push_back({{"use", "wa.row"},
                        {"with",
                         {{"x", own ? 760 : 380},
                          {"y", 170 + 50 * i},
                          {"label", own ? fmt::format("Your message, {}, {}, Read", text, time)
                                        : fmt::format("message, {}, {}, Received from Lan Pham",
                                                      text, time)}}}});
    }
    Json header = {
        {"role", "AXGroup"},
        {"children",
         {Json{{"role", "AXButton"}, {"description", "Lan Pham"}},
          Json{{"role", "AXButton"}, {"description", "Start video call with Lan Pham"}},
          Json{{"role", "AXButton"}, {"description", "Start voice call with Lan Pham"}}}}};
    Json window = {{"id", "win"},
                   {"title", "Lan Pham"},
                   {"frame", {{"x", 200}, {"y", 80}, {"w", 1100}, {"h", 780}}},
                   {"children",
                    {header,
                     Json{{"role", "AXGroup"},
                          {"description", "Messages in chat with Lan Pham"},
                          {"frame", {{"x", 360}, {"y", 150}, {"w", 720}, {"h", 600}}},
                          {"children", rows}},
                     Json{{"role", "AXTextArea"},
                          {"description", "Type a message"},
                          {"field", Json::object()}}}}};
    Json s = {{"format", "simdesk/1"},
              {"processes", {{{"pid", 300}, {"name", "WhatsApp"}}}},
              {"frontmost", 300},
              {"apps", {{{"pid", 300}, {"windows", {window}}}}}};
    s["batchedReads"] = batched;
    return s.dump();
}

struct Scene {
    std::string text;
    std::size_t expected_messages;
    int pid;
    std::shared_ptr<platform::sim::Desktop> desk = std::make_shared<platform::sim::Desktop>();

    Scene(std::string t, std::size_t expected, int app_pid = 100)
        : text(std::move(t)), expected_messages(expected), pid(app_pid) {
        reload();
        platform::install(desk);
    }
    void reload() {
        if (auto loaded = desk->load_scene(text); !loaded) throw std::runtime_error(loaded.error());
    }
    std::uint64_t requests() const {
        return desk->state()["axRequests"].value(std::to_string(pid), std::uint64_t{0});
    }
};

struct Outcome {
    std::size_t messages = 0;
    std::size_t passes = 0;
};

Outcome read_channel() {
    auto read = morvik_lib::chat_cmds::read_conversation("slack", "channel");
    if (!read) throw std::runtime_error(read.error());
    return {(*read)["messages"].size(), 0};
}

Outcome read_zalo() {
    auto read = morvik_lib::chat_cmds::read_conversation("zalo", "entire");
    if (!read) throw std::runtime_error(read.error());
    return {(*read)["messages"].size(), 0};
}

Outcome read_whatsapp() {
    auto read = morvik_lib::chat_cmds::read_conversation("whatsapp", "entire");
    if (!read) throw std::runtime_error(read.error());
    return {(*read)["messages"].size(), 0};
}

Outcome read_thread() {
    std::size_t passes = 0;
    auto read = morvik_lib::chat_cmds::read_thread_full(
        "slack", 1, [] { return std::uint64_t{1}; },
        [&passes](const framework::Json&) { ++passes; });
    if (!read) throw std::runtime_error(read.error());
    return {(*read)["messages"].size(), passes};
}

Scene& channel(bool batched) {
    // The reader keeps the first k_message_limit messages of a channel.
    static Scene with(channel_scene(true), morvik_lib::slack_reader::k_message_limit);
    static Scene without(channel_scene(false), morvik_lib::slack_reader::k_message_limit);
    return batched ? with : without;
}
Scene& thread(bool batched) {
    static Scene with(thread_scene(true), k_thread_replies + 1);
    static Scene without(thread_scene(false), k_thread_replies + 1);
    return batched ? with : without;
}

Scene& zalo(bool batched) {
    static Scene with(zalo_scene(true), k_zalo_rows, 200);
    static Scene without(zalo_scene(false), k_zalo_rows, 200);
    return batched ? with : without;
}
Scene& whatsapp(bool batched) {
    static Scene with(whatsapp_scene(true), k_whatsapp_rows, 300);
    static Scene without(whatsapp_scene(false), k_whatsapp_rows, 300);
    return batched ? with : without;
}

// The scene freshly loaded and installed, when the calls can be counted and replayed.
bool fresh(benchmark::State& state, Scene& scene) {
    if (!bench_ax::usable(state)) return false;
    platform::install(scene.desk);
    scene.reload();
    return true;
}

// Each iteration: the read on a fresh load of the scene, then the replay of its platform calls
// on another fresh load. The reported time is the read's; the counters say how much of it the
// simulated desktop took.
void split(benchmark::State& state, Scene& scene, Outcome (*read)()) {
    if (!fresh(state, scene)) return;
    std::vector<bench_ax::Call> calls;
    Outcome outcome;
    {
        bench_ax::RecordScope scope(calls);
        outcome = read();
    }
    if (outcome.messages != scene.expected_messages) {
        state.SkipWithError("the read did not return every message of the scene");
        return;
    }
    const auto requests = scene.requests();
    scene.reload();
    if (auto wrong = bench_ax::Replay(calls, bench_ax::current_epoch()).verify()) {
        state.SkipWithError(wrong->c_str());
        return;
    }
    bench_ax::Split times;
    std::optional<bench_ax::Replay> replay;
    for (auto _ : state) {
        replay.reset(); // the last replay's handles go first, outside the timed parts
        scene.reload();
        const auto ours = bench_ax::timed([&] { benchmark::DoNotOptimize(read()); });
        scene.reload();
        replay.emplace(calls, bench_ax::current_epoch());
        times.add(state, ours, bench_ax::timed([&] { replay->run(); }));
    }
    times.report(state, calls);
    state.counters["ax_requests"] = static_cast<double>(requests);
    // Round trips are what a real desktop makes a read wait for; the simulated one answers in
    // nanoseconds, so the read's time on a real one is ours plus the trips at their cost.
    const double per_message =
        static_cast<double>(requests) / static_cast<double>(outcome.messages);
    state.counters["trips_per_msg"] = per_message;
    state.counters["trips_at_80us_ms"] = static_cast<double>(requests) * k_round_trip_us * 1e-3;
    state.counters["messages"] = static_cast<double>(outcome.messages);
    if (outcome.passes) state.counters["passes"] = static_cast<double>(outcome.passes);
}

void BM_ReadConversation(benchmark::State& state) { split(state, channel(true), read_channel); }
void BM_ReadThreadFull(benchmark::State& state) { split(state, thread(true), read_thread); }
void BM_ReadConversationUnbatched(benchmark::State& state) {
    split(state, channel(false), read_channel);
}
void BM_ReadThreadFullUnbatched(benchmark::State& state) {
    split(state, thread(false), read_thread);
}
void BM_ReadZalo(benchmark::State& state) { split(state, zalo(true), read_zalo); }
void BM_ReadZaloUnbatched(benchmark::State& state) { split(state, zalo(false), read_zalo); }
void BM_ReadWhatsApp(benchmark::State& state) { split(state, whatsapp(true), read_whatsapp); }
void BM_ReadWhatsAppUnbatched(benchmark::State& state) {
    split(state, whatsapp(false), read_whatsapp);
}

BENCHMARK(BM_ReadConversation)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadConversationUnbatched)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadThreadFull)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadThreadFullUnbatched)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadZalo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadZaloUnbatched)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhatsApp)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhatsAppUnbatched)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
