// `walk` and `snapshot_subtree_inner` over a generated 6,000-node tree (nodes/s), each paired
// with a replay of exactly the platform calls it made (the simulated desktop's share), and the
// cost of single simulated attribute reads.
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ax_replay.hpp"
#include "conversations/ax.hpp"
#include "conversations/model.hpp"
#include "framework/json.hpp"
#include "platform/desktop.hpp"

namespace {

using framework::Json;
namespace ax = morvik_lib::ax;

// The count adds up as window 1, sidebar group 1, its texts 90, plain groups 7, list 1 and rows
// 590 * 10 = 5,900, together 6,000. Changing any of these constants or the shape of `row` means
// adjusting the others, or the check in Tree throws.
constexpr std::size_t k_nodes = 6000;
constexpr int k_nesting = 8;        // the message list inside plain groups, as web views nest it
constexpr int k_sidebar_texts = 90; // sized so the whole tree holds k_nodes nodes
constexpr int k_rows = 590;         // 10 nodes each
constexpr std::size_t k_unbounded = std::numeric_limits<std::size_t>::max();

// Ten nodes: the row group, a button, a link with its text (2), the body group with two texts (3)
// and the actions group with two buttons (3). Tree relies on the order of the four children, as it
// takes the body by its index 2.
Json row(int i) {
    // Keeps the label a valid time for every row: row 75 gives minute 15 and "9:15 AM".
    const int minute = i % 60;
    return Json{
        {"role", "AXGroup"},
        {"frame", {{"x", 300}, {"y", 40 * i}, {"w", 800}, {"h", 40}}},
        {"children",
         {Json{{"role", "AXButton"}, {"title", i % 3 == 0 ? "Linh Pham" : "Tom Berg"}},
          Json{{"role", "AXLink"},
               {"description", fmt::format("Today at 9:{:02} AM", minute)},
               {"children",
                {Json{{"role", "AXStaticText"}, {"value", fmt::format("9:{:02} AM", minute)}}}}},
          Json{{"role", "AXGroup"},
               {"children",
                {Json{{"role", "AXStaticText"},
                      {"value", fmt::format("message {} about the release", i)}},
                 Json{{"role", "AXStaticText"}, {"value", "  and its notes  "}}}}},
          Json{{"role", "AXGroup"},
               {"description", "Message actions"},
               {"children",
                {Json{{"role", "AXButton"}, {"description", "Add reaction"}},
                 Json{{"role", "AXButton"}, {"description", "Reply in thread"}}}}}}}};
}

// Builds the scene from the inside out, since each level is placed whole into its parent.
std::string scene_text() {
    Json sidebar = Json::array();
    for (int i = 0; i < k_sidebar_texts; ++i)
        sidebar.push_back({{"role", "AXStaticText"}, {"value", fmt::format("# channel-{}", i)}});
    Json rows = Json::array();
    for (int i = 0; i < k_rows; ++i)
        rows.push_back(row(i));
    Json inner = {{"role", "AXList"},
                  {"subrole", "AXContentList"},
                  {"description", "Messages in #general"},
                  {"children", rows}};
    // Wraps the list in 7 groups, so that with the list itself the nesting is 8 levels deep.
    for (int i = 0; i < k_nesting - 1; ++i)
        inner = {{"role", "AXGroup"}, {"children", {inner}}};
    // The sidebar is child 0 and the nested list child 1, which is where Tree looks for it.
    Json window = {{"id", "win"},
                   {"title", "general - Acme - Slack"},
                   {"frame", {{"x", 0}, {"y", 0}, {"w", 1200}, {"h", 900}}},
                   {"children", {Json{{"role", "AXGroup"}, {"children", sidebar}}, inner}}};
    // The pid is the same in all three places here and in Tree, which asks for application 100.
    Json scene = {{"format", "simdesk/1"},
                  {"processes", {{{"pid", 100}, {"name", "Slack"}}}},
                  {"frontmost", 100},
                  {"apps", {{{"pid", 100}, {"windows", {window}}}}}};
    return scene.dump();
}

// Returns the element by value because the array it comes from ends with this function. An
// unreadable or too short child list throws instead of letting a benchmark run on the wrong node.
ax::Element child(const ax::Element& parent, std::size_t index) {
    auto children = platform::ax::copy_attribute(parent, "AXChildren");
    if (!children || !children->get_if<ax::Value::Array>() ||
        children->get_if<ax::Value::Array>()->size() <= index)
        throw std::runtime_error("the generated tree is not as built");
    return *(*children->get_if<ax::Value::Array>())[index].get_if<ax::Element>();
}

std::size_t node_count(const morvik_lib::model::Node& root) {
    return morvik_lib::model::flatten_in_order(root).size();
}

// The elements are fetched once and kept, so the scene must stay loaded as it is while the
// benchmarks use them.
struct Tree {
    std::shared_ptr<platform::sim::Desktop> desk = std::make_shared<platform::sim::Desktop>();
    ax::Element window;
    ax::Element row;  // a message row (4 children)
    ax::Element text; // a static text of a row's body

    Tree() {
        if (auto loaded = desk->load_scene(scene_text()); !loaded)
            throw std::runtime_error(loaded.error());
        // Has to come before the first platform call, which is answered by the installed desktop.
        platform::install(desk);
        auto app = platform::ax::application(100);
        if (!app) throw std::runtime_error("no application element");
        window = child(*app, 0);
        ax::Element list = child(window, 1);
        // Child 1 of the window is the outermost group, so 7 steps down pass the remaining groups
        // and end at the list.
        for (int i = 0; i < k_nesting - 1; ++i)
            list = child(list, 0);
        row = child(list, 100);
        // The first text of the body, "message 100 about the release" for this row. It has a value
        // but no title, which the attribute benchmarks depend on.
        text = child(child(row, 2), 0);
        std::size_t budget = k_unbounded;
        const auto all =
            ax::snapshot_subtree_inner(window, ax::k_snapshot_depth, budget, ax::Frames::without);
        // `split` multiplies its iterations by k_nodes, so a tree of another size would give a
        // false nodes/s.
        if (node_count(all) != k_nodes)
            throw std::runtime_error(fmt::format("the tree has {} nodes", node_count(all)));
    }
};

Tree& tree() {
    // Built on first use and shared by all the benchmarks, which ask for it before their timed
    // loops start.
    static Tree t;
    return t;
}

void walk_once(const ax::Element& root) {
    // The lines and the budget are new for each pass, so no pass starts with what an earlier one
    // left, and growing the vector is part of the measured time.
    std::vector<morvik_lib::model::Line> lines;
    std::size_t budget = k_unbounded;
    ax::walk(root, 0, lines, ax::k_walk_max_depth, budget);
    benchmark::DoNotOptimize(lines.data());
}

void snapshot_once(const ax::Element& root, ax::Frames frames) {
    std::size_t budget = k_unbounded;
    auto node = ax::snapshot_subtree_inner(root, ax::k_snapshot_depth, budget, frames);
    benchmark::DoNotOptimize(node.children.data());
}

// Each iteration: one pass of our code over the tree (the reported time, nodes/s), then the
// replay of exactly the platform calls it made (the tree does not change between them).
template <typename Pass>
void split(benchmark::State& state, Pass pass) {
    if (!bench_ax::usable(state)) return;
    const auto& root = tree().window;
    std::vector<bench_ax::Call> calls;
    {
        // The block closes the recording before anything else runs. Otherwise the timed passes
        // would pay for logging, and the growing vector would move the records that `replay`
        // points to.
        bench_ax::RecordScope scope(calls);
        pass(root);
    }
    const bench_ax::Replay replay(calls, bench_ax::current_epoch());
    // Checked once before timing, since a replay that gets other answers would not measure the
    // same platform work.
    if (auto wrong = replay.verify()) {
        state.SkipWithError(wrong->c_str());
        return;
    }
    bench_ax::Split times;
    for (auto _ : state) {
        const auto ours = bench_ax::timed([&] { pass(root); });
        times.add(state, ours, bench_ax::timed([&] { replay.run(); }));
    }
    // The rate is taken over the manual time, hence over our passes alone: 6,000 nodes in 3 ms is
    // 2 million per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k_nodes));
    times.report(state, calls);
}

void BM_Walk(benchmark::State& state) { split(state, walk_once); }
void BM_Snapshot(benchmark::State& state) {
    split(state, [](const ax::Element& r) { snapshot_once(r, ax::Frames::without); });
}
void BM_SnapshotFrames(benchmark::State& state) {
    split(state, [](const ax::Element& r) { snapshot_once(r, ax::Frames::with); });
}

// One simulated read, straight to the platform call.
void attribute_read(benchmark::State& state, const ax::Element& element, const char* name,
                    bool present) {
    // A successful and a failed read are different measurements, so the expected case is confirmed
    // before the loop.
    if (platform::ax::copy_attribute(element, name).has_value() != present) {
        state.SkipWithError("the attribute is not as the scene says");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::ax::copy_attribute(element, name));
}

void BM_AttrRead_Value(benchmark::State& state) {
    attribute_read(state, tree().text, "AXValue", true);
}
void BM_AttrRead_Missing(benchmark::State& state) {
    attribute_read(state, tree().text, "AXTitle", false);
}
void BM_AttrRead_Children4(benchmark::State& state) {
    attribute_read(state, tree().row, "AXChildren", true);
}

BENCHMARK(BM_AttrRead_Value);
BENCHMARK(BM_AttrRead_Missing);
BENCHMARK(BM_AttrRead_Children4);
// Manual time is needed because each iteration also runs the replay; the time reported is the one
// `Split::add` sets.
BENCHMARK(BM_Walk)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
