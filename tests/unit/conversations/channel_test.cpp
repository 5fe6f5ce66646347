// The lookups over the chat-app table, the descriptors and the contract's defaults.
#include "conversations/channel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "conversations/chat_apps.hpp"
#include "platform/desktop.hpp"

namespace {

using namespace morvik_lib::channel;
using framework::Json;
namespace chat_apps = morvik_lib::chat_apps;

const Channel* channel_of(std::string_view id) { return chat_apps::find(id)->channel; }

TEST(ChannelRegistry, LookupIsExact) {
    for (const auto& app : chat_apps::all()) {
        auto found = lookup(app.id);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, app.channel);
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
    for (const auto& app : chat_apps::all())
        slow.push_back(app.channel->spec().slow_refresh);
    EXPECT_EQ(slow, (std::vector<bool>{true, true, false, true}));
    EXPECT_FALSE(to_json(chat_apps::all()[0].to_dto()).contains("slowRefresh"));
}

TEST(ChannelRegistry, OffersOnlyTheDeclaredScopes) {
    const auto& zalo = channel_of("zalo")->spec();
    EXPECT_TRUE(zalo.offers(Scope::Entire));
    EXPECT_FALSE(zalo.offers(Scope::Channel));
    EXPECT_FALSE(channel_of("slack")->spec().offers(Scope::FocusedConversation));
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

TEST_F(ChannelDesktop, FrontmostPerApp) {
    using Point = morvik_lib::ax::Point;
    const std::vector<std::optional<Point>> expected = {
        Point{500, 350}, // Slack: the window's centre
        std::nullopt,    // Zalo is not running
        Point{500, 350}, // WhatsApp through "WhatsApp.Root"
        std::nullopt,    // the Simulator names no process
    };
    ASSERT_EQ(chat_apps::all().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& app = chat_apps::all()[i];
        EXPECT_EQ(app.frontmost(), expected[i]) << app.id;
    }
}

TEST_F(ChannelDesktop, SlackAndSimulatorReportTheDefaultStatus) {
    const std::string expected =
        R"({"trusted":true,"running":true,"pid":null,"surface":"unknown","note":"","settingsUrl":""})";
    EXPECT_EQ(to_json(channel_of("slack")->status()).dump(), expected);
    EXPECT_EQ(to_json(channel_of("sim")->status()).dump(), expected);
    EXPECT_EQ(channel_of("sim")->focused_title(), std::nullopt);
}

} // namespace
