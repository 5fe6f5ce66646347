// The scene loader: what it accepts, what it refuses (with the key path), and the exact trees
// its macros stand for.
#include <gtest/gtest.h>

#include <string>

#include "platform/ax.hpp"
#include "platform/desktop.hpp"

using platform::ax::Element;
using platform::ax::Value;
namespace ax = platform::ax;

namespace {

// Takes the members of the top-level object without their braces and puts the required format key
// in front. Cases about the format key itself spell out the whole text instead.
std::string scene_with(const std::string& apps_and_more) {
    return R"({"format":"simdesk/1",)" + apps_and_more + "}";
}

// Uses a desktop of its own that is never installed, so the platform calls do not see it. An
// accepted scene gives "loaded", which matches no expected error and so fails the comparison
// visibly.
std::string load_error(const std::string& text) {
    platform::sim::Desktop desktop;
    auto loaded = desktop.load_scene(text);
    return loaded ? std::string("loaded") : loaded.error();
}

// Makes the loaded scene the one the platform calls read. A refusal is recorded, and the desktop
// is installed all the same.
std::shared_ptr<platform::sim::Desktop> install(const std::string& text) {
    auto desktop = std::make_shared<platform::sim::Desktop>();
    auto loaded = desktop->load_scene(text);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    platform::install(desktop);
    return desktop;
}

std::string string_attr(const Element& e, const char* name) {
    auto v = ax::copy_attribute(e, name);
    if (!v) return "<" + std::string(ax::error_name(v.error())) + ">";
    const std::string* s = v->get_if<std::string>();
    return s ? *s : "<not text>";
}

// An element whose children cannot be read looks like a leaf, which is what lets outline() end its
// recursion there.
std::vector<Element> children(const Element& e) {
    std::vector<Element> out;
    auto v = ax::copy_attribute(e, "AXChildren");
    if (!v) return out;
    for (const Value& item : *v->get_if<Value::Array>())
        out.push_back(*item.get_if<Element>());
    return out;
}

// "role[title|description|value](children…)" of a subtree, to compare whole trees at once.
std::string outline(const Element& e) {
    // The result reads like "AXGroup Subrole=AXDocument [AXButton Title=Ann]": the role, the text
    // attributes that are present, then the children in brackets.
    std::string out = string_attr(e, "AXRole");
    for (const char* attr : {"AXSubrole", "AXTitle", "AXDescription", "AXValue"}) {
        auto v = ax::copy_attribute(e, attr);
        // Missing attributes and values that are not text are skipped, so a number in AXValue
        // would not show up in an outline. Adding 2 to the name skips its "AX" prefix.
        if (v && v->get_if<std::string>())
            out += std::string(" ") + (attr + 2) + "=" + *v->get_if<std::string>();
    }
    const auto kids = children(e);
    if (!kids.empty()) {
        out += " [";
        for (std::size_t i = 0; i < kids.size(); ++i)
            out += (i ? ", " : "") + outline(kids[i]);
        out += "]";
    }
    return out;
}

// Asks for the focused window. The scenes that use this give each application a single window and
// name no other focus, so that is the one returned.
Element first_window(std::int32_t pid) {
    auto app = ax::application(pid);
    auto w = ax::copy_attribute(*app, "AXFocusedWindow");
    return *w->get_if<Element>();
}

} // namespace

TEST(SceneLoader, RefusesBadScenesNamingTheKeyPath) {
    // The misspelt key sits in the second child, so the expected path has to count to children[1].
    const std::string window =
        R"({"pid":1,"windows":[{"id":"w","children":[{"role":"AXGroup"},{"titel":"x"}]}]})";
    // The label in the first member is printed when a case fails, because the scene texts are hard
    // to tell apart.
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    // Messages are compared whole, so a change of wording or of a path breaks its case. Mistakes
    // in macro parameters are reported at the key the scene's author wrote, not in the expanded
    // tree. The dangling AXParent reference is the exception to key paths: it names the element,
    // and "w0" is the name given to a window without an id.
    const std::vector<Case> cases = {
        {"format missing", R"({"trusted":true})", "scene.format: required"},
        {"wrong format", R"({"format":"simdesk/2"})", "scene.format: expected \"simdesk/1\""},
        {"unknown top-level key", scene_with(R"("trustd":true)"), "scene.trustd: unknown key"},
        {"unknown nested key", scene_with(R"("apps":[)" + window + "]"),
         "scene.apps[0].windows[0].children[1].titel: unknown key"},
        {"unknown macro parameter",
         scene_with(
             R"("apps":[{"pid":1,"windows":[{"children":[{"use":"slack.row","with":{"athor":"A","text":"t"}}]}]}])"),
         "scene.apps[0].windows[0].children[0].with.athor: unknown key"},
        {"unknown macro", scene_with(R"("apps":[{"pid":1,"windows":[{"use":"slack.rows"}]}])"),
         "scene.apps[0].windows[0].use: unknown macro \"slack.rows\""},
        {"bool of wrong type", scene_with(R"("trusted":"yes")"),
         "scene.trusted: expected true or false"},
        {"pid not an integer", scene_with(R"("apps":[{"pid":1.5}])"),
         "scene.apps[0].pid: expected an integer"},
        {"duplicate key", scene_with(R"("apps":[{"pid":1,"pid":2}])"),
         "scene.apps[0].pid: duplicate key"},
        {"unknown typed form", scene_with(R"("apps":[{"pid":1,"attrs":{"AXValue":{"bogus":1}}}])"),
         "scene.apps[0].attrs.AXValue.bogus: unknown key"},
        {"unknown error name",
         scene_with(R"("apps":[{"pid":1,"attrs":{"AXValue":{"error":"busy"}}}])"),
         "scene.apps[0].attrs.AXValue.error: unknown error name"},
        {"focused names no element", scene_with(R"("apps":[{"pid":1,"focused":"nope"}])"),
         "scene.apps[0].focused: no element \"nope\""},
        {"effect names no element",
         scene_with(R"("triggers":[{"when":{"at":5},"do":[{"show":"ghost"}]}])"),
         "scene.triggers[0].do[0]: no element \"ghost\""},
        {"element value names no element",
         scene_with(
             R"("apps":[{"pid":1,"windows":[{"attrs":{"AXParent":{"element":"nowhere"}}}]}])"),
         "scene: element \"w0\" attribute AXParent names an element that does not exist"},
        {"two apps with one pid", scene_with(R"("apps":[{"pid":1},{"pid":1}])"),
         "scene.apps[1].pid: another app has pid 1"},
        {"virtual list without frame",
         scene_with(
             R"("apps":[{"pid":1,"windows":[{"children":[{"id":"l","virtual":{"rows":[]}}]}]}])"),
         "scene.apps[0].windows[0].children[0].virtual: a virtual list needs a frame (its "
         "viewport)"},
        {"row with its own id",
         scene_with(
             R"("apps":[{"pid":1,"windows":[{"children":[{"id":"l","frame":{"x":0,"y":0,"w":1,"h":1},"virtual":{"rows":[{"id":"r"}]}}]}]}])"),
         "scene.apps[0].windows[0].children[0].virtual.rows[0].id: rows are named <list "
         "id>#<index>"},
        {"timed trigger that repeats",
         scene_with(R"("triggers":[{"when":{"at":5},"repeat":true,"do":[]}])"),
         "scene.triggers[0].repeat: a timed trigger cannot repeat"},
        {"negative delay",
         scene_with(R"("triggers":[{"when":{"key":{"code":9}},"afterMs":-1,"do":[]}])"),
         "scene.triggers[0].afterMs: must not be negative"},
        {"effect with two kinds",
         scene_with(R"("triggers":[{"when":{"at":1},"do":[{"trusted":true,"idleSeconds":1}]}])"),
         "scene.triggers[0].do[0]: expected an object with one effect"},
        {"real clock without a positive scale", scene_with(R"("clock":{"mode":"real","scale":0})"),
         "scene.clock.scale: must be a number from 0.000001 to 1000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(load_error(c.text), c.error) << c.what;
}

TEST(SceneLoader, RefusesInputBeyondItsCaps) {
    // Only the start is compared, since the rest of the message describes the parse error itself.
    EXPECT_TRUE(load_error("{").starts_with("scene: not valid JSON: ")) << load_error("{");

    // 600 levels in a text of 1200 bytes, so it is the depth cap and not the size cap that refuses
    // it.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_EQ(load_error(deep), "scene: nested deeper than 512 levels");

    // 17 x 2^20 characters of clipboard text exceed the cap of 16 x 2^20 = 16777216 bytes. The
    // scene is otherwise well formed, so size is the one reason to refuse it.
    const std::string huge =
        scene_with(R"("clipboard":{"text":")" + std::string(17u << 20, 'a') + R"("})");
    EXPECT_EQ(load_error(huge), "scene: larger than 16777216 bytes");

    // The window counts as an element too. With it, 200000 children make 200001, and the error
    // falls on the last child, index 199999.
    std::string many = R"("apps":[{"pid":1,"windows":[{"children":[)";
    for (int i = 0; i < 200000; ++i)
        many += i ? ",{}" : "{}";
    many += "]}]}]";
    EXPECT_EQ(load_error(scene_with(many)),
              "scene.apps[0].windows[0].children[199999]: more than 200000 elements");

    // One trigger more than the cap allows.
    std::string triggers = R"("triggers":[)";
    for (int i = 0; i < 10001; ++i)
        triggers += std::string(i ? "," : "") + R"({"when":{"at":1},"do":[]})";
    triggers += "]";
    EXPECT_EQ(load_error(scene_with(triggers)), "scene.triggers: more than 10000 triggers");
}

// Loads one scene that uses a wide range of keys, including a non-finite number written as text,
// then checks that a refused load changes nothing.
TEST(SceneLoader, AcceptsAllKeysAndKeepsTheOldSceneOnRefusal) {
    auto desktop = install(scene_with(R"(
        "clock":{"mode":"virtual"},"trusted":true,"self":{"pid":900},
        "pgrep":{"available":true,"overrides":{"Odd":{"stdout":"x\n","exit":0}}},
        "processes":[{"pid":10,"name":"Slack"}],"frontmost":10,
        "apps":[{"pid":10,"electron":{"on":"both","revealAfterMs":0,"hideWhenCleared":true},"createFails":false,
                 "unresponsive":false,"focusedWindow":"main","focused":"box","windowsAnswerFocus":true,
                 "attrs":{"AXTitle":"Slack"},
                 "windows":[{"id":"main","title":"general - Acme - Slack","frame":{"x":0,"y":0,"w":800,"h":600},
                   "children":[{"id":"box","role":"AXTextArea","description":"Message to general",
                                "field":{"settable":true,"onSet":{"store":"other"},"paste":"replace"},
                                "on":{"set:AXValue":[{"clipboard":"seen"}]}}]}]}],
        "clipboard":{"text":"c","readUnavailable":false,"writeError":null},
        "events":{"sourceFails":false,"failKinds":["scroll"]},
        "pointer":{"x":5,"y":6,"readFails":false},
        "displays":[{"x":0,"y":0,"w":2880,"h":1800,"scale":2}],
        "idleSeconds":"inf","installed":{"Zalo":{"pid":20}},"openUrl":{"available":true},
        "triggers":[{"when":{"clipboardRead":{"count":2}},"afterMs":3,"repeat":true,"do":[{"idleSeconds":"NaN"}]}],
        "journal":{"level":"all"})"));
    // These entries show values the scene did not spell out: a field without a value starts as an
    // empty text, and the Electron attribute reads false before anyone has written it.
    const auto state = desktop->state();
    EXPECT_EQ(state["frontmost"], 10);
    EXPECT_EQ(state["fields"]["box"], "");
    EXPECT_EQ(state["focused"]["10"], "box");
    EXPECT_EQ(state["appAttrs"]["10"]["AXManualAccessibility"], false);

    // A number is not accepted for a boolean. The scene is refused as a whole, so the frontmost
    // application is still the one from the first load.
    EXPECT_FALSE(desktop->load_scene(scene_with(R"("trusted":1)")));
    EXPECT_EQ(desktop->state()["frontmost"], 10) << "a refused scene leaves the old one";
}

TEST(SceneLoader, StringsSurviveVerbatim) {
    // U+200E, U+2068/U+2069, U+FFFC, U+00A0 and a private-use glyph, as JSON escapes and raw.
    const std::string label =
        "\u200eMessage from \u2068Bob\u2069, Hi\u00a0all \ufffc \ue123, 9:05, Received in Team";
    // The label is an ordinary literal, so its characters enter the JSON as raw UTF-8 and pass
    // through a macro. The second row's escapes stand in a raw literal, stay as typed and are
    // decoded by the JSON parser. Both routes must give the same kind of result.
    install(scene_with(
        R"("processes":[{"pid":3,"name":"WhatsApp"}],"apps":[{"pid":3,"windows":[{"children":[
        {"use":"wa.row","with":{"label":")" +
        label + R"(","x":10,"y":20}},
        {"role":"AXStaticText","description":"\u200e\ufffc\ue000"}]}]}])"));
    const auto rows = children(first_window(3));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(string_attr(rows[0], "AXDescription"), label);
    EXPECT_EQ(string_attr(rows[1], "AXDescription"), "\u200e\ufffc\ue000");
}

// Compares complete outlines, so an extra, missing or reordered element in a macro's expansion
// fails the test. Callers that search these trees depend on that order.
TEST(SceneLoader, MacrosExpandToTheirDocumentedTrees) {
    install(scene_with(
        R"("processes":[{"pid":1,"name":"Slack"},{"pid":2,"name":"Zalo"},{"pid":3,"name":"WhatsApp"}],
        "apps":[
          {"pid":1,"windows":[{"children":[{"use":"slack.row","with":{"author":"Ann","time":"Today at 9:41 AM","text":["Hello","world"],"id":"r1"}},
                                           {"use":"slack.row","with":{"text":"solo"},"hidden":false}]}]},
          {"pid":2,"windows":[{"children":[{"use":"zalo.row","with":{"side":"peer","sender":"Lan","text":"Chào","time":"09:05","y":100,"avatar":true,"badge":":>","textId":"t1","selectedText":"Ch"}},
                                           {"use":"zalo.row","with":{"side":"own","image":true,"time":"09:06","y":160}}]}]},
          {"pid":3,"windows":[{"children":[{"use":"wa.row","with":{"label":"message, Hi, 9:05, Received from Bob","selected":true,"x":400,"y":50}}]}]}])"));

    const auto slack = children(first_window(1));
    ASSERT_EQ(slack.size(), 2u);
    // Each string of the text array becomes its own static text inside one group, and the time
    // appears twice: as the link's description and as the text inside the link.
    EXPECT_EQ(outline(slack[0]), "AXGroup [AXGroup Subrole=AXDocument [AXButton Title=Ann, AXLink "
                                 "Description=Today at 9:41 AM [AXStaticText "
                                 "Value=Today at 9:41 AM], AXGroup [AXStaticText Value=Hello, "
                                 "AXStaticText Value=world]], AXGroup "
                                 "Description=Message actions [AXButton Description=Add reaction, "
                                 "AXButton Description=Reply in thread]]");
    // Without an author and a time their button and link are left out, not kept empty. A single
    // string is wrapped in the same group as an array.
    EXPECT_EQ(outline(slack[1]),
              "AXGroup [AXGroup Subrole=AXDocument [AXGroup [AXStaticText Value=solo]], AXGroup "
              "Description=Message actions "
              "[AXButton Description=Add reaction, AXButton Description=Reply in thread]]");

    const auto zalo = children(first_window(2));
    ASSERT_EQ(zalo.size(), 2u);
    EXPECT_EQ(outline(zalo[0]), "AXGroup [AXImage, AXStaticText Value=Lan, AXGroup [AXStaticText "
                                "Value=Chào], AXGroup [AXImage, "
                                "AXStaticText Value=:>], AXStaticText Value=09:05]");
    // An own row has neither avatar nor sender, so the bubble comes first and the image takes the
    // place of the text.
    EXPECT_EQ(outline(zalo[1]), "AXGroup [AXGroup [AXImage], AXStaticText Value=09:06]");
    // Peer text spans 432..692, own image starts at 760.
    const auto bubble_text = children(children(zalo[0])[2])[0];
    // Index 2 is the bubble, after the avatar and the sender. The text starts 20 below the row's y
    // of 100, and 432 + 260 = 692 gives its right edge.
    EXPECT_EQ(*ax::copy_attribute(bubble_text, "AXPosition")->get_if<ax::Point>(),
              (ax::Point{432, 120}));
    EXPECT_EQ(*ax::copy_attribute(bubble_text, "AXSize")->get_if<ax::Size>(), (ax::Size{260, 24}));
    EXPECT_EQ(*ax::copy_attribute(bubble_text, "AXSelectedText")->get_if<std::string>(), "Ch");
    // In the own row the bubble is child 0, and its image again sits 20 below the row: 160 + 20 =
    // 180.
    const auto own_image = children(children(zalo[1])[0])[0];
    EXPECT_EQ(*ax::copy_attribute(own_image, "AXPosition")->get_if<ax::Point>(),
              (ax::Point{760, 180}));

    const auto wa = children(first_window(3));
    ASSERT_EQ(wa.size(), 1u);
    // The selected flag reaches callers as the text "selected" in AXValue; the label goes into the
    // description unchanged.
    EXPECT_EQ(outline(wa[0]),
              "AXStaticText Description=message, Hi, 9:05, Received from Bob Value=selected");
    // The scene gave this row a position but no size, so 420 by 40 comes from the macro.
    EXPECT_EQ(*ax::copy_attribute(wa[0], "AXSize")->get_if<ax::Size>(), (ax::Size{420, 40}));
}

TEST(SceneLoader, TypedValuesKeepTheirKinds) {
    // The kind follows the spelling of the number: 7 is an integer, while 7.0 and 1e2 are floating
    // point although their values are whole. Objects with a single key choose the kinds JSON
    // lacks.
    install(scene_with(
        R"("processes":[{"pid":1,"name":"A"}],"apps":[{"pid":1,"windows":[{"id":"w","attrs":{
        "I":7,"F":7.0,"E":1e2,"B":true,"S":"7","N":null,"P":{"point":[1,2]},"Z":{"size":[3,4]},"R":{"rect":[1,2,3,4]},
        "G":{"range":[5,6]},"O":{"opaque":"data"},"A":{"array":[1,"x"]},"El":{"element":"w"},
        "Gone":{"absent":true},"Busy":{"error":"cannotComplete"}}}]}])"));
    const Element w = first_window(1);
    // Dereferences the read unchecked, so it is for attributes that answer with a value. The two
    // that answer with an error are compared separately below.
    const auto kind = [&](const char* name) { return ax::copy_attribute(w, name)->kind(); };
    EXPECT_EQ(kind("I"), ax::Kind::int64);
    EXPECT_EQ(kind("F"), ax::Kind::f64);
    EXPECT_EQ(kind("E"), ax::Kind::f64);
    EXPECT_EQ(kind("B"), ax::Kind::boolean);
    EXPECT_EQ(kind("S"), ax::Kind::string);
    // A null in the scene is a successful read of an empty value, which differs from "absent",
    // where the read fails as an unsupported attribute.
    EXPECT_EQ(kind("N"), ax::Kind::none);
    EXPECT_EQ(kind("P"), ax::Kind::point);
    EXPECT_EQ(kind("Z"), ax::Kind::size);
    EXPECT_EQ(kind("R"), ax::Kind::rect);
    EXPECT_EQ(kind("G"), ax::Kind::range);
    EXPECT_EQ(kind("O"), ax::Kind::opaque);
    EXPECT_EQ(kind("A"), ax::Kind::array);
    // The reference names the window that holds the attribute, so an element may point to itself
    // and must compare equal to the handle used for the read.
    EXPECT_EQ(*ax::copy_attribute(w, "El")->get_if<Element>(), w);
    EXPECT_EQ(ax::copy_attribute(w, "Gone").error(), ax::Error::attribute_unsupported);
    EXPECT_EQ(ax::copy_attribute(w, "Busy").error(), ax::Error::cannot_complete);
}

// Guards the demo scene against changes in the loader's rules. It is loaded but not installed, and
// its contents are not examined.
TEST(SceneLoader, TheDemoDesktopLoads) {
    platform::sim::Desktop desktop;
    auto loaded = desktop.load_scene_file(std::string(MORVIK_SOURCE_DIR) + "/demo/desktop.json");
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
}
