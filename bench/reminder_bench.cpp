// The reminder loop's own costs: one tick with a full (20-entry) buffer while a dwell runs, and
// one analysis pass over 20 changed conversations with the model answered at once, so what is
// timed is the loop, the buffer, the store and the save, never a model. Also the readers of
// the model's replies on long answers in the forms small models write.
#include <benchmark/benchmark.h>

#include <deque>

#include "base/atomic_file.hpp"
#include "bench_support.hpp"
#include "reminders/action_detect.hpp"
#include "reminders/action_items.hpp"
#include "reminders/reminder_loop.hpp"

namespace {

namespace rl = morvik_lib::reminder_loop;
using morvik_lib::action_items::ActionItem;
using morvik_lib::action_items::ActionItemStore;
using morvik_lib::focus::FocusSample;
using morvik_lib::model::Message;
using morvik_lib::reminder_identity::SourceApp;
const SourceApp k_slack = morvik_lib::chat_apps::find("slack");

std::vector<Message> conversation(int variant) {
    std::vector<Message> out;
    for (int k = 0; k < 40; ++k) {
        out.push_back({k % 3 == 0 ? "Minh" : "Lan Anh",
                       "Today at 10:" + std::to_string(10 + k % 50),
                       "Message " + std::to_string(k) + " of variant " + std::to_string(variant) +
                           " — @here mai 10h gửi báo cáo nhé, cần review PR #99 trước 5h",
                       false,
                       {}});
    }
    return out;
}

class InstantDetector final : public rl::ActionDetector {
public:
    std::expected<rl::Detection, std::string> detect(const rl::Snapshot& s,
                                                     const std::vector<ActionItem>&) override {
        return std::vector<rl::DetectedDraft>{
            {"Gửi báo cáo " + s.conv.conversation, "mai 10h", "Lan Anh", false},
            {"Review PR #99 " + s.conv.conversation, "5pm", "", false}};
    }
    std::vector<rl::ItemChange> reconcile(const rl::Snapshot&,
                                          const std::vector<ActionItem>& items) override {
        return {{rl::ItemChange::Kind::Deadline, items.front().id, "mai 11h"}};
    }
};

struct Bench {
    bench_support::TempHome home;
    std::shared_ptr<ActionItemStore> store =
        std::make_shared<ActionItemStore>(std::vector<ActionItem>{});
    int variant = 0;
    FocusSample focus{"general", k_slack};

    rl::LoopEnv env() {
        rl::LoopEnv e;
        e.enabled = [] { return true; };
        e.idle_seconds = [] { return 0.0; };
        e.clear_enhanced_ui = [] {};
        e.sample_focus = [this] { return std::optional<FocusSample>(focus); };
        e.read_one = [this](SourceApp app) -> std::optional<rl::ReadResult> {
            return rl::ReadResult{{focus.title, app}, conversation(variant), "Minh", false, false};
        };
        e.unix_now = [] { return std::int64_t{1'767'600'000}; };
        e.load_config = [] {
            morvik_lib::config::Config c;
            c.model = "qwen";
            return c;
        };
        e.list_models = [](const morvik_lib::ai::Endpoint&, const morvik_lib::ai::CancelTest&) {
            return std::vector<std::string>{"qwen"};
        };
        e.make_detector = [](const morvik_lib::ai::Endpoint&, const std::string&,
                             morvik_lib::ai::CancelTest) -> std::unique_ptr<rl::ActionDetector> {
            return std::make_unique<InstantDetector>();
        };
        e.persist_and_emit = [this] {
            const auto path = home.root() / "action_items.json";
            auto text = morvik_lib::action_items::render_pretty(store->list());
            if (text)
                (void)morvik_lib::atomic_file::replace(path, home.root() / "action_items.json.tmp",
                                                       *text);
        };
        e.store = store;
        return e;
    }
    // Captures 20 conversations with fresh content, so all of them need detection.
    void fill(rl::ReminderLoop& loop) {
        ++variant;
        for (int k = 0; k < 20; ++k) {
            focus.title = "conversation " + std::to_string(k);
            loop.capture_frontmost(focus, "refresh");
        }
        focus.title = "general";
    }
};

void BM_LoopTick_Buffer20(benchmark::State& state) {
    Bench b;
    rl::ReminderLoop loop(b.env(), {});
    b.fill(loop);
    rl::ReminderLoop::Instant t{};
    for (int k = 0; k < 6; ++k)
        loop.tick(t += std::chrono::seconds(1)); // a dwell of 5 s runs
    // No time passes between ticks, so no pass runs; every 30th tick re-reads the conversation.
    for (auto _ : state)
        loop.tick(t);
    if (loop.buffer().len() != 20) state.SkipWithError("the buffer does not hold 20 conversations");
    state.counters["passes"] = static_cast<double>(loop.passes());
}
BENCHMARK(BM_LoopTick_Buffer20)->Unit(benchmark::kMicrosecond);

void BM_AnalysisPass_20Changed(benchmark::State& state) {
    Bench b;
    rl::ReminderLoop loop(b.env(), {});
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& item : b.store->list())
            b.store->remove(item.id);
        b.fill(loop);
        state.ResumeTiming();
        const auto summary = loop.run_pass();
        if (summary.added != 40 || summary.reconciled != 20)
            state.SkipWithError("the pass did not do its work");
    }
}
BENCHMARK(BM_AnalysisPass_20Changed)->Unit(benchmark::kMillisecond);

// A detection answer of 2,000 items as near-JSON (single quotes, a comment, trailing commas,
// keys in capitals) after a reasoning block with brackets of its own.
void BM_ReadDetect_2000NearJsonItems(benchmark::State& state) {
    std::string reply = "<thinking>Lan asked [twice]; [1] and [2] are old.</thinking>\n[\n";
    for (int k = 0; k < 2000; ++k)
        reply += "  {'Task': 'Gửi báo cáo số " + std::to_string(k) +
                 "', Deadline: 'mai 10h', from: null,}, // one\n";
    reply += "]";
    for (auto _ : state) {
        const auto read = morvik_lib::action_detect::read_detect(reply, "Minh", std::nullopt);
        if (read.drafts.size() != 10 || read.unreadable) state.SkipWithError("not read");
        benchmark::DoNotOptimize(read);
    }
    state.counters["bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ReadDetect_2000NearJsonItems)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
