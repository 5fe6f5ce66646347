/*
 * Checks how a conversation key such as "slack:#design: q3" is reduced to its app, and what the
 * open_conversation command answers for it. One test calls the parser directly; the other sends
 * keys through a headless app on a simulated desktop, then searches the desktop's report.
 */
#include "reminders/reminder_open.hpp"

#include <future>

#include <gtest/gtest.h>

#include "scene_support.hpp"
#include "shell_support.hpp"

namespace {

namespace ro = morvik_lib::reminder_open;
using framework::Json;
using morvik_lib::reminder_identity::SourceApp;
const SourceApp k_slack = morvik_lib::chat_apps::find("slack");
const SourceApp k_zalo = morvik_lib::chat_apps::find("zalo");
const SourceApp k_whatsapp = morvik_lib::chat_apps::find("whatsapp");

TEST(ReminderOpen, ParseApp) {
    EXPECT_EQ(ro::parse_app("slack:#design: q3 plans"), k_slack);
    EXPECT_EQ(ro::parse_app("zalo"), k_zalo);
    EXPECT_EQ(ro::parse_app("whatsapp:Lan"), k_whatsapp);
    // The app part must match exactly: a capital letter, an unknown app, an empty part and a
    // leading blank are each refused.
    for (const char* bad : {"Slack:x", "sim:design", "", ":x", " slack:x"})
        EXPECT_FALSE(ro::parse_app(bad)) << bad;
}

class OpenOnScene : public scene_support::SceneTest {
protected:
    void SetUp() override {
        // WhatsApp is left out of the installed apps, so its key parses but opening it ends in
        // not_installed.
        load(Json{{"format", "simdesk/1"},
                  {"installed", {{"Slack", {{"pid", 300}}}, {"Zalo", {{"pid", 301}}}}}});
        shell_support::write_file(m_home.file("config.json"), R"({"version":2,"onboarded":true})");
        ASSERT_EQ(m_app.start(), 0);
    }
    framework::CommandResult open(const std::string& source) {
        return m_app.invoke("open_conversation", {{"source", source}});
    }
    // Declared before the app, so the config folder is made first and outlives the app on
    // teardown.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(OpenOnScene, LaunchesByNameOrAnswersACode) {
    EXPECT_EQ(open("slack:#design: q3"), Json(nullptr));
    EXPECT_EQ(open("zalo"), Json(nullptr));
    // The page tells the user by the kind; the code stays the text.
    EXPECT_EQ(open("whatsapp:Lan"), framework::CommandResult(std::unexpected(framework::Error(
                                        framework::ErrorKind::not_found, "not_installed"))));
    for (const char* bad : {"Slack:x", "sim:design", ""}) {
        EXPECT_EQ(open(bad), framework::CommandResult(std::unexpected(framework::Error(
                                 framework::ErrorKind::bad_argument, "bad_source"))))
            << bad;
    }
    // The whole dumped report is searched, so "sim" may appear nowhere in it.
    const auto report = platform::desktop()->report().dump();
    EXPECT_NE(report.find("Slack"), std::string::npos);
    EXPECT_EQ(report.find("sim"), std::string::npos) << "no process for a refused key";
}

} // namespace
