// The accessibility layer against small simulated desktops.
#include "conversations/ax.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/json.hpp"
#include "platform/desktop.hpp"

namespace {

namespace ax = morvik_lib::ax;
using framework::Json;
using Kind = ax::ScrollStrategy::Kind;

// Reads a scene as raw text, so that tests can either load it directly or parse and change it
// first. A file that cannot be opened gives an empty string, not an error.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(MORVIK_FIXTURES_DIR) + "/scenes/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each load builds a new simulated desktop and installs it as the platform the accessibility calls
// talk to. The test keeps its own pointer to it for the other side of the work: setting marks,
// reading the journal and looking at the resulting state.
class AxTest : public ::testing::Test {
protected:
    void load(const std::string& text) {
        m_desk = std::make_shared<platform::sim::Desktop>();
        auto loaded = m_desk->load_scene(text);
        // A scene that is refused stops here with its error and is not installed.
        ASSERT_TRUE(loaded) << loaded.error();
        platform::install(m_desk);
    }
    void load_fixture(const std::string& name) { load(fixture(name)); }
    // The fixture with some top-level keys replaced.
    void load_fixture_with(const std::string& name, const Json& changes) {
        auto scene = Json::parse(fixture(name));
        for (const auto& [key, value] : changes.items())
            scene[key] = value;
        load(scene.dump());
    }

    static ax::Element app(std::int32_t pid) { return *platform::ax::application(pid); }
    // Asks the app again on each call, so two calls give two handles on the same window. Tests
    // rely on this to get a live handle after a scene has been replaced.
    static ax::Element window(std::int32_t pid, std::size_t index) {
        auto windows = ax::copy_attr(app(pid), "AXWindows");
        return *windows->get_if<ax::Value::Array>()->at(index).get_if<ax::Element>();
    }
    // Follows child indices down from an element.
    static ax::Element at(ax::Element element, std::initializer_list<std::size_t> path) {
        // The path {1, 2} means the third child of the second child; an empty path gives the
        // element itself.
        for (std::size_t index : path) {
            auto children = ax::copy_attr(element, "AXChildren");
            element = *children->get_if<ax::Value::Array>()->at(index).get_if<ax::Element>();
        }
        return element;
    }
    // Journal lines of one kind written since the last mark.
    std::vector<Json> since_mark(std::string_view ev) const {
        std::vector<Json> out;
        const auto report = m_desk->report();
        for (const auto& line : report["journal"]) {
            // Each mark empties the list, so what remains is what followed the last one. Without a
            // mark, everything in the journal counts, which suits tests that load a scene and act
            // once.
            if (line["ev"] == "mark")
                out.clear();
            else if (line["ev"] == ev)
                out.push_back(line);
        }
        return out;
    }

    std::shared_ptr<platform::sim::Desktop> m_desk;
};

struct LineRow {
    std::string role, attribute, text;
    unsigned depth;
};

void expect_lines(const std::vector<morvik_lib::model::Line>& lines,
                  const std::vector<LineRow>& expected) {
    // A different count ends the comparison here, because the loop indexes both lists with the
    // same number.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].role, expected[i].role) << i;
        EXPECT_EQ(lines[i].attribute, expected[i].attribute) << i;
        EXPECT_EQ(lines[i].text, expected[i].text) << i;
        EXPECT_EQ(lines[i].depth, expected[i].depth) << i;
    }
}

std::string fmt_level(int level) { return "L" + std::to_string(level); }

// A window holding a chain of `levels` nested groups (levels 1..n, value "L{i}"); the deepest
// one carries a selection.
std::string chain_scene(int levels) {
    // Built from the inside out: for three levels, L3 is made first, then wrapped in L2 and L1.
    // The window is depth 0, so the group "L{i}" sits at depth i, and the selection at depth
    // `levels`.
    Json deepest = {{"role", "AXGroup"}, {"value", fmt_level(levels)}, {"selectedText", "deep"}};
    for (int level = levels - 1; level >= 1; --level) {
        deepest = Json{
            {"role", "AXGroup"}, {"value", fmt_level(level)}, {"children", Json::array({deepest})}};
    }
    Json scene = {
        {"format", "simdesk/1"},
        {"processes", Json::array({{{"pid", 400}, {"name", "Deep"}}})},
        {"apps",
         Json::array({{{"pid", 400},
                       {"windows", Json::array({{{"title", "Deep"},
                                                 {"children", Json::array({deepest})}}})}}})}};
    return scene.dump();
}

// The lines expected from the first window of ax_tree.json, shared by several tests. Its nine
// elements give seven lines: the group around "first" and "second" and one empty element have no
// text. The group still counts as a level, which puts its two texts at depth 2. "Numbered" shows
// its title because its value is a number, not text.
const std::vector<LineRow> k_tree_lines = {
    {"AXWindow", "AXTitle", "Tree window", 0},  {"AXStaticText", "AXValue", "first", 2},
    {"AXStaticText", "AXValue", "second", 2},   {"AXButton", "AXTitle", "Titled", 1},
    {"AXStaticText", "AXTitle", "Numbered", 1}, {"AXImage", "AXDescription", "Only description", 1},
    {"AXStaticText", "AXValue", "last", 1},
};

TEST_F(AxTest, WalkYieldsTrimmedLinesInDocumentOrderWithAttributeChoice) {
    load_fixture("ax_tree.json");
    std::vector<morvik_lib::model::Line> lines;
    // The budget is passed by reference and counted down by one per line, not per element, so
    // seven lines leave it seven lower.
    std::size_t budget = ax::k_walk_line_budget;
    ax::walk(window(100, 0), 0, lines, ax::k_walk_max_depth, budget);
    expect_lines(lines, k_tree_lines);
    EXPECT_EQ(budget, ax::k_walk_line_budget - k_tree_lines.size());
}

TEST_F(AxTest, WalkBudgetStopsAtTheLastLineAndVisitsNothingFurther) {
    load_fixture("ax_tree.json");
    struct Case {
        std::size_t budget;
        std::vector<std::string> never_read; // elements the walk must not touch
    };
    // With a budget of 4 the walk ends on "Titled"; n1 comes next in document order and must not
    // even be read. Checking the lines alone would miss a walk that reads on and throws the result
    // away.
    const std::vector<Case> cases = {{1, {"g1", "t1"}}, {2, {"t2", "b1"}}, {4, {"n1", "last"}}};
    for (const auto& c : cases) {
        // Starts a fresh stretch of the journal, so reads made for the previous budget are not
        // held against this one.
        m_desk->mark("walk");
        std::vector<morvik_lib::model::Line> lines;
        std::size_t budget = c.budget;
        ax::walk(window(100, 0), 0, lines, ax::k_walk_max_depth, budget);
        expect_lines(lines,
                     std::vector<LineRow>(k_tree_lines.begin(), k_tree_lines.begin() + c.budget));
        EXPECT_EQ(budget, 0u);
        for (const auto& line : since_mark("read")) {
            for (const auto& id : c.never_read)
                EXPECT_NE(line["el"], id) << "budget " << c.budget;
        }
    }
}

TEST_F(AxTest, DepthLimitsAreInclusive) {
    // One level more than the limit, so that the deepest group, L81, must be missing from the walk
    // and from the snapshot.
    load(chain_scene(ax::k_walk_max_depth + 1));
    const auto root = window(400, 0);

    std::vector<morvik_lib::model::Line> lines;
    std::size_t budget = ax::k_walk_line_budget;
    ax::walk(root, 0, lines, ax::k_walk_max_depth, budget);
    ASSERT_EQ(lines.size(), 81u); // the window and levels 1..80
    EXPECT_EQ(lines.back().text, "L80");
    EXPECT_EQ(lines.back().depth, 80u);

    budget = ax::k_snapshot_budget;
    auto node = ax::snapshot_subtree_inner(root, ax::k_snapshot_depth, budget, ax::Frames::without);
    // Counting starts at 1 for the window itself: the window plus L1 to L80 makes 81. The
    // snapshot's depth argument is what remains below the root, which comes to the same limit as
    // the walk's.
    int levels = 1;
    const morvik_lib::model::Node* deepest = &node;
    while (!deepest->children.empty()) {
        deepest = &deepest->children.front();
        ++levels;
    }
    EXPECT_EQ(levels, 81);
    EXPECT_EQ(deepest->value, "L80");
}

TEST_F(AxTest, SelectedTextSearchesStopBelowDepth200) {
    // The selection sits on the last group, so 200 levels put it exactly on the limit and 201 one
    // step past it. Both searches have to agree on that edge.
    for (int levels : {200, 201}) {
        load(chain_scene(levels));
        const bool reachable = levels <= static_cast<int>(ax::k_selected_text_max_depth);
        const auto first = ax::first_nonempty_selected_text(window(400, 0), 0);
        const auto all = ax::all_nonempty_selected_texts(window(400, 0), 0);
        EXPECT_EQ(first.has_value(), reachable) << levels;
        EXPECT_EQ(all, reachable ? std::vector<std::string>{"deep"} : std::vector<std::string>{})
            << levels;
    }
}

TEST_F(AxTest, SnapshotBudgetCountsExpandedNodes) {
    load_fixture("ax_tree.json");
    using Node = morvik_lib::model::Node;
    // Shape of a snapshot as nested child counts in pre-order.
    const auto shape = [](const Node& root) {
        // The list {6, 2, 0, ...} reads: the root has six children, the first of them has two, and
        // so on in pre-order. That is enough to tell which nodes were left out.
        std::vector<std::size_t> out;
        for (const Node* n : morvik_lib::model::flatten_in_order(root))
            out.push_back(n->children.size());
        return out;
    };
    struct Case {
        unsigned depth;
        std::size_t budget;
        std::vector<std::size_t> shape;
        std::size_t budget_after;
    };
    // A node costs one unit when it is expanded, even if it turns out to have no children; one
    // reached with no depth left is free. So depth 1 spends a single unit on the window (100 to
    // 99), and the full tree spends nine (100 to 91). With 3 units, the window, its first child
    // and that child's first child use everything up.
    const std::vector<Case> cases = {
        {80, 1, {0}, 0},                     // the root alone
        {0, 5, {0}, 5},                      // leaves at depth 0 cost nothing
        {80, 2, {1, 0}, 0},                  // root and its first child, childless
        {80, 3, {1, 1, 0}, 0},               // later siblings are left out
        {1, 100, {6, 0, 0, 0, 0, 0, 0}, 99}, // children at remaining depth 0 are leaves
        {80, 100, {6, 2, 0, 0, 0, 0, 0, 0, 0}, 91},
    };
    for (const auto& c : cases) {
        std::size_t budget = c.budget;
        auto node =
            ax::snapshot_subtree_inner(window(100, 0), c.depth, budget, ax::Frames::without);
        EXPECT_EQ(shape(node), c.shape) << c.depth << "/" << c.budget;
        EXPECT_EQ(budget, c.budget_after) << c.depth << "/" << c.budget;
    }

    std::size_t budget = 100;
    auto with = ax::snapshot_subtree_inner(window(100, 0), 80, budget, ax::Frames::with);
    EXPECT_EQ(with.title, "Tree window");
    EXPECT_EQ(with.role, "AXWindow");
    EXPECT_EQ(with.width, 800);
    ASSERT_EQ(with.children.size(), 6u);
    EXPECT_EQ(with.children[0].x, 10);
    EXPECT_EQ(with.children[0].width, 200);
    EXPECT_EQ(with.children[0].children[0].value, "  first  "); // snapshots keep texts untrimmed
    EXPECT_EQ(with.children[2].value, "");                      // a number is not text
    EXPECT_EQ(with.children[3].description, "Only description");
    // Without frames the position and size stay 0, so a zero there means "not asked" and not a
    // place on the screen; the same child has x 10 and width 200 above.
    budget = 100;
    auto without = ax::snapshot_subtree_inner(window(100, 0), 80, budget, ax::Frames::without);
    EXPECT_EQ(without.children[0].x, 0);
    EXPECT_EQ(without.children[0].width, 0);
}

TEST_F(AxTest, SelectedTextSearchesFindOwnOrInnermostSelections) {
    load_fixture("ax_tree.json");
    const auto sel = window(100, 1);
    struct Case {
        ax::Element element;
        std::optional<std::string> first;
        std::vector<std::string> all;
    };
    // The two searches differ when selections are nested. The first search stops at the outermost
    // one it meets and gives "parent sel"; the collecting one prefers what lies inside and gives
    // "child sel" in its place. A blank selection counts for neither.
    const std::vector<Case> cases = {
        {at(sel, {0}), "parent sel", {"child sel"}},
        {at(sel, {1}), "one", {"one", "inner"}},
        {at(sel, {1, 2}), std::nullopt, {}}, // blank selection
        {sel, "parent sel", {"child sel", "one", "inner"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ax::first_nonempty_selected_text(c.element, 0), c.first);
        EXPECT_EQ(ax::all_nonempty_selected_texts(c.element, 0), c.all);
    }
}

// Apps hand out trees in which an element is among its own descendants, or one element sits
// under several parents. Every walk meets each element once and answers as on the plain tree;
// without that, each loop doubles the paths at every level down to the depth limit.
TEST_F(AxTest, WalksOfLoopingTreesMeetEachElementOnce) {
    auto scene = Json::parse(fixture("ax_tree.json"));
    // A reference into the scene, so the edit below lands in the JSON that is loaded. The same
    // holds for `selections`.
    auto& win = scene["apps"][0]["windows"][0];
    // Children are given as references by element id. The window is listed twice, to cover a
    // repeated sibling as well as a loop back to an ancestor.
    const Json back_to_window = {
        {"AXChildren",
         {{"array", {{{"element", "win"}}, {{"element", "win"}}, {{"element", "g1"}}}}}}};
    win["children"][4]["attrs"] = back_to_window; // "e1"
    auto& selections = scene["apps"][0]["windows"][1];
    selections["children"][1]["children"][2]["attrs"] = {
        {"AXChildren",
         {{"array", {{{"element", "sel"}}, {{"element", "p2"}}, {{"element", "sel"}}}}}}}; // "d"
    load(scene.dump());

    std::vector<morvik_lib::model::Line> lines;
    std::size_t budget = ax::k_walk_line_budget;
    ax::walk(window(100, 0), 0, lines, ax::k_walk_max_depth, budget);
    expect_lines(lines, k_tree_lines);

    // Nine units are spent, as on the plain tree: meeting an element again costs nothing and adds
    // no empty node.
    budget = 100;
    const auto node = ax::snapshot_subtree_inner(window(100, 0), 80, budget, ax::Frames::without);
    EXPECT_EQ(morvik_lib::model::flatten_in_order(node).size(),
              9u); // the window and its 8 elements
    EXPECT_EQ(budget, 91u);

    const auto sel = window(100, 1);
    // On the plain tree this element gives nothing, since its own selection is blank. Here its
    // children lead back to the window above it, and the search goes down from there to the first
    // selection.
    EXPECT_EQ(ax::first_nonempty_selected_text(at(sel, {1, 2}), 0),
              "parent sel"); // by way of "sel"
    EXPECT_EQ(ax::all_nonempty_selected_texts(sel, 0),
              (std::vector<std::string>{"child sel", "one", "inner"}));

    ax::Reads reads;
    std::size_t tested = 0;
    // The callback returns an empty optional to say "go on", so the search runs through the whole
    // tree, and the counter shows how many elements it really offered.
    const auto none =
        ax::find_first<ax::Element>(reads, window(100, 0), 0, 80, [&](const ax::Element&) {
            ++tested;
            return std::optional<ax::Element>{};
        });
    EXPECT_FALSE(none);
    EXPECT_EQ(tested, 9u);
}

TEST_F(AxTest, VisitsEnterEachElementOnceWithinTheBudget) {
    load_fixture("ax_tree.json");
    // Room for three entries. The repeated window is refused without being charged, so the window,
    // the element without identity and the second window use up the three. The third window is
    // then refused for lack of budget, although it is new.
    ax::Visits visits(3);
    EXPECT_TRUE(visits.enter(window(100, 0)));
    EXPECT_FALSE(visits.enter(window(100, 0))); // another handle on the same element
    EXPECT_TRUE(visits.enter(ax::Element{}));   // no identity: let in, from the budget
    EXPECT_TRUE(visits.enter(window(100, 1)));
    EXPECT_TRUE(visits.spent());
    EXPECT_FALSE(visits.enter(window(100, 2)));

    // A search inside the first window, within the walk that entered it and the second.
    ax::Visits inner(10, visits, window(100, 0));
    EXPECT_TRUE(inner.enter(window(100, 0)));
    EXPECT_FALSE(inner.enter(window(100, 0)));
    EXPECT_FALSE(inner.enter(window(100, 1))); // met outside
    EXPECT_TRUE(inner.enter(window(100, 2)));
}

TEST_F(AxTest, AttributeReadsCheckValueTypes) {
    load_fixture("ax_tree.json");
    const auto typed = window(100, 2);
    // Pairs of child index and expected number. Nothing is converted: child 4 holds the text "12"
    // and gives no number, and child 0 holds 42 and gives no string below.
    const std::vector<std::pair<std::size_t, std::optional<double>>> numbers = {
        {0, 42.0},         {1, 0.25},         {2, std::nullopt},
        {3, std::nullopt}, {4, std::nullopt}, {5, std::nullopt}};
    for (const auto& [index, expected] : numbers)
        EXPECT_EQ(ax::f64_attr(at(typed, {index})), expected) << index;

    EXPECT_EQ(ax::string_attr(at(typed, {4}), "AXValue"), "12");
    EXPECT_EQ(ax::string_attr(at(typed, {0}), "AXValue"), std::nullopt);
    EXPECT_EQ(ax::string_attr(at(typed, {3}), "AXValue"), std::nullopt);

    // An element whose action names can be read but whose child list gives nothing: iterating
    // calls back zero times and asking for an edge row gives no value, with no error to handle.
    const auto bad = at(typed, {6});
    EXPECT_EQ(ax::name_list(bad), (std::vector<std::string>{"AXPress", "AXShowMenu"}));
    int visited = 0;
    ax::for_each_child(bad, [&](const ax::Element&) { ++visited; });
    EXPECT_EQ(visited, 0);
    EXPECT_EQ(ax::edge_row(bad, ax::Edge::first), std::nullopt);
    EXPECT_EQ(ax::edge_row(at(window(100, 0), {4}), ax::Edge::last), std::nullopt);

    // No usable frame gives no value, which keeps it apart from a frame at the origin. The fields
    // run x, y, width, height.
    EXPECT_EQ(ax::element_frame(at(typed, {7})), std::nullopt);
    EXPECT_EQ(ax::element_frame(at(window(100, 0), {0})), (ax::Frame{10, 20, 200, 50}));

    // A child that is not an element reads as nothing; the element after it still answers.
    const auto mixed = at(typed, {8});
    std::vector<std::optional<double>> values;
    ax::for_each_child(mixed,
                       [&](const ax::Element& child) { values.push_back(ax::f64_attr(child)); });
    EXPECT_EQ(values, (std::vector<std::optional<double>>{std::nullopt, 42.0}));
    EXPECT_FALSE(ax::is_element(ax::edge_row(mixed, ax::Edge::first)));
    EXPECT_EQ(ax::f64_attr(*ax::edge_row(mixed, ax::Edge::last)), 42.0);
}

TEST_F(AxTest, HandlesFromAReplacedSceneReadAsAbsent) {
    load_fixture("ax_tree.json");
    const auto old = at(window(100, 0), {5});
    EXPECT_EQ(ax::string_attr(old, "AXValue"), "last");
    // The very same scene is loaded again into the same desktop. The old handle still does not
    // come back to life, so a handle is bound to one loading, not to an element's id.
    ASSERT_TRUE(m_desk->load_scene(fixture("ax_tree.json")));
    EXPECT_EQ(ax::string_attr(old, "AXValue"), std::nullopt);
    EXPECT_FALSE(ax::perform_action(old, "AXPress"));
}

TEST_F(AxTest, ScrollStrategyDiscoveryPerListKind) {
    load_fixture("ax_scroll.json");
    const auto win = window(200, 0);
    struct Case {
        ax::Element list;
        Kind kind;
        std::optional<ax::Element> area;
    };
    // The last two rows fix how far up the search for a scrollable area goes. Counting the parent
    // as the first ancestor, a path of 12 indices puts child 7 of the window at the eleventh,
    // which is still found; one more level and it is out of reach.
    const std::vector<Case> cases = {
        {at(win, {0, 0}), Kind::Page, at(win, {0})}, // paging wins over value
        {at(win, {1, 0}), Kind::Value, at(win, {1})},
        {at(win, {3, 0}), Kind::RowToVisible, std::nullopt},
        {at(win, {4, 0}), Kind::Unavailable, std::nullopt}, // wheel only: the caller's choice
        {at(win, {5}), Kind::Unavailable, std::nullopt},
        {at(win, {6}), Kind::Unavailable, std::nullopt},
        {at(win, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Kind::Page, at(win, {7})}, // 11th ancestor
        {at(win, {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Kind::Unavailable, std::nullopt}, // 12th
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto strategy = ax::discover_scroll_strategy(cases[i].list);
        EXPECT_EQ(strategy.kind, cases[i].kind) << i;
        // The area is compared only where a case names one; for the other kinds the test makes no
        // promise about it.
        if (cases[i].area) {
            EXPECT_TRUE(strategy.area == *cases[i].area) << i;
        }
    }
}

TEST_F(AxTest, ValueScrollStepsByATenthWithinBounds) {
    load_fixture("ax_scroll.json");
    const auto win = window(200, 0);
    struct Case {
        ax::Element area;
        ax::Direction direction;
        double written;
        bool ok;
    };
    // A step is 0.1 and the result is kept between 0 and 1: 0.95 + 0.1 is written as 1.0, and 0.05
    // − 0.1 as 0.0. When the value cannot be read, the step is taken from the far end, 1 − 0.1
    // going up and 0 + 0.1 going down. The write is then still tried, and its refusal is what
    // makes the scroll report false.
    const std::vector<Case> cases = {
        {at(win, {1}), ax::Direction::down, 1.0, true}, // 0.95
        {at(win, {2}), ax::Direction::up, 0.0, true},   // 0.05
        {at(win, {5}), ax::Direction::up, 0.9, false},  // unreadable, not settable
        {at(win, {5}), ax::Direction::down, 0.1, false},
    };
    for (const auto& c : cases) {
        m_desk->mark("value");
        // The list passed here is the same in each case; the area inside the strategy decides what
        // is written.
        EXPECT_EQ(ax::ax_scroll(at(win, {5}), c.direction, ax::ScrollStrategy::value(c.area)),
                  c.ok);
        const auto sets = since_mark("set");
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0]["attr"], "AXValue");
        EXPECT_DOUBLE_EQ(sets[0]["value"].get<double>(), c.written);
    }
    EXPECT_EQ(m_desk->state()["lists"]["valueHigh"]["offset"], 300.0);
    EXPECT_EQ(m_desk->state()["lists"]["valueLow"]["offset"], 0.0);
}

TEST_F(AxTest, PageRowAndWheelSteps) {
    load_fixture("ax_scroll.json");
    const auto win = window(200, 0);
    const auto page_list = at(win, {0, 0});
    // Found once and used in both directions: paging down moves the list from 0 to 100, and paging
    // up brings it back.
    const auto page = ax::discover_scroll_strategy(page_list);
    EXPECT_TRUE(ax::ax_scroll(page_list, ax::Direction::down, page));
    EXPECT_EQ(m_desk->state()["lists"]["pageList"]["offset"], 100.0);
    EXPECT_TRUE(ax::ax_scroll(page_list, ax::Direction::up, page));
    EXPECT_EQ(m_desk->state()["lists"]["pageList"]["offset"], 0.0);

    // Rows 7..12 are materialised at offset 150; up shows the first, down the last.
    for (auto [direction, row] :
         {std::pair{ax::Direction::up, "rowList#7"}, {ax::Direction::down, "rowList#12"}}) {
        // Scrolling moves the list, so each direction starts from a reloaded scene. That also ends
        // the life of `win` and the handles taken from it, which is why the lines from here on
        // fetch the window again.
        ASSERT_TRUE(m_desk->load_scene(fixture("ax_scroll.json")));
        m_desk->mark("row");
        const auto list = at(window(200, 0), {3, 0});
        EXPECT_TRUE(ax::ax_scroll(list, direction, ax::ScrollStrategy::row_to_visible()));
        const auto actions = since_mark("action");
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0]["el"], row);
        EXPECT_EQ(actions[0]["name"], "AXScrollToVisible");
    }
    EXPECT_FALSE(ax::ax_scroll(at(window(200, 0), {6}), ax::Direction::down,
                               ax::ScrollStrategy::row_to_visible()));
    EXPECT_FALSE(ax::ax_scroll(at(window(200, 0), {5}), ax::Direction::down,
                               ax::ScrollStrategy::unavailable()));

    m_desk->mark("wheel");
    const auto wheel_list = at(window(200, 0), {4, 0});
    // The wheel acts on whatever is under the pointer, so the pointer is moved to the given point
    // before the event is sent, and it stays there. Up is a positive delta.
    EXPECT_TRUE(ax::ax_scroll(wheel_list, ax::Direction::up, ax::ScrollStrategy::wheel({490, 50})));
    ASSERT_EQ(since_mark("warp").size(), 1u);
    const auto scrolls = since_mark("scroll");
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0]["delta"], 8);
    EXPECT_EQ(scrolls[0]["x"], 490.0);
    EXPECT_EQ(m_desk->state()["pointer"], (Json{{"x", 490.0}, {"y", 50.0}}));
    EXPECT_EQ(m_desk->state()["lists"]["wheelList"]["offset"], 220.0); // 300 − 8 lines × 10 px
}

TEST_F(AxTest, WheelFailsWithoutAnEventSource) {
    // Two separate ways to fail: here no event source can be made at all, further down the source
    // works but the scroll event does not. Both have to come back as false.
    load_fixture_with("ax_scroll.json", {{"events", {{"sourceFails", true}}}});
    const auto list = at(window(200, 0), {4, 0});
    EXPECT_FALSE(ax::ax_scroll(list, ax::Direction::down, ax::ScrollStrategy::wheel({490, 50})));
    EXPECT_TRUE(since_mark("scroll").empty());
    load_fixture_with("ax_scroll.json", {{"events", {{"failKinds", {"scroll"}}}}});
    EXPECT_FALSE(ax::ax_scroll(at(window(200, 0), {4, 0}), ax::Direction::down,
                               ax::ScrollStrategy::wheel({490, 50})));
}

TEST_F(AxTest, EnableElectronA11yOpensTheGate) {
    load_fixture("ax_electron.json");
    // Walks the window anew on each call, so the number shows what the app exposes at that moment:
    // 1 while only the title answers, 2 once the content is open.
    const auto count_lines = [&](std::int32_t pid) {
        std::vector<morvik_lib::model::Line> lines;
        std::size_t budget = ax::k_walk_line_budget;
        ax::walk(window(pid, 0), 0, lines, ax::k_walk_max_depth, budget);
        return lines.size();
    };
    // Closed gates still answer the window's title.
    EXPECT_EQ(count_lines(300), 1u);
    EXPECT_EQ(count_lines(301), 1u);
    EXPECT_EQ(count_lines(302), 2u);

    // "both" needs the two writes; one is not enough.
    ax::set_bool_attr(app(300), "AXManualAccessibility", true);
    // App 300 has one of its two attributes set at this point and still shows the title alone.
    EXPECT_EQ(count_lines(300), 1u);

    m_desk->mark("enable");
    for (std::int32_t pid : {300, 301, 302})
        ax::enable_electron_a11y(app(pid));
    const auto sets = since_mark("set");
    // Three apps with two writes each, in a fixed order per app. Entries 0 to 3 belong to 300 and
    // 301, which accept them; entries 4 and 5 belong to 302, which has no gate and was readable
    // from the start. The refusals do not stop the loop or change what 302 shows.
    ASSERT_EQ(sets.size(), 6u);
    for (std::size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(sets[i]["attr"],
                  i % 2 == 0 ? "AXManualAccessibility" : "AXEnhancedUserInterface");
        EXPECT_EQ(sets[i]["value"], true);
        EXPECT_EQ(sets[i]["ok"], i < 4) << "apps without the gate refuse the writes";
    }
    EXPECT_EQ(count_lines(300), 2u);
    EXPECT_EQ(count_lines(301), 2u);
    EXPECT_EQ(m_desk->state()["appAttrs"]["300"],
              (Json{{"AXManualAccessibility", true}, {"AXEnhancedUserInterface", true}}));
}

TEST_F(AxTest, ClearEnhancedUiUnlessVoiceOverRuns) {
    load_fixture("ax_electron.json");
    ax::enable_electron_a11y(app(301));
    m_desk->mark("clear");
    // The process is looked up through a callback, so the lookup happens only if it is needed. One
    // write is expected: AXEnhancedUserInterface goes to false, while AXManualAccessibility keeps
    // the value set earlier.
    ax::clear_enhanced_ui([] { return std::optional<std::int32_t>(301); });
    const auto sets = since_mark("set");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["attr"], "AXEnhancedUserInterface");
    EXPECT_EQ(sets[0]["value"], false);
    EXPECT_EQ(m_desk->state()["appAttrs"]["301"]["AXManualAccessibility"], true);
    std::size_t budget = 10;
    std::vector<morvik_lib::model::Line> lines;
    ax::walk(window(301, 0), 0, lines, 80, budget);
    EXPECT_EQ(lines.size(), 1u) << "hideWhenCleared closes the gate again";

    // No process found: nothing is created or written.
    m_desk->mark("none");
    ax::clear_enhanced_ui([] { return std::optional<std::int32_t>(); });
    EXPECT_TRUE(since_mark("createApp").empty());
    EXPECT_TRUE(since_mark("set").empty());

    auto scene = Json::parse(fixture("ax_electron.json"));
    scene["processes"].push_back({{"pid", 900}, {"name", "VoiceOver"}});
    load(scene.dump());
    // Records whether the lookup ran. While VoiceOver is running, the function has to give up
    // before asking for the process, not merely skip the write.
    bool asked = false;
    ax::clear_enhanced_ui([&] {
        asked = true;
        return std::optional<std::int32_t>(301);
    });
    EXPECT_FALSE(asked);
    EXPECT_TRUE(since_mark("set").empty());
}

TEST_F(AxTest, VoiceOverRunningNeedsAMatchAndOutput) {
    struct Case {
        Json pgrep;
        Json processes;
        bool running;
    };
    // A process counts as running when pgrep both succeeds and prints something. The name is
    // matched with its capitals, success with empty output is not enough, and a pgrep that is not
    // available means "not running" even when the process is listed.
    const std::vector<Case> cases = {
        {Json::object(), Json::array({{{"pid", 5}, {"name", "VoiceOver"}}}), true},
        {Json::object(), Json::array({{{"pid", 5}, {"name", "voiceover"}}}), false}, // exit 1
        {{{"overrides", {{"VoiceOver", {{"stdout", ""}, {"exit", 0}}}}}}, Json::array(), false},
        {{{"available", false}}, Json::array({{{"pid", 5}, {"name", "VoiceOver"}}}), false},
    };
    for (const auto& c : cases) {
        Json scene = {{"format", "simdesk/1"}, {"processes", c.processes}};
        // The key is left out when a case has no special wishes, so the simulated pgrep then
        // answers from the process list.
        if (!c.pgrep.empty()) scene["pgrep"] = c.pgrep;
        load(scene.dump());
        EXPECT_EQ(ax::voiceover_running(), c.running) << scene.dump();
    }
}

TEST_F(AxTest, FrontmostCenterNeedsTheAppsOwnAnswerAndAWindow) {
    load_fixture("ax_frontmost.json");
    // Names go through pgrep first and the app is asked second, so a case can fail at either
    // stage. "Zero" does parse, as pid 0, but has no centre. "Failed" prints pid 10, the one that
    // gives "Padded" its centre, and is still refused because of its exit status. A negative x is
    // a valid answer, not an error.
    const std::vector<std::pair<std::string, std::optional<ax::Point>>> cases = {
        {"Front", ax::Point{500, 350}},
        {"Behind", std::nullopt},
        {"NoWindow", std::nullopt},
        {"FirstWindow", ax::Point{-683, 384}}, // no focused window: the first one
        {"TypedFront", std::nullopt},          // "AXFrontmost" a number, not a boolean
        {"NotAWindow", std::nullopt},          // focused window of the wrong type
        {"CreateFails", std::nullopt},
        {"Twice", ax::Point{10, 20}}, // the first listed process counts
        {"Frameless", std::nullopt},
        {"Missing", std::nullopt},
        {"Letters", std::nullopt},
        {"Zero", std::nullopt},
        {"Negative", std::nullopt},
        {"Padded", ax::Point{500, 350}}, // " +10 \r\n" is pid 10
        {"Failed", std::nullopt},
        {"Overflow", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(morvik_lib::frontmost_center(name), expected) << name;

    load_fixture_with("ax_frontmost.json", {{"pgrep", {{"available", false}}}});
    EXPECT_EQ(morvik_lib::frontmost_center("Front"), std::nullopt);
}

TEST_F(AxTest, PgrepPidLooksAtTheExitStatusOnlyWhenAsked) {
    load_fixture("ax_frontmost.json");
    struct Case {
        std::string name;
        std::optional<std::int32_t> checked, ignored;
    };
    // "Failed" is the row that separates the two modes: its output holds a pid, but the exit
    // status reports failure. "Zero" shows that 0 is passed on as it is, so a caller that needs a
    // real process has to check the range itself.
    const std::vector<Case> cases = {
        {"Twice", 17, 17},
        {"Failed", std::nullopt, 10},
        {"Zero", 0, 0},
        {"Missing", std::nullopt, std::nullopt},
        {"Letters", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ax::pgrep_pid(c.name, ax::ExitStatus::checked), c.checked) << c.name;
        EXPECT_EQ(ax::pgrep_pid(c.name, ax::ExitStatus::ignored), c.ignored) << c.name;
    }
    // Ignoring the exit status does not help when pgrep cannot be run, since there is no output to
    // parse.
    load_fixture_with("ax_frontmost.json", {{"pgrep", {{"available", false}}}});
    EXPECT_EQ(ax::pgrep_pid("Front", ax::ExitStatus::ignored), std::nullopt);
}

TEST(AxPid, FirstPidParsesTheFirstLine) {
    // Only the first line counts, and all of it must be one number once the blanks around it are
    // gone. An empty first line gives nothing even if a pid follows, and "12 34" is refused, not
    // cut to 12. A single sign is allowed, so -5 comes through as it stands. The last number that
    // fits is 2147483647; one more gives no value and does not wrap around.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"123\n", 123},
        {" +7 \r\n8\n", 7},
        {"-5\n", -5},
        {"42", 42},
        {"+-5\n", {}},
        {"", {}},
        {"\n5\n", {}},
        {"abc\n", {}},
        {"12 34\n", {}},
        {"2147483648\n", {}},
        {"2147483647\n", 2147483647},
        {"+\n", {}},
    };
    for (const auto& [output, expected] : cases)
        EXPECT_EQ(ax::first_pid(output), expected) << output;
}

} // namespace
