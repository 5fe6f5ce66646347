// The lookups over the chat-app table, the descriptors and the contract's defaults.
#include "conversations/channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "conversations/chat_apps.hpp"
#include "platform/desktop.hpp"

namespace {

using namespace morvik_lib::channel;
using framework::Json;
namespace chat_apps = morvik_lib::chat_apps;

// The result of the lookup is dereferenced unchecked, and `find` answers null for an id outside
// the table, so pass only ids whose rows must exist.
const Channel* channel_of(std::string_view id) { return chat_apps::find(id)->channel; }

TEST(ChannelRegistry, LookupIsExact) {
    for (const auto& app : chat_apps::all()) {
        auto found = lookup(app.id);
        ASSERT_TRUE(found);
        // Both sides are pointers, so this asks for the very channel object the row holds, not an
        // equal one.
        EXPECT_EQ(*found, app.channel);
    }
    // Near misses of real ids: wrong case, a blank on either side, nothing at all, and a longer
    // form of "sim". None is trimmed or folded into a match.
    for (std::string id : {"Slack", " slack", "slack ", "", "simulator"}) {
        auto found = lookup(id);
        ASSERT_FALSE(found) << id;
        EXPECT_EQ(found.error().display(), "Unknown channel: " + id);
    }
}

// The descriptors of the rows these tests know, by id, as `list_channels` sends them.
const std::map<std::string, std::string> k_known_descriptors = {
    {"slack",
     R"({"id":"slack","displayName":"Slack","scopes":["auto","channel","thread"],"hasThreads":true,)"
     R"("hasDmGroup":false,"streamsFull":true,"needsStatus":false,"readsReactions":false,"defaultScope":"auto",)"
     R"("keepsPopupOpen":false,"needsAxPermission":true,"platforms":["macos","windows"]})"},
    {"zalo",
     R"({"id":"zalo","displayName":"Zalo","scopes":["auto","selected","entire"],"hasThreads":false,)"
     R"("hasDmGroup":true,"streamsFull":false,"needsStatus":true,"readsReactions":false,"defaultScope":"entire",)"
     R"("keepsPopupOpen":true,"needsAxPermission":false,"platforms":["macos","windows"]})"},
    {"whatsapp",
     R"({"id":"whatsapp","displayName":"WhatsApp","scopes":["auto","selected","entire"],"hasThreads":false,)"
     R"("hasDmGroup":true,"streamsFull":false,"needsStatus":true,"readsReactions":false,"defaultScope":"entire",)"
     R"("keepsPopupOpen":true,"needsAxPermission":true,"platforms":["macos","windows"]})"},
    {"sim",
     R"({"id":"sim","displayName":"Simulator","scopes":["auto","channel","thread"],"hasThreads":true,)"
     R"("hasDmGroup":false,"streamsFull":true,"needsStatus":false,"readsReactions":false,"defaultScope":"auto",)"
     R"("keepsPopupOpen":true,"needsAxPermission":false,"platforms":["macos"]})"},
};

TEST(ChannelRegistry, ListChannelsSendsEveryDescriptor) {
    const auto list = list_channels();
    ASSERT_EQ(list.size(), chat_apps::all().size());
    // Counts the rows that were compared in full. A new app may join the table without an entry in
    // the map, and is then checked for its id and name alone.
    std::size_t known = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& app = chat_apps::all()[i];
        EXPECT_EQ(list[i]["id"], app.id) << "in the table's order";
        EXPECT_EQ(list[i]["displayName"], app.name);
        if (auto it = k_known_descriptors.find(std::string(app.id));
            it != k_known_descriptors.end()) {
            ++known;
            EXPECT_EQ(list[i].dump(), it->second);
        }
    }
    // Without this count, a known row that vanished from the table would go unnoticed, since the
    // loop visits just the rows that are there.
    EXPECT_EQ(known, k_known_descriptors.size());
}

TEST(ChannelRegistry, SlowRefreshStaysOffTheWire) {
    // WhatsApp is the one known app with the flag off, so a spec that used the same value for
    // every app would fail.
    const std::map<std::string_view, bool> known = {
        {"slack", true}, {"zalo", true}, {"whatsapp", false}, {"sim", true}};
    for (const auto& app : chat_apps::all()) {
        if (auto it = known.find(app.id); it != known.end()) {
            EXPECT_EQ(app.channel->spec().slow_refresh, it->second) << app.id;
        }
        // The flag is looked for in the JSON of every row, known or not, because it belongs to the
        // spec and must not reach the interface.
        EXPECT_FALSE(to_json(app.to_dto()).contains("slowRefresh")) << app.id;
    }
}

TEST(ChannelRegistry, OffersOnlyTheDeclaredScopes) {
    const auto& zalo = channel_of("zalo")->spec();
    EXPECT_TRUE(zalo.offers(Scope::Entire));
    EXPECT_FALSE(zalo.offers(Scope::Channel));
    // The scope has a valid name that parses, yet Slack does not declare it: parsing a scope and
    // offering it are separate checks.
    EXPECT_FALSE(channel_of("slack")->spec().offers(Scope::FocusedConversation));
}

class ChannelDesktop : public ::testing::Test {
protected:
    // Loads the scene into a new simulated desktop and installs it last. A failed load leaves
    // through the assertion, so a desktop without its scene is never installed.
    void SetUp() override {
        std::ifstream in(std::string(MORVIK_FIXTURES_DIR) + "/scenes/ax_channels.json");
        std::ostringstream text;
        text << in.rdbuf();
        auto desk = std::make_shared<platform::sim::Desktop>();
        auto loaded = desk->load_scene(text.str());
        ASSERT_TRUE(loaded) << loaded.error();
        platform::install(desk);
    }
};

TEST_F(ChannelDesktop, FrontmostPerApp) {
    using Point = morvik_lib::ax::Point;
    // An app the scene does not run is never in front.
    const std::map<std::string_view, Point> in_front = {
        {"slack", Point{500, 350}},    // the window's centre
        {"whatsapp", Point{500, 350}}, // through "WhatsApp.Root"
    };
    for (const auto& app : chat_apps::all()) {
        // An app missing from the map is expected to answer no point. A new row in the table
        // therefore needs an entry here only if the scene has it in front.
        const auto it = in_front.find(app.id);
        EXPECT_EQ(app.frontmost(),
                  it == in_front.end() ? std::nullopt : std::optional<Point>(it->second))
            << app.id;
    }
}

TEST_F(ChannelDesktop, SlackAndSimulatorReportTheDefaultStatus) {
    // The same text that a default-constructed status dumps to: the pid is null and the surface
    // unknown, even though a scene is installed.
    const std::string expected =
        R"({"trusted":true,"running":true,"pid":null,"surface":"unknown","note":"","settingsUrl":""})";
    EXPECT_EQ(to_json(channel_of("slack")->status()).dump(), expected);
    EXPECT_EQ(to_json(channel_of("sim")->status()).dump(), expected);
    EXPECT_EQ(channel_of("sim")->focused_title(), std::nullopt);
}

} // namespace
