#include "shell/shutdown.hpp"

#include <gtest/gtest.h>

#include "conversations/ax.hpp"
#include "reminders/reminder_loop.hpp"
#include "scene_support.hpp"
#include "shell_support.hpp"

namespace {

using framework::Json;

// Slack (300) and Zalo (301) with their enhanced mode on, and the app running on the
// headless host with the exit handler it runs with for real.
class Shutdown : public scene_support::SceneTest {
protected:
    void SetUp() override {
        load_fixture("ax_electron.json");
        ASSERT_EQ(m_app.app->run(morvik_lib::shutdown::on_run_event), 0);
        m_app.host->pump();
        // The reminder loop's first tick (reminders are off) runs its own clean-up.
        ASSERT_TRUE(shell_support::eventually(
            *m_app.host, [&] { return morvik_lib::reminder_loop::ticks_run(m_app.handle()) > 0; }));
        for (int pid : {300, 301})
            morvik_lib::ax::enable_electron_a11y(*platform::ax::application(pid));
        m_desk->mark("running");
    }
    void click(const std::string& id) {
        ASSERT_TRUE(m_app.handle().tray().click(id));
        m_app.host->pump();
    }
    // (pid, value) of every "AXEnhancedUserInterface" write since the mark.
    std::vector<std::pair<int, Json>> enhanced_writes() const {
        std::vector<std::pair<int, Json>> out;
        for (const auto& line : since_mark({"set"})) {
            if (line["attr"] == "AXEnhancedUserInterface")
                out.emplace_back(line["pid"].get<int>(), line["value"]);
        }
        return out;
    }
    Json enhanced(const char* pid) const {
        return state()["appAttrs"][pid]["AXEnhancedUserInterface"];
    }

    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(Shutdown, QuitSwitchesSlackThenZaloOffAndExitsWithZero) {
    click("quit");
    EXPECT_EQ(m_app.host->exit_code(), 0);
    EXPECT_EQ(enhanced_writes(), (std::vector<std::pair<int, Json>>{{300, false}, {301, false}}));
    EXPECT_EQ(enhanced("300"), false);
    EXPECT_EQ(enhanced("301"), false);
    // Only the enhanced mode goes off.
    EXPECT_EQ(state()["appAttrs"]["300"]["AXManualAccessibility"], true);
}

TEST_F(Shutdown, RestartLeavesTheModeOn) {
    click("restart");
    EXPECT_EQ(m_app.host->restart_count(), 1);
    EXPECT_FALSE(m_app.host->exit_code());
    EXPECT_TRUE(enhanced_writes().empty());
    EXPECT_EQ(enhanced("300"), true);
    EXPECT_EQ(enhanced("301"), true);
}

TEST_F(Shutdown, OtherRunEventsDoNothing) {
    for (auto kind : {framework::RunEventKind::ready, framework::RunEventKind::exit}) {
        morvik_lib::shutdown::on_run_event(m_app.handle(), {kind, 0});
    }
    EXPECT_TRUE(enhanced_writes().empty());
}

} // namespace
