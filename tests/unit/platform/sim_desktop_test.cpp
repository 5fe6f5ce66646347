// The simulated desktop's behaviour through the platform calls: Electron gate, virtual lists,
// text fields and paste, triggers, stale handles, trust, the clock, journal and state.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/ax.hpp"
#include "platform/clock.hpp"
#include "platform/desktop.hpp"
#include "platform/display.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"

namespace ax = platform::ax;
namespace events = platform::events;
using ax::Element;
using ax::Error;
using ax::Value;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Loads the scene into a new desktop and makes it the one the platform calls reach, replacing
// whatever an earlier test installed. A refused scene is recorded with the loader's message but
// does not stop the test. The returned pointer gives the test the simulator's own side: state,
// report, marks and the clock.
std::shared_ptr<platform::sim::Desktop> install(const std::string& text) {
    auto desktop = std::make_shared<platform::sim::Desktop>();
    auto loaded = desktop->load_scene(text);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    platform::install(desktop);
    return desktop;
}

// A file that cannot be opened yields an empty text, so the problem shows up as a load failure
// inside install() and not here.
std::shared_ptr<platform::sim::Desktop> install_file(const std::string& name) {
    std::ifstream in(std::string(MORVIK_FIXTURES_DIR) + "/scenes/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return install(text.str());
}

// Dereferences the result unchecked, so it suits only pids whose handle can be created. A test of
// a failing creation calls ax::application itself.
Element app(std::int32_t pid) { return *ax::application(pid); }

// A value of another kind records a failure and gives an empty Element, so the test goes on
// without dereferencing null.
Element el(const Value& v) {
    const Element* e = v.get_if<Element>();
    EXPECT_NE(e, nullptr);
    return e ? *e : Element();
}

// A failed read and an element without children both give an empty vector. Where the difference
// matters, a test reads the attribute itself and compares the error. The items are dereferenced
// unchecked, so AXChildren has to be an array of elements.
std::vector<Element> kids(const Element& e) {
    std::vector<Element> out;
    if (auto v = ax::copy_attribute(e, "AXChildren")) {
        for (const Value& item : *v->get_if<Value::Array>())
            out.push_back(*item.get_if<Element>());
    }
    return out;
}

// Asks the application for its focused window on each call, so the answer follows changes in the
// scene, whereas a stored handle keeps pointing at the element it was taken from.
Element window(std::int32_t pid) { return el(*ax::copy_attribute(app(pid), "AXFocusedWindow")); }

// Turns errors and non-text values into bracketed strings, so a failed comparison prints the
// reason instead of dereferencing a missing value.
std::string text_of(const Element& e, const char* attr = "AXValue") {
    auto v = ax::copy_attribute(e, attr);
    if (!v) return "<" + std::string(ax::error_name(v.error())) + ">";
    return v->get_if<std::string>() ? *v->get_if<std::string>() : "<not text>";
}

// Journal lines of one kind since the last mark.
std::vector<Json> since_mark(const platform::sim::Desktop& d, const std::string& ev) {
    std::vector<Json> out;
    // The report is held in a named object because the loop below walks a reference into it.
    const Json report = d.report();
    for (const Json& line : report["journal"]) {
        // Clearing at each mark leaves what follows the last one. Without a mark nothing is
        // cleared, and the caller gets the matching lines of the whole journal.
        if (line["ev"] == "mark")
            out.clear();
        else if (line["ev"] == ev)
            out.push_back(line);
    }
    return out;
}

// Posts a key down and a key up, so one press leaves two key lines in the journal. The ASSERTs
// leave this helper only; the calling test carries on after them.
void press(std::uint16_t code, std::uint64_t flags) {
    auto source = events::create_source();
    ASSERT_TRUE(source);
    for (bool down : {true, false}) {
        auto e = source->keyboard(code, down);
        ASSERT_TRUE(e);
        e->flags = flags;
        events::post(*e);
    }
}

// Pid 7 hides its tree behind an Electron gate that opens 500 ms after a qualifying write. Pid 8
// has no such gate and serves as the contrast.
const char* k_gate_scene =
    R"({"format":"simdesk/1","processes":[{"pid":7,"name":"Zalo"},{"pid":8,"name":"Plain"}],
  "apps":[{"pid":7,"electron":{"on":"any","revealAfterMs":500,"hideWhenCleared":true},
           "windows":[{"title":"Zalo","frame":{"x":0,"y":0,"w":800,"h":600},"children":[{"id":"pane","subrole":"AXLandmarkMain"}]}]},
          {"pid":8,"windows":[{"title":"Plain"}]}]})";

} // namespace

// Follows one gate through closed, pending, open and closed again. The first write comes at 0 ms
// and makes the gate due at 500 ms. The second comes at 300 ms and would move that to 800 ms if it
// restarted the wait.
TEST(SimDesktop, ElectronTreeOpensAfterTheFirstQualifyingWrite) {
    install(k_gate_scene);
    const Element zalo = app(7);
    const Element w = window(7);
    EXPECT_EQ(text_of(w, "AXTitle"), "Zalo") << "a gated window still answers its title";
    EXPECT_TRUE(ax::copy_attribute(w, "AXPosition"));
    EXPECT_TRUE(kids(w).empty());

    EXPECT_EQ(ax::set_attribute(zalo, "AXManualAccessibility", true), Error::success);
    platform::clock::sleep(300ms);
    EXPECT_EQ(ax::set_attribute(zalo, "AXEnhancedUserInterface", true),
              Error::success); // does not restart
    // 300 + 199 = 499 ms, one short of the reveal; the next sleep of 1 ms reaches 500.
    platform::clock::sleep(199ms);
    EXPECT_TRUE(kids(w).empty());
    platform::clock::sleep(1ms);
    const auto shown = kids(w);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(text_of(shown[0], "AXSubrole"), "AXLandmarkMain");

    // AXManualAccessibility is still true from the first write, so clearing one of the two
    // attributes is enough to close the gate.
    EXPECT_EQ(ax::set_attribute(zalo, "AXEnhancedUserInterface", false), Error::success);
    EXPECT_TRUE(kids(w).empty()) << "hideWhenCleared closes the gate";
    // A handle taken while the gate was open does not outlive it: the element now answers as
    // invalid, although the application and window handles keep working.
    EXPECT_EQ(ax::copy_attribute(shown[0], "AXRole").error(), Error::invalid_element);

    // Without an electron block the application does not know the attribute, and both the write
    // and the settable query say so. The write answers with an error, the query with a plain
    // false.
    EXPECT_EQ(ax::set_attribute(app(8), "AXManualAccessibility", true),
              Error::attribute_unsupported);
    EXPECT_EQ(*ax::is_attribute_settable(app(8), "AXManualAccessibility"), false);
    // The gated application knows the attribute but expects a boolean, so a text value gives
    // failure and not attribute_unsupported.
    EXPECT_EQ(ax::set_attribute(zalo, "AXManualAccessibility", Value("yes")), Error::failure);
}

TEST(SimDesktop, VirtualListScrollsAndSettles) {
    // The numbers below fit ten rows of 20 px in a viewport 100 px high: 200 px of content and a
    // largest offset of 100, which is where the list starts.
    auto desktop = install_file("virtual_list.json");
    const Element w = window(100);
    const Element area = kids(w)[0];
    const Element list = kids(area)[0];
    auto rows = kids(list);
    ASSERT_EQ(rows.size(), 6u) << "offset 100 of 200 with 20 px overscan: rows 4..9";
    // In nlohmann's brace syntax a list of pairs that each begin with a string becomes an object,
    // while {4, 9} becomes an array. The two numbers are the first and last materialised row.
    EXPECT_EQ(desktop->state()["lists"]["list"],
              (Json{{"offset", 100.0}, {"materialised", {4, 9}}}));
    // rows[1] is row 5. Its top lies 100 px into the content, and at offset 100 that puts it
    // exactly on the viewport's top edge.
    EXPECT_EQ(*ax::copy_attribute(rows[1], "AXPosition")->get_if<ax::Point>(),
              (ax::Point{100, 100}));
    EXPECT_EQ(*ax::copy_attribute(rows[1], "AXSize")->get_if<ax::Size>(), (ax::Size{400, 20}));

    // Paging: the offset moves at once, the rows follow after settleMs.
    desktop->mark("page");
    EXPECT_EQ(ax::perform_action(area, "AXScrollUpByPage"), Error::success);
    EXPECT_EQ(kids(list).size(), 6u);
    // Row 9 is already out of view by offset, yet its handle must keep answering until the rows
    // settle.
    EXPECT_EQ(ax::copy_attribute(rows[5], "AXRole")->get_if<std::string>() != nullptr, true);
    // One millisecond short of the 400 ms settle time, then exactly on it.
    platform::clock::sleep(399ms);
    EXPECT_EQ(text_of(kids(list)[5], "AXRole"), "AXGroup");
    platform::clock::sleep(1ms);
    // The old and the new set both hold six rows, so the count cannot tell them apart. The dead
    // handle of row 9 and the journalled range 0 to 5 show that the set really changed.
    const auto top_rows = kids(list);
    EXPECT_EQ(top_rows.size(), 6u) << "rows 0..5";
    EXPECT_EQ(ax::copy_attribute(rows.back(), "AXRole").error(), Error::invalid_element)
        << "row 9 left the set";
    EXPECT_EQ(ax::perform_action(area, "AXScrollUpByPage"), Error::success)
        << "success even at the limit";
    // Two page actions were performed but one scrolled line is expected: the second found the list
    // at offset 0 and moved nothing.
    const auto scrolled = since_mark(*desktop, "scrolled");
    ASSERT_EQ(scrolled.size(), 1u);
    EXPECT_EQ(scrolled[0]["materialised"], (Json{0, 5}));
    EXPECT_EQ(desktop->state()["clipboard"], "reached the top") << "the scrolled trigger ran";

    // Value scrolling reports and takes offset / max.
    EXPECT_EQ(*ax::is_attribute_settable(area, "AXValue"), true);
    EXPECT_EQ(*ax::copy_attribute(area, "AXValue")->get_if<double>(), 0.0);
    // The value is a fraction of the largest offset: 0.5 x 100 = 50. The 7.0 written next is
    // clamped, so it reads back as 1.0, the bottom of the list.
    EXPECT_EQ(ax::set_attribute(area, "AXValue", 0.5), Error::success);
    EXPECT_EQ(desktop->state()["lists"]["list"]["offset"], 50.0);
    EXPECT_EQ(ax::set_attribute(area, "AXValue", 7.0), Error::success);
    EXPECT_EQ(*ax::copy_attribute(area, "AXValue")->get_if<double>(), 1.0);
    // Lets the rows catch up with offset 100, so that the list read next begins again with row 4.
    platform::clock::sleep(400ms);

    // Rows offer AXScrollToVisible; a row above the viewport scrolls its top into view.
    rows = kids(list);
    auto actions = ax::copy_attribute(rows[0], "AXActionNames");
    ASSERT_TRUE(actions);
    EXPECT_EQ(*actions->get_if<Value::Array>(), (Value::Array{Value("AXScrollToVisible")}));
    EXPECT_EQ(ax::perform_action(rows[0], "AXScrollToVisible"), Error::success);
    // Row 4 starts at 4 x 20 = 80 px, above the viewport's top at 100, so the offset drops to 80
    // and no further.
    EXPECT_EQ(desktop->state()["lists"]["list"]["offset"], 80.0);
    EXPECT_EQ(ax::perform_action(rows[0], "AXScrollDownByPage"), Error::failure)
        << "not an action of a row";

    // A line wheel event inside the area moves by -delta x wheelLinePx; outside it hits nothing.
    auto source = events::create_source();
    ASSERT_TRUE(source);
    // Eight lines up move 80 px, from 80 to 0, and three lines down then give 30, so one line
    // counts as 10 px. The offset is checked without a sleep because only the rows wait for
    // settling.
    events::post(*source->scroll_lines(8, ax::Point{300, 150}));
    EXPECT_EQ(desktop->state()["lists"]["list"]["offset"], 0.0);
    events::post(*source->scroll_lines(-3, ax::Point{300, 150}));
    EXPECT_EQ(desktop->state()["lists"]["list"]["offset"], 30.0);
    desktop->mark("outside");
    events::post(*source->scroll_lines(-8, ax::Point{900, 700}));
    EXPECT_EQ(desktop->state()["lists"]["list"]["offset"], 30.0);
    // A wheel event that meets no element is still journalled, with a null hit.
    EXPECT_EQ(since_mark(*desktop, "scroll")[0]["hit"], nullptr);
}

// Writes the same text to five elements and compares three separate answers: the result of the
// write, the value read afterwards and the reported settability. They can disagree, and callers of
// the platform calls have to cope with that.
TEST(SimDesktop, TextFieldsFollowTheirBehaviour) {
    auto desktop = install(
        R"({"format":"simdesk/1","processes":[{"pid":5,"name":"WhatsApp"}],"apps":[{"pid":5,"windows":[{"children":[
        {"id":"accept","role":"AXTextArea","value":"old","field":{}},
        {"id":"reject","role":"AXTextArea","value":"old","field":{"onSet":"reject"}},
        {"id":"ignore","role":"AXTextArea","value":"old","field":{"onSet":"ignore"}},
        {"id":"store","role":"AXTextArea","value":"old","field":{"onSet":{"store":"something else"},"settable":false}},
        {"id":"label","role":"AXStaticText","value":"old"}]}]}]})");
    // One row per element of the scene. The index is the element's position among the window's
    // children, which follows the scene's order.
    struct Case {
        std::size_t index;
        Error result;
        std::string read_back;
        // The answer to the settable query, kept apart from the write's result because the "store"
        // field reports false and still takes a write.
        bool reported_settable;
    };
    // The "ignore" field reports success but keeps the old text, and "store" succeeds with a text
    // nobody wrote. The label has no field block, so it refuses as an unsupported attribute,
    // unlike "reject", which fails.
    const std::vector<Case> cases = {
        {0, Error::success, "new text", true},
        {1, Error::failure, "old", true},
        {2, Error::success, "old", true},
        {3, Error::success, "something else", false},
        {4, Error::attribute_unsupported, "old", false},
    };
    const auto fields = kids(window(5));
    for (const Case& c : cases) {
        EXPECT_EQ(ax::set_attribute(fields[c.index], "AXValue", "new text"), c.result) << c.index;
        EXPECT_EQ(text_of(fields[c.index]), c.read_back) << c.index;
        EXPECT_EQ(*ax::is_attribute_settable(fields[c.index], "AXValue"), c.reported_settable)
            << c.index;
    }
    EXPECT_EQ(ax::set_attribute(fields[0], "AXValue", 5.0), Error::failure)
        << "a field takes text only";
    // The refused number left "new text" in place. The label does not appear because it is no
    // field. An ordered_json object compares its keys in sequence, so they have to stand here in
    // scene order.
    EXPECT_EQ(desktop->state()["fields"], (Json{{"accept", "new text"},
                                                {"reject", "old"},
                                                {"ignore", "old"},
                                                {"store", "something else"}}));
}

// Six key presses against one clipboard text, with the focus moved between them. They check which
// shortcut pastes, which element receives the text and what each paste setting does with it.
TEST(SimDesktop, CommandVPastesIntoTheFrontmostAppsFocusedField) {
    auto desktop = install(
        R"({"format":"simdesk/1","processes":[{"pid":2,"name":"Zalo"},{"pid":3,"name":"Other"}],"frontmost":2,
        "clipboard":{"text":"there"},
        "apps":[{"pid":2,"focused":"append","windows":[{"children":[
           {"id":"append","value":"Hi ","field":{}},
           {"id":"replace","value":"Hi ","field":{"paste":"replace"}},
           {"id":"ignore","value":"Hi ","field":{"paste":"ignore"}},
           {"id":"plain","role":"AXGroup","focusable":true}]}]},
          {"pid":3,"focused":"other","windows":[{"children":[{"id":"other","value":"","field":{}}]}]}]})");
    constexpr auto cmd = events::k_flag_command;
    // Of these three presses only the first is a paste. If one of the other two also pasted, the
    // field would read "Hi therethere" and not "Hi there".
    press(events::k_key_v, cmd);
    press(events::k_key_v, cmd | events::k_flag_shift); // another shortcut
    press(8, cmd);
    const auto fields = kids(window(2));
    EXPECT_EQ(text_of(fields[0]), "Hi there");

    // Focus moves to fields 1 and 2 in turn; the later write wins, so "ignore" holds it for the
    // next paste.
    for (std::size_t i : {1u, 2u})
        EXPECT_EQ(ax::set_attribute(fields[i], "AXFocused", true), Error::success);
    EXPECT_EQ(desktop->state()["focused"]["2"], "ignore");
    press(events::k_key_v, cmd);
    EXPECT_EQ(text_of(fields[2]), "Hi ") << "ignore swallows the paste";
    EXPECT_EQ(ax::set_attribute(fields[1], "AXFocused", true), Error::success);
    press(events::k_key_v, cmd);
    EXPECT_EQ(text_of(fields[1]), "there");
    EXPECT_EQ(ax::set_attribute(fields[3], "AXFocused", true), Error::success);
    press(events::k_key_v, cmd); // a focused non-field takes nothing

    // Pid 3 has a focused field of its own, so it would show the text if the paste went by focus
    // alone and not by the frontmost application.
    EXPECT_EQ(desktop->state()["fields"]["other"], "") << "only the frontmost app receives it";
    const auto keys = since_mark(*desktop, "key");
    // Six presses of two events each. No mark was set, so these are the key lines of the whole
    // journal, including presses that pasted nothing.
    ASSERT_EQ(keys.size(), 12u);
    // The sequence number is copied from the line itself because it depends on what was journalled
    // earlier. The time is 0 because nothing in this test advances the virtual clock.
    EXPECT_EQ(keys[0], (Json{{"seq", keys[0]["seq"]},
                             {"t", 0},
                             {"ev", "key"},
                             {"code", 9},
                             {"down", true},
                             {"flags", cmd},
                             {"to", 2},
                             {"dropped", false}}));
    const auto values = since_mark(*desktop, "fieldValue");
    // Only the appending and the replacing paste changed a value. The swallowed paste and the one
    // aimed at the plain group leave no fieldValue line.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1]["cause"], "paste");
}

// A click reaches three things here: the focus, the reactions of the element it lands in and the
// scene's triggers. The box carries the reactions, while the point used lies inside its unnamed
// child.
TEST(SimDesktop, ClicksFocusAndRunReactions) {
    auto desktop =
        install(R"({"format":"simdesk/1","processes":[{"pid":2,"name":"Zalo"}],"frontmost":2,
        "apps":[{"pid":2,"windows":[{"frame":{"x":0,"y":0,"w":1000,"h":800},"children":[
           {"id":"box","role":"AXGroup","frame":{"x":400,"y":700,"w":500,"h":60},"field":{},
            "children":[{"role":"AXStaticText","value":"","frame":{"x":410,"y":710,"w":100,"h":20}}],
            "on":{"click":[{"clipboard":"clicked"}],"tripleClick":[{"clipboard":"tripled"}]}}]}]}],
        "triggers":[{"when":{"click":{"at":[366,560],"tol":2,"clickState":3}},"do":[{"idleSeconds":42}]}]})");
    auto source = events::create_source();
    ASSERT_TRUE(source);
    // Sends down and up with the same click count, as the tests on the third click of a series
    // need.
    const auto click = [&](ax::Point at, int state) {
        events::post(*source->mouse(events::Mouse::left_down, at, state));
        events::post(*source->mouse(events::Mouse::left_up, at, state));
    };
    desktop->mark("click");
    // (420, 715) lies in the child, which spans 410 to 510 by 710 to 730. The child can take no
    // focus and has no reactions, so focus and "clicked" show the click passing up to the box.
    click({420, 715}, 1);
    EXPECT_EQ(desktop->state()["focused"]["2"], "box")
        << "the nearest focusable ancestor takes focus";
    EXPECT_EQ(desktop->state()["clipboard"], "clicked");
    const auto mice = since_mark(*desktop, "mouse");
    ASSERT_EQ(mice.size(), 2u);
    // An element without an id is named after its parent and its index in it, here child 0 of the
    // box.
    EXPECT_EQ(mice[0]["hit"], "box/0");
    EXPECT_EQ(mice[1]["kind"], "up");
    for (int state : {1, 2, 3})
        click({420, 715}, state);
    EXPECT_EQ(desktop->state()["clipboard"], "tripled");
    // (367, 561) is one point off the trigger's (366, 560) on each axis, within the tolerance of
    // 2. It lies outside the box, and only the third click has the required count.
    for (int state : {1, 2, 3})
        click({367, 561}, state);
    EXPECT_EQ(events::seconds_since_last_input(), 42.0);
}

// Without trust the element calls answer api_disabled, while events can still be created and
// posted but have no effect. The scene also makes mouse events and pointer reads fail, which must
// leave keyboard events working.
TEST(SimDesktop, EventFailuresAndTrust) {
    auto desktop = install(
        R"({"format":"simdesk/1","trusted":false,"processes":[{"pid":2,"name":"Zalo"}],"frontmost":2,
        "events":{"failKinds":["mouse"]},"pointer":{"x":3,"y":4,"readFails":true},
        "apps":[{"pid":2,"focused":"f","windows":[{"children":[{"id":"f","field":{},"value":"a"}]}]}],
        "triggers":[{"when":{"at":100},"do":[{"trusted":true}]}]})");
    EXPECT_FALSE(ax::is_process_trusted());
    // The handle itself can be created without trust; it is the calls made through it that are
    // refused.
    const Element zalo = app(2);
    EXPECT_EQ(ax::copy_attribute(zalo, "AXRole").error(), Error::api_disabled);
    EXPECT_EQ(ax::set_attribute(zalo, "AXFrontmost", true), Error::api_disabled);
    EXPECT_EQ(ax::is_attribute_settable(zalo, "AXFrontmost").error(), Error::api_disabled);
    EXPECT_EQ(ax::perform_action(zalo, "AXPress"), Error::api_disabled);

    auto source = events::create_source();
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->mouse(events::Mouse::left_down, {1, 1}));
    EXPECT_FALSE(source->pointer_location());
    press(events::k_key_v, events::k_flag_command);
    // The event is journalled even though it was dropped, so a test can tell a lost key from one
    // that was never sent.
    EXPECT_EQ(since_mark(*desktop, "key")[0]["dropped"], true);
    EXPECT_EQ(desktop->state()["fields"]["f"], "a") << "a dropped paste changes nothing";

    // The timed trigger grants trust at 100 ms. The handle created before that is used again and
    // now answers.
    platform::clock::sleep(100ms);
    EXPECT_TRUE(ax::is_process_trusted());
    EXPECT_EQ(text_of(zalo, "AXRole"), "AXApplication");

    // This installs a second desktop for the platform calls; the variable above still refers to
    // the first one.
    install(R"({"format":"simdesk/1","events":{"sourceFails":true}})");
    EXPECT_FALSE(events::create_source());
}

// Runs one scene along its clock: the press at 0 ms, its delayed trigger at 120 and two timed
// triggers at 1000. After that come triggers without a delay, which have taken effect by the time
// the call that set them off returns.
TEST(SimDesktop, TriggersApplyInDueOrder) {
    auto desktop = install(R"({"format":"simdesk/1","processes":[{"pid":4,"name":"Zalo"}],
        "apps":[{"pid":4,"electron":{"on":"AXManualAccessibility"},"windows":[{"children":[
           {"id":"copy","role":"AXButton","description":"Sao chép","actions":["AXPress"],
            "on":{"AXPress":[{"clipboard":"from the reaction"}]}},
           {"id":"late","role":"AXStaticText","value":"late","hidden":true},
           {"id":"box","field":{}}]}]}],
        "triggers":[
          {"when":{"action":{"el":"copy","name":"AXPress"}},"afterMs":120,"do":[{"clipboard":"copied"}]},
          {"when":{"at":1000},"do":[{"show":"late"},{"clipboard":"first"}]},
          {"when":{"at":1000},"do":[{"clipboard":"second"}]},
          {"when":{"set":{"pid":4,"el":"app","attr":"AXEnhancedUserInterface","value":false}},"do":[{"removeProcess":4}]},
          {"when":{"set":{"pid":4,"el":"box","attr":"AXValue"}},"do":[{"setChildren":{"el":"box","children":[{"id":"fresh","value":"new"}]}}]},
          {"when":{"key":{"code":1}},"do":[{"addProcess":{"pid":9,"name":"VoiceOver"}}]}]})");
    // Reads the clipboard as a command-line caller would; the installed desktop answers the
    // command from its scene.
    const auto pbpaste = [] { return platform::process::run({"/usr/bin/pbpaste"})->out; };
    EXPECT_EQ(ax::set_attribute(app(4), "AXManualAccessibility", true),
              Error::success); // opens the gate at once
    const Element w = window(4);
    // The press has two effects on the clipboard. The element's own reaction writes at once, and
    // the trigger with afterMs 120 overwrites it later.
    EXPECT_EQ(ax::perform_action(kids(w)[0], "AXPress"), Error::success);
    EXPECT_EQ(pbpaste(), "from the reaction") << "element reactions run at once";
    platform::clock::sleep(119ms);
    EXPECT_EQ(pbpaste(), "from the reaction");
    platform::clock::sleep(1ms);
    EXPECT_EQ(pbpaste(), "copied");

    // "late" is hidden and so is not listed; the two children are the button and the box.
    EXPECT_EQ(kids(w).size(), 2u);
    // 120 + 880 = 1000 ms, when both timed triggers fall due. The first shows "late" and writes
    // "first", and the second then overwrites it.
    desktop->advance_clock(880ms);
    EXPECT_EQ(kids(w).size(), 3u);
    EXPECT_EQ(pbpaste(), "second") << "ties apply in scene order";

    // Showing "late" moved the box from index 1 to index 2, since shown elements take their place
    // in scene order.
    const Element box = kids(w)[2];
    // This trigger names no value, so any write to the box's AXValue sets it off.
    EXPECT_EQ(ax::set_attribute(box, "AXValue", "x"), Error::success);
    const auto fresh = kids(box);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(text_of(fresh[0]), "new");

    press(1, 0);
    EXPECT_EQ(platform::process::run({"pgrep", "-x", "VoiceOver"})->out, "9\n");
    EXPECT_EQ(platform::process::run({"pgrep", "-x", "VoiceOver"})->exit_code, 0);
    // Here the trigger asks for false, so writing true must leave the process running. The next
    // write matches and removes it.
    EXPECT_EQ(ax::set_attribute(app(4), "AXEnhancedUserInterface", true), Error::success);
    EXPECT_EQ(platform::process::run({"pgrep", "-x", "Zalo"})->exit_code, 0)
        << "the value does not match";
    EXPECT_EQ(ax::set_attribute(app(4), "AXEnhancedUserInterface", false), Error::success);
    EXPECT_EQ(platform::process::run({"pgrep", "-x", "Zalo"})->exit_code, 1);
    EXPECT_EQ(ax::copy_attribute(app(4), "AXRole").error(), Error::cannot_complete)
        << "the app's process is gone";
}

// A handle stands for one element of one loaded scene. Hiding suspends it, showing revives it, and
// replacing the children or the scene ends it for good.
TEST(SimDesktop, StaleHandlesAnswerInvalidElement) {
    auto desktop = install(R"({"format":"simdesk/1","processes":[{"pid":1,"name":"Slack"}],
        "apps":[{"pid":1,"windows":[{"children":[{"id":"a","title":"A","children":[{"id":"b","title":"B"}]},{"id":"c"}]}]}],
        "triggers":[{"when":{"key":{"code":1}},"repeat":true,"do":[{"hide":"a"}]},
                    {"when":{"key":{"code":2}},"repeat":true,"do":[{"show":"a"}]},
                    {"when":{"key":{"code":3}},"do":[{"setChildren":{"el":"a","children":[{"title":"B2"}]}}]}]})");
    const Element a = kids(window(1))[0];
    const Element b = kids(a)[0];
    press(1, 0);
    EXPECT_EQ(ax::copy_attribute(a, "AXTitle").error(), Error::invalid_element);
    EXPECT_EQ(ax::copy_attribute(b, "AXTitle").error(), Error::invalid_element)
        << "inside a hidden element";
    // With "a" hidden, "c" is the one child left.
    EXPECT_EQ(kids(window(1)).size(), 1u);
    press(2, 0);
    EXPECT_EQ(text_of(b, "AXTitle"), "B") << "shown again, the same element";
    press(3, 0);
    EXPECT_EQ(ax::copy_attribute(b, "AXTitle").error(), Error::invalid_element)
        << "replaced children";
    // The parent survives the replacement: its handle still lists children, and the new child
    // names that same element as its parent.
    EXPECT_EQ(text_of(kids(a)[0], "AXTitle"), "B2");
    EXPECT_EQ(*ax::copy_attribute(kids(a)[0], "AXParent")->get_if<Element>(), a);

    // The new scene has an application with the same pid, yet the old handle must not resolve to
    // anything in it.
    desktop->load_scene(
        R"({"format":"simdesk/1","processes":[{"pid":1,"name":"Slack"}],"apps":[{"pid":1}]})");
    EXPECT_EQ(ax::copy_attribute(a, "AXTitle").error(), Error::invalid_element)
        << "a replaced scene";
}

// Gives each application one peculiarity, then moves the frontmost application and the focus by
// attribute writes and watches the state follow.
TEST(SimDesktop, ApplicationsFrontmostAndFocus) {
    auto desktop = install(R"({"format":"simdesk/1","self":{"pid":77},"frontmost":1,
        "processes":[{"pid":1,"name":"Slack"},{"pid":2,"name":"Zalo"},{"pid":3,"name":"WhatsApp"},{"pid":4,"name":"Busy"}],
        "apps":[{"pid":1,"focusedWindow":"second","focused":"box","windows":[{"id":"first"},{"id":"second","children":[{"id":"box","field":{}}]}]},
                {"pid":2,"createFails":true},{"pid":3,"attrs":{"AXFrontmost":{"number":1}},"focusedWindow":{"value":"not a window"}},
                {"pid":4,"unresponsive":true}]})");
    // Called directly because app() would dereference the error. For an unresponsive or unknown
    // pid the handle is created and the first read fails instead.
    EXPECT_EQ(ax::application(2).error(), Error::failure);
    EXPECT_EQ(ax::copy_attribute(app(4), "AXRole").error(), Error::cannot_complete);
    EXPECT_EQ(ax::copy_attribute(app(555), "AXRole").error(), Error::cannot_complete)
        << "no such app";
    EXPECT_EQ(*ax::copy_attribute(app(3), "AXFrontmost")->get_if<std::int64_t>(), 1)
        << "a pinned wrong type";
    // The scene may pin the focused window to any value, so a caller cannot rely on getting an
    // element.
    EXPECT_EQ(ax::copy_attribute(app(3), "AXFocusedWindow")->kind(), ax::Kind::string);

    const Element slack = app(1);
    EXPECT_EQ(*ax::copy_attribute(slack, "AXFrontmost")->get_if<bool>(), true);
    EXPECT_EQ(text_of(window(1), "AXRole"), "AXWindow");
    const Element box = kids(window(1))[0];
    EXPECT_EQ(*ax::copy_attribute(window(1), "AXFocusedUIElement")->get_if<Element>(), box);
    // The first entry of AXWindows is "first", while the focused box sits in "second". A window
    // without the focus inside it knows the attribute but has no value for it.
    EXPECT_EQ(
        ax::copy_attribute(el((*ax::copy_attribute(slack, "AXWindows")->get_if<Value::Array>())[0]),
                           "AXFocusedUIElement")
            .error(),
        Error::no_value)
        << "the focus is not inside the first window";

    // The scene's self entry sets the pid the test process appears to have. That pid can be made
    // frontmost although it has no entry under apps, and the state names it "self" instead of
    // giving the number.
    EXPECT_EQ(platform::process::own_pid(), 77);
    EXPECT_EQ(ax::set_attribute(app(77), "AXFrontmost", true), Error::success);
    EXPECT_EQ(desktop->state()["frontmost"], "self");
    EXPECT_EQ(*ax::copy_attribute(slack, "AXFrontmost")->get_if<bool>(), false);
    EXPECT_EQ(ax::set_attribute(slack, "AXFocusedUIElement", box), Error::success);
    // window(1) is "second", so the focus moves from the box to the window around it.
    EXPECT_EQ(ax::set_attribute(slack, "AXFocusedUIElement", window(1)), Error::success);
    EXPECT_EQ(desktop->state()["focused"]["1"], "second");
    // A focus target must be an element, so text fails as a wrong value. AXRole fails differently
    // because the attribute cannot be written at all.
    EXPECT_EQ(ax::set_attribute(slack, "AXFocusedUIElement", "text"), Error::failure);
    EXPECT_EQ(ax::set_attribute(slack, "AXRole", "AXButton"), Error::attribute_unsupported);
}

// Checks three views of the same run: the journal in memory, the journal file and the state file.
TEST(SimDesktop, JournalStateAndTheClock) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("sim_desktop_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // JSON has no number for NaN, so the scene spells it as a string.
    auto desktop = install(R"({"format":"simdesk/1","journal":{"level":"all"},"idleSeconds":"NaN",
        "processes":[{"pid":1,"name":"Slack"}],"apps":[{"pid":1,"windows":[{"title":"t"}]}],
        "displays":[{"x":0,"y":0,"w":2880,"h":1800,"scale":2},{"x":-1366,"y":0,"w":1366,"h":768}],"pointer":{"x":-10,"y":5}})");
    ASSERT_TRUE(desktop->set_journal_file(dir / "journal.jsonl"));
    ASSERT_TRUE(desktop->set_state_file(dir / "state.json"));

    desktop->mark("begin");
    EXPECT_EQ(platform::clock::now_ms(), 0);
    platform::clock::sleep(300ms);
    EXPECT_EQ(platform::clock::now_ms(), 300) << "a virtual pause advances the clock at once";
    // Accounts for three of the journal lines: creating the application handle, reading its
    // focused window and reading the title.
    EXPECT_EQ(text_of(window(1), "AXTitle"), "t");
    EXPECT_TRUE(std::isnan(events::seconds_since_last_input()));
    events::warp_pointer({12, 34});
    desktop->mark("end");

    std::vector<std::string> kinds;
    bool inside = false;
    const Json report = desktop->report();
    for (const Json& line : report["journal"]) {
        // The "begin" mark opens the stretch to collect and the "end" mark closes it; the marks
        // themselves are not collected.
        if (line["ev"] == "mark")
            inside = line["label"] == "begin";
        else if (inside)
            kinds.push_back(line["ev"]);
    }
    // Reading the clock leaves no line; the list starts with the sleep.
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"sleep", "createApp", "read", "read", "idleRead", "warp"}));

    std::ifstream journal(dir / "journal.jsonl");
    std::string line;
    std::size_t lines = 0;
    while (std::getline(journal, line)) {
        EXPECT_TRUE(Json::accept(line)) << line;
        ++lines;
    }
    // Six collected lines plus the two marks make eight.
    EXPECT_EQ(lines, kinds.size() + 2);
    std::ifstream state_file(dir / "state.json");
    // The state file holds one complete JSON document with the latest state, unlike the journal,
    // which has one document per line.
    const Json state = Json::parse(state_file);
    EXPECT_EQ(state["pointer"], (Json{{"x", 12.0}, {"y", 34.0}})) << "rewritten after the warp";
    EXPECT_EQ(state["t"], 300);
    // The focused window and the title are the two requests counted for pid 1; creating the handle
    // is not among them.
    EXPECT_EQ(state["axRequests"]["1"], 2);

    const auto displays = platform::display::displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].x, -1366);
    events::warp_pointer({800, 100});
    EXPECT_EQ(*platform::display::pointer_physical(), (ax::Point{1600, 200}))
        << "points times the display's scale";
    // The second display lies left of the origin and gives no scale, so points and pixels agree
    // there.
    events::warp_pointer({-10, 5});
    EXPECT_EQ(*platform::display::pointer_physical(), (ax::Point{-10, 5}));
    std::filesystem::remove_all(dir);
}

// A day of reads: what report() keeps stays within its bound, newest lines first and in order,
// while the journal file still gets every line.
TEST(SimDesktop, JournalInMemoryKeepsTheNewestWithinItsBound) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("sim_desktop_bound_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto desktop = install(R"({"format":"simdesk/1"})");
    ASSERT_TRUE(desktop->set_journal_file(dir / "journal.jsonl"));
    const std::string filler(1000, 'x');
    // Each line is longer than its 1000 character filler, so the marks together come to more than
    // three times the bound and force old lines out.
    const int marks = static_cast<int>(3 * platform::sim::k_journal_memory_bytes / filler.size());
    for (int i = 0; i < marks; ++i)
        desktop->mark(std::to_string(i) + " " + filler);

    const Json journal = desktop->report()["journal"];
    std::size_t bytes = 0;
    for (const Json& line : journal)
        bytes += line.dump().size();
    EXPECT_LE(bytes, platform::sim::k_journal_memory_bytes);
    // The slack is two lines of about 1100 bytes. Keeping much less than the bound would therefore
    // fail as surely as keeping too much.
    EXPECT_GT(bytes, platform::sim::k_journal_memory_bytes - 2 * (filler.size() + 100))
        << "only what the bound needs is dropped";
    ASSERT_GT(journal.size(), 2u);
    EXPECT_EQ(journal.back()["label"], std::to_string(marks - 1) + " " + filler);
    // Sequence numbers without a gap show that lines were dropped from the old end only, not from
    // the middle.
    for (std::size_t i = 1; i < journal.size(); ++i)
        EXPECT_EQ(journal[i]["seq"], journal[i - 1]["seq"].get<std::uint64_t>() + 1);

    std::ifstream file(dir / "journal.jsonl");
    std::string line;
    int lines = 0;
    while (std::getline(file, line))
        ++lines;
    EXPECT_EQ(lines, marks) << "every mark";

    ASSERT_TRUE(desktop->load_scene(R"({"format":"simdesk/1"})"));
    EXPECT_EQ(desktop->report()["journal"].size(), 1u) << "a new scene starts the memory anew";
    std::filesystem::remove_all(dir);
}

// Four threads walk the tree while the main thread loads the same scene 50 times. Readers may lose
// an element at any point, but they must see that as invalid_element.
TEST(SimDesktop, ScenesCanBeReplacedWhileReadersRun) {
    const std::string scene = R"({"format":"simdesk/1","processes":[{"pid":1,"name":"Slack"}],
        "apps":[{"pid":1,"windows":[{"title":"t","children":[{"title":"a"},{"title":"b"}]}]}]})";
    auto desktop = install(scene);
    // Atomic because the four readers count into it concurrently.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto slack = ax::application(1);
                auto w = slack ? ax::copy_attribute(*slack, "AXFocusedWindow")
                               : std::unexpected(Error::failure);
                // A round in which the application or window could not be read is skipped, not
                // counted; the check is about the children's titles.
                if (!w) continue;
                for (const Element& child : kids(*w->get_if<Element>())) {
                    auto title = ax::copy_attribute(child, "AXTitle");
                    // A handle of a replaced scene answers invalid_element, never anything else.
                    if (!title && title.error() != Error::invalid_element) ++unexpected;
                }
                // The pause is virtual, so it also advances the shared clock while scenes are
                // being replaced.
                platform::clock::sleep(1ms);
            }
        });
    }
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(desktop->load_scene(scene));
    // The readers hold references to locals of this test, so they have to finish before the count
    // is read and the test returns.
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(unexpected, 0);
}

// The replacement is a plain group with the id "list", so the scroll target's name still finds an
// element, but one that is no longer a virtual list.
TEST(SimDesktop, AScrollAreaWhoseListWasReplacedScrollsNothing) {
    auto desktop =
        install(R"({"format":"simdesk/1","processes":[{"pid":1,"name":"Slack"}],"frontmost":1,
        "apps":[{"pid":1,"windows":[{"children":[{"id":"area","frame":{"x":0,"y":0,"w":100,"h":100},"scroll":{"target":"list","value":true},
          "children":[{"id":"list","frame":{"x":0,"y":0,"w":100,"h":100},"virtual":{"rows":[{},{},{},{},{},{},{}]}}]}]}]}],
        "triggers":[{"when":{"key":{"code":1}},"do":[{"setChildren":{"el":"area","children":[{"id":"list","role":"AXGroup"}]}}]}]})");
    press(1, 0);
    auto source = events::create_source();
    // Lands inside the area, so the scroll is attempted with its list gone. It must come back
    // quietly; the state read at the end shows that no list appeared.
    events::post(*source->scroll_lines(8, ax::Point{50, 50}));
    const Element area = kids(window(1))[0];
    EXPECT_EQ(ax::set_attribute(area, "AXValue", 0.5), Error::failure);
    // With no virtual list left the entry is an empty object, not null.
    EXPECT_EQ(desktop->state()["lists"], Json::object());
}
