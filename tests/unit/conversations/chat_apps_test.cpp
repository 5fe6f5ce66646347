// The chat-app table: its order, its exact lookups, and the reminder sources among its rows.
#include "conversations/chat_apps.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

namespace chat_apps = morvik_lib::chat_apps;

TEST(ChatApps, TableInOrderWithOneChannelEach) {
    std::vector<std::string_view> ids;
    std::vector<std::string_view> names;
    std::set<const morvik_lib::channel::Channel*> channels;
    for (const auto& app : chat_apps::all()) {
        ids.push_back(app.id);
        names.push_back(app.name);
        ASSERT_NE(app.channel, nullptr) << app.id;
        channels.insert(app.channel);
    }
    EXPECT_EQ(ids, (std::vector<std::string_view>{"slack", "zalo", "whatsapp", "sim"}));
    EXPECT_EQ(names, (std::vector<std::string_view>{"Slack", "Zalo", "WhatsApp", "Simulator"}));
    EXPECT_EQ(channels.size(), ids.size());
}

TEST(ChatApps, FindIsExactAndTheSimulatorIsNoSource) {
    for (const auto& app : chat_apps::all()) {
        EXPECT_EQ(chat_apps::find(app.id), &app);
        EXPECT_EQ(chat_apps::find_source(app.id), app.id == "sim" ? nullptr : &app) << app.id;
    }
    for (std::string_view id : {"Slack", " slack", "slack ", "", "simulator", "slack:x"}) {
        EXPECT_EQ(chat_apps::find(id), nullptr) << id;
        EXPECT_EQ(chat_apps::find_source(id), nullptr) << id;
    }
}

TEST(ChatApps, ProcessNamesInTheOrderTheyAreAsked) {
    std::vector<std::vector<std::string_view>> processes;
    for (const auto& app : chat_apps::all())
        processes.emplace_back(app.processes.begin(), app.processes.end());
    EXPECT_EQ(processes, (std::vector<std::vector<std::string_view>>{
                             {"Slack"}, {"Zalo"}, {"WhatsApp", "WhatsApp.Root"}, {}}));
}

} // namespace
