// Batched accessibility reads: the desktop's round-trip cost and count, what an operation keeps
// of what it read, and that the readers answer the same with and without batching.
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "conversations/ax_reads.hpp"
#include "conversations/chat_cmds.hpp"
#include "platform/ax.hpp"
#include "platform/clock.hpp"
#include "scene_support.hpp"

namespace {

using framework::Json;
using scene_support::SceneTest;
namespace pax = platform::ax;

// The smallest scene these tests need: one app with pid 7, one window, two children that lack
// different attributes. Keys in `extra` are set whole at the top level, not merged, so passing
// "apps" would replace the window.
Json small_scene(Json extra = Json::object()) {
    Json scene = Json::parse(R"({"format":"simdesk/1","processes":[{"pid":7,"name":"Slack"}],
        "apps":[{"pid":7,"windows":[{"id":"w","role":"AXWindow","title":"t","children":[
            {"id":"a","role":"AXStaticText","value":"one","description":"first"},
            {"id":"b","role":"AXButton","title":"two"}]}]}]})");
    for (auto& item : extra.items())
        scene[item.key()] = item.value();
    return scene;
}

class RoundTrips : public SceneTest {
protected:
    // Costs one round trip, for the focused window; making the application element is free. Tests
    // that count from a later point therefore take their starting value after this call.
    pax::Element window() {
        auto app = pax::application(7);
        EXPECT_TRUE(app);
        auto w = pax::copy_attribute(*app, "AXFocusedWindow");
        EXPECT_TRUE(w && w->get_if<pax::Element>());
        return *w->get_if<pax::Element>();
    }
    std::uint64_t trips() const { return m_desk->round_trips(); }
};

TEST_F(RoundTrips, EachRequestIsOneTripSpentOnTheVirtualClock) {
    load(small_scene({{"roundTripMicros", 2500}}));
    const auto w = window(); // one trip: the focused window
    EXPECT_EQ(trips(), 1u);
    (void)pax::copy_attribute(w, "AXTitle");
    (void)pax::is_attribute_settable(w, "AXValue");
    (void)pax::copy_attribute(w, "AXNoSuchThing"); // a refused request still went to the app
    EXPECT_EQ(trips(), 4u);
    EXPECT_EQ(platform::clock::now_ms(), 10); // 4 × 2.5 ms

    constexpr std::array<std::string_view, 3> names = {"AXTitle", "AXRole", "AXNoSuchThing"};
    auto many = pax::copy_attributes(w, names);
    // The batch can fail as a whole, and so can each name in it: results come back in the order of
    // the names, and the unsupported one holds its error in its own slot without spoiling the
    // other two.
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 3u);
    EXPECT_EQ(*(*many)[0], pax::Value("t"));
    EXPECT_EQ(*(*many)[1], pax::Value("AXWindow"));
    EXPECT_EQ((*many)[2].error(), pax::Error::attribute_unsupported);
    EXPECT_EQ(trips(), 5u);
    EXPECT_EQ(platform::clock::now_ms(), 12); // the half millisecond is carried, not lost

    // The control surface changes the cost from now on; the count stays.
    m_desk->set_round_trip_micros(0);
    (void)pax::copy_attribute(w, "AXTitle");
    // A sixth trip at no cost: the clock stands still while the count goes on to 6.
    EXPECT_EQ(platform::clock::now_ms(), 12);
    EXPECT_EQ(m_desk->report()["roundTrips"], 6);
}

TEST_F(RoundTrips, SceneRefusesACostOutOfRange) {
    // One below the range, one above a million, and a number given as text. The error has to name
    // the key, so that whoever writes a scene can find the bad entry.
    for (const Json& cost : {Json(-1), Json(1'000'001), Json("80")}) {
        auto desk = std::make_shared<platform::sim::Desktop>();
        auto loaded = desk->load_scene(small_scene({{"roundTripMicros", cost}}).dump());
        ASSERT_FALSE(loaded) << cost;
        EXPECT_NE(loaded.error().find("scene.roundTripMicros"), std::string::npos)
            << loaded.error();
    }
}

TEST_F(RoundTrips, AnElementIsAskedOnceUntilItsChildrenAreForgotten) {
    load(small_scene());
    const auto w = window();
    const auto before = trips();
    // Reads remembers what it fetched. The first question about an element brings its attributes
    // and children in one batch, and later ones are answered from memory. An absent attribute is
    // remembered as well, otherwise the "-" answers below would cost further trips.
    morvik_lib::ax::Reads reads;
    std::vector<std::string> seen;
    EXPECT_EQ(reads.string(w, "AXTitle"), "t");
    EXPECT_EQ(reads.string(w, "AXRole"), "AXWindow");
    reads.for_each_child(w, [&](const pax::Element& child) {
        seen.push_back(reads.string(child, "AXValue").value_or("-"));
        seen.push_back(reads.string(child, "AXTitle").value_or("-"));
        seen.push_back(reads.string(child, "AXDescription").value_or("-"));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "-", "first", "-", "two", "-"}));
    EXPECT_EQ(trips() - before, 3u); // the window and its two children, one batch each

    // Drops the window's child list but keeps its other attributes, so the walk costs one trip and
    // the title none: 3 + 1 = 4.
    reads.forget_children(w);
    std::size_t children = 0;
    reads.for_each_child(w, [&](const pax::Element&) { ++children; });
    EXPECT_EQ(children, 2u);
    EXPECT_EQ(reads.string(w, "AXTitle"), "t");
    EXPECT_EQ(trips() - before, 4u); // only the children were asked again
}

TEST_F(RoundTrips, WithoutBatchedReadsEachAttributeIsAskedAloneAndOnce) {
    load(small_scene({{"batchedReads", false}}));
    const auto w = window();
    constexpr std::array<std::string_view, 1> names = {"AXTitle"};
    EXPECT_EQ(pax::copy_attributes(w, names).error(), pax::Error::not_implemented);
    // Taken after the refused batch above, so that call does not enter the count.
    const auto before = trips();
    morvik_lib::ax::Reads reads;
    EXPECT_EQ(reads.string(w, "AXTitle"), "t");
    EXPECT_EQ(reads.string(w, "AXTitle"), "t");
    EXPECT_EQ(reads.string(w, "AXRole"), "AXWindow");
    // Three questions, two trips: the second title comes from memory even when attributes are read
    // singly.
    EXPECT_EQ(trips() - before, 2u);
}

// The same read on the same scene, batched and not: same answer, same journal, fewer trips.
struct Case {
    const char* scene; // a fixture, or the demo desktop
    const char*
        scope; // read_conversation's scope, "full" for read_thread_full, "insert" for insert_text
    const char* app = "slack";
    const char* variant = ""; // a named change to the scene (see `vary`)
};

// The paths a plain fixture does not take: a highlighted text, Zalo's select mode, selected rows.
void vary(std::string_view variant, Json& scene) {
    // Edits the parsed scene before it is loaded. The function returns void because FAIL leaves it
    // with a plain return.
    if (variant.empty()) return;
    if (variant == "highlight")
        scene_support::at_text_id(scene, "t-lan")["selectedText"] = "họp nhé";
    else if (variant == "selectmode")
        scene_support::at_id(scene, "toolbar").erase("hidden");
    else if (variant == "selectrows") {
        for (const char* id : {"r1", "r3"})
            scene_support::at_id(scene, id)["with"]["selected"] = true;
    } else
        FAIL() << "unknown variant " << variant;
}

// Stable test names: the case's app, scene, scope and variant, letters and digits only.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name =
        std::string(info.param.app) + "_" + info.param.scene + "_" + info.param.scope;
    if (*info.param.variant) name += std::string("_") + info.param.variant;
    // GoogleTest accepts only letters, digits and underscores in a parameter name, so
    // "slack_read.json" with scope "auto" becomes "slack_slack_read_json_auto". The cast matters
    // because isalnum is undefined for negative char values.
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Runs one case on a freshly loaded scene and boils the run down to an Outcome that can be
// compared. Loading anew for each run keeps what the first one did, such as inserted text, away
// from the second.
class SameAnswer : public SceneTest, public ::testing::WithParamInterface<Case> {
protected:
    struct Outcome {
        std::string answer;
        std::vector<Json> journal;
        std::uint64_t trips = 0;
    };
    Outcome read(bool batched) {
        const Case c = GetParam();
        // Fixtures and the demo desktop are both changed in memory; batchedReads is set after the
        // variant, so it is the one difference between the two runs.
        Json scene =
            std::string_view(c.scene) == "demo"
                ? scene_support::read_json(std::string(MORVIK_SOURCE_DIR) + "/demo/desktop.json")
                : scene_support::fixture(c.scene);
        vary(c.variant, scene);
        scene["batchedReads"] = batched;
        load(scene);
        std::expected<Json, std::string> answer;
        if (std::string_view(c.scope) == "insert") {
            answer = morvik_lib::chat_cmds::insert_text(c.app, "Vâng", "auto", true);
        } else if (std::string_view(c.scope) == "full") {
            // The function returning 1 and the empty callback give both runs the same
            // surroundings, so a difference in the answer comes from the reads.
            answer = morvik_lib::chat_cmds::read_thread_full(
                c.app, 1, [] { return std::uint64_t{1}; }, [](const auto&) {});
        } else {
            answer = morvik_lib::chat_cmds::read_conversation(c.app, c.scope);
        }
        Outcome out;
        // Success and failure are folded into one string so that they compare alike; the test
        // relies on the "error: " prefix to tell them apart.
        out.answer = answer ? answer->dump() : "error: " + answer.error();
        for (auto& line : since_mark()) {
            // Without "seq" the lines compare by what happened, not by their numbering.
            line.erase("seq");
            out.journal.push_back(line);
        }
        out.trips = m_desk->round_trips();
        return out;
    }
};

TEST_P(SameAnswer, BatchedReadAnswersAsTheUnbatchedOne) {
    const auto unbatched = read(false);
    const auto batched = read(true);
    // Without this check, two runs failing in the same way would pass as agreement.
    EXPECT_FALSE(unbatched.answer.starts_with("error: "))
        << unbatched.answer; // a read that did its work
    EXPECT_EQ(batched.answer, unbatched.answer);
    EXPECT_EQ(batched.journal, unbatched.journal);
    // At most as many, not strictly fewer: the promise is that batching costs nothing extra, not
    // that it helps in each scene.
    EXPECT_LE(batched.trips, unbatched.trips);
}

// Rows with two fields use the slack app and no variant. Test names are built from the four fields
// and must be unique, so a new row has to differ in at least one of them, beyond punctuation.
INSTANTIATE_TEST_SUITE_P(
    Scenes, SameAnswer,
    ::testing::Values(Case{"demo", "auto"}, Case{"demo", "channel"}, Case{"demo", "thread"},
                      Case{"demo", "full"}, Case{"slack_read.json", "auto"},
                      Case{"slack_read.json", "channel"}, Case{"slack_read.json", "thread"},
                      Case{"slack_focus.json", "channel"}, Case{"slack_thread.json", "auto"},
                      Case{"slack_thread.json", "full"}, Case{"slack_gate.json", "auto"},
                      Case{"virtual_list.json", "full"}, Case{"demo", "entire", "zalo"},
                      Case{"demo", "selected", "zalo"}, Case{"demo", "entire", "whatsapp"},
                      Case{"demo", "insert", "zalo"}, Case{"demo", "insert", "whatsapp"},
                      Case{"zalo_read.json", "entire", "zalo"},
                      Case{"zalo_read.json", "auto", "zalo", "highlight"},
                      Case{"zalo_read.json", "entire", "zalo", "selectmode"},
                      Case{"zalo_insert.json", "insert", "zalo"},
                      Case{"zalo_insert.json", "insert", "zalo", "highlight"},
                      Case{"whatsapp_chat.json", "entire", "whatsapp"},
                      Case{"whatsapp_chat.json", "selected", "whatsapp", "selectrows"},
                      Case{"whatsapp_group.json", "auto", "whatsapp"},
                      Case{"whatsapp_profile.json", "entire", "whatsapp"},
                      Case{"whatsapp_chat.json", "insert", "whatsapp"}),
    case_name);

} // namespace
