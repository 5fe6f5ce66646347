// The channel registry, the descriptors and the contract's defaults.
#include "conversations/channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/desktop.hpp"

namespace {

using namespace morvik_lib::channel;
using framework::Json;

TEST(ChannelRegistry, HoldsFourChannelsInOrder) {
    std::vector<std::string_view> ids;
    for (const auto* channel : CHANNELS)
        ids.push_back(channel->spec().id);
    EXPECT_EQ(ids, (std::vector<std::string_view>{"slack", "zalo", "whatsapp", "sim"}));
    EXPECT_EQ(SOURCE_CHANNELS[0], CHANNELS[0]);
    EXPECT_EQ(SOURCE_CHANNELS[1], CHANNELS[1]);
    EXPECT_EQ(SOURCE_CHANNELS[2], CHANNELS[2]);
}

TEST(ChannelRegistry, LookupIsExact) {
    for (const auto* channel : CHANNELS) {
        auto found = lookup(channel->spec().id);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, channel);
    }
    for (std::string id : {"Slack", " slack", "slack ", "", "simulator"}) {
        auto found = lookup(id);
        ASSERT_FALSE(found) << id;
        EXPECT_EQ(found.error().display(), "Unknown channel: " + id);
    }
}

TEST(ChannelRegistry, ListChannelsSendsEveryDescriptor) {
    const std::string expected =
        R"([{"id":"slack","displayName":"Slack","scopes":["auto","channel","thread"],"hasThreads":true,)"
        R"("hasDmGroup":false,"streamsFull":true,"needsStatus":false,"readsReactions":false,"defaultScope":"auto",)"
        R"("keepsPopupOpen":false,"needsAxPermission":true,"platforms":["macos","windows"]},)"
        R"({"id":"zalo","displayName":"Zalo","scopes":["auto","selected","entire"],"hasThreads":false,)"
        R"("hasDmGroup":true,"streamsFull":false,"needsStatus":true,"readsReactions":false,"defaultScope":"entire",)"
        R"("keepsPopupOpen":true,"needsAxPermission":false,"platforms":["macos","windows"]},)"
        R"({"id":"whatsapp","displayName":"WhatsApp","scopes":["auto","selected","entire"],"hasThreads":false,)"
        R"("hasDmGroup":true,"streamsFull":false,"needsStatus":true,"readsReactions":false,"defaultScope":"entire",)"
        R"("keepsPopupOpen":true,"needsAxPermission":true,"platforms":["macos","windows"]},)"
        R"({"id":"sim","displayName":"Simulator","scopes":["auto","channel","thread"],"hasThreads":true,)"
        R"("hasDmGroup":false,"streamsFull":true,"needsStatus":false,"readsReactions":false,"defaultScope":"auto",)"
        R"("keepsPopupOpen":true,"needsAxPermission":false,"platforms":["macos"]}])";
    EXPECT_EQ(list_channels().dump(), expected);
}

TEST(ChannelRegistry, SlowRefreshStaysOffTheWire) {
    std::vector<bool> slow;
    for (const auto* channel : CHANNELS)
        slow.push_back(channel->spec().slow_refresh);
    EXPECT_EQ(slow, (std::vector<bool>{true, true, false, true}));
    EXPECT_FALSE(to_json(CHANNELS[0]->spec().to_dto()).contains("slowRefresh"));
}

TEST(ChannelRegistry, OffersOnlyTheDeclaredScopes) {
    const auto& zalo = CHANNELS[1]->spec();
    EXPECT_TRUE(zalo.offers(Scope::Entire));
    EXPECT_FALSE(zalo.offers(Scope::Channel));
    EXPECT_FALSE(CHANNELS[0]->spec().offers(Scope::FocusedConversation));
}

class ChannelDesktop : public ::testing::Test {
protected:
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

TEST_F(ChannelDesktop, DetectFrontmostPerChannel) {
    using Point = morvik_lib::ax::Point;
    const std::vector<std::optional<Point>> expected = {
        Point{500, 350}, // Slack: the window's centre
        std::nullopt,    // Zalo is not running
        Point{500, 350}, // WhatsApp through "WhatsApp.Root"
        std::nullopt,    // the Simulator is never frontmost
    };
    for (std::size_t i = 0; i < CHANNELS.size(); ++i) {
        EXPECT_EQ(CHANNELS[i]->detect_frontmost(), expected[i]) << CHANNELS[i]->spec().id;
    }
}

TEST_F(ChannelDesktop, SlackAndSimulatorReportTheDefaultStatus) {
    const std::string expected =
        R"({"trusted":true,"running":true,"pid":null,"surface":"unknown","note":"","settingsUrl":""})";
    EXPECT_EQ(to_json(CHANNELS[0]->status()).dump(), expected);
    EXPECT_EQ(to_json(CHANNELS[3]->status()).dump(), expected);
    EXPECT_EQ(CHANNELS[3]->focused_title(), std::nullopt);
}

} // namespace
