// The chat-app table: its order, its exact lookups, and the reminder sources among its rows.
#include "conversations/chat_apps.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace {

namespace chat_apps = morvik_lib::chat_apps;

// The rows these tests know, by id; a row added to the table keeps them in their order.
const std::map<std::string_view, std::string_view> k_known_names = {
    {"slack", "Slack"}, {"zalo", "Zalo"}, {"whatsapp", "WhatsApp"}, {"sim", "Simulator"}};

TEST(ChatApps, TableInOrderWithOneChannelEach) {
    std::vector<std::string_view> known;
    std::set<std::string_view> ids;
    std::set<const morvik_lib::channel::Channel*> channels;
    for (const auto& app : chat_apps::all()) {
        ids.insert(app.id);
        ASSERT_NE(app.channel, nullptr) << app.id;
        channels.insert(app.channel);
        EXPECT_FALSE(app.name.empty()) << app.id;
        if (auto it = k_known_names.find(app.id); it != k_known_names.end()) {
            known.push_back(app.id);
            EXPECT_EQ(app.name, it->second);
        }
    }
    EXPECT_EQ(known, (std::vector<std::string_view>{"slack", "zalo", "whatsapp", "sim"}));
    EXPECT_EQ(chat_apps::all().back().id, "sim");
    EXPECT_EQ(ids.size(), chat_apps::all().size());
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
    const std::map<std::string_view, std::vector<std::string_view>> known = {
        {"slack", {"Slack"}},
        {"zalo", {"Zalo"}},
        {"whatsapp", {"WhatsApp", "WhatsApp.Root"}},
        {"sim", {}}};
    for (const auto& app : chat_apps::all()) {
        const std::vector<std::string_view> processes(app.processes.begin(), app.processes.end());
        // Every app but the Simulator is found in front by a process of its own.
        if (auto it = known.find(app.id); it != known.end()) {
            EXPECT_EQ(processes, it->second) << app.id;
        } else {
            EXPECT_FALSE(processes.empty()) << app.id;
        }
    }
}

} // namespace
