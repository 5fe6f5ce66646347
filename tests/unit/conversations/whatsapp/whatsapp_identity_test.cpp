// The WhatsApp name capture through capture_whatsapp_name on the headless host, against
// simulated desktops: the profile pane's rules, each answer code, and what is stored.
#include "conversations/whatsapp/whatsapp_identity.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "scene_support.hpp"
#include "shell_support.hpp"

namespace {

namespace wid = morvik_lib::whatsapp_identity;
using framework::CommandResult;
using framework::Json;
using scene_support::at_id;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Removes the objects with this id from whatever arrays hold them, at any depth. An object that is
// a direct member of another object is searched but not removed.
void erase_id(Json& node, std::string_view id) {
    if (!node.is_structured()) return;
    if (node.is_array()) {
        for (auto it = node.begin(); it != node.end();) {
            // The type is checked first because value() throws on anything but an object. Erasing
            // yields the next position, so the iterator is advanced in the other branch alone.
            if (it->is_object() && it->value("id", "") == id)
                it = node.erase(it);
            else
                erase_id(*it++, id);
        }
        return;
    }
    for (auto& [_, child] : node.items())
        erase_id(child, id);
}

// Each test drives the running app by command and then reads the settings file from disk, so the
// answer given to the page and the name actually stored are checked separately.
class WhatsAppCapture : public scene_support::SceneTest {
protected:
    void SetUp() override {
        // The settings have to be in place before the app starts, so that it comes up with an
        // onboarded profile and a known old name.
        reset_settings();
        ASSERT_EQ(m_app.start(), 0);
        // The process's one log buffer: what earlier tests logged is not this test's.
        morvik_lib::logbuf::clear_logs();
    }
    // Whole at once, as the program writes it: the running app's tray poller reads it meanwhile,
    // and a half-written file would be logged as corrupted.
    void reset_settings() {
        const auto part = m_home.file("config.json.part");
        shell_support::write_file(
            part, R"({"version":2,"onboarded":true,"whatsappSelfName":"Old Name"})");
        std::filesystem::rename(part, m_home.file("config.json"));
    }
    // The answer: the name, or the error code, which comes with the kind the page tells it by.
    std::string capture() {
        const CommandResult r = m_app.invoke("capture_whatsapp_name", Json::object());
        if (!r) {
            // Each code has one error kind that must come with it. A code missing from this table
            // fails the check as surely as a wrong kind does.
            const std::map<std::string, framework::ErrorKind> kinds = {
                {"not_running", framework::ErrorKind::not_running},
                {"denied", framework::ErrorKind::permission},
                {"no_profile", framework::ErrorKind::not_found},
                {"write_failed", framework::ErrorKind::io}};
            const auto kind = kinds.find(r.error().text);
            EXPECT_TRUE(kind != kinds.end() && kind->second == r.error().kind)
                << r.error().text << " as " << framework::kind_name(r.error().kind);
            // The prefix keeps errors apart from names, and ProfilePaneRules relies on it to
            // decide what should have been stored.
            return "error " + r.error().text;
        }
        EXPECT_TRUE(r->is_string()) << r->dump();
        return r->is_string() ? r->get<std::string>() : r->dump();
    }
    // Reads the file itself and not the app's view of it. A missing key gives "(unreadable)",
    // which matches no expected name.
    Json stored() const {
        const auto text = shell_support::read_file(m_home.file("config.json"));
        return Json::parse(text, nullptr, false).value("whatsappSelfName", Json("(unreadable)"));
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        const CommandResult logs = m_app.invoke("get_logs", Json::object());
        for (const auto& e : logs.value_or(Json::array())) {
            if (e["level"] == "WARN")
                out.push_back(e["target"].get<std::string>() + ": " + e["msg"].get<std::string>());
        }
        return out;
    }

    // The order of these two members matters: the folder is created before the app and destroyed
    // after it, so the app never outlives its settings.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(WhatsAppCapture, ProfilePaneRules) {
    struct Case {
        std::string name;
        std::function<void(Json&)> patch;
        std::string answer;
    };
    // Renaming the heading switches off the heading rule and leaves the pane recognisable, so the
    // cases that use it show what the phone rule does alone.
    const auto heading_renamed = [](Json& s) {
        at_id(s, "name-heading")["description"] = "Full name";
    };
    const std::vector<Case> cases = {
        {"heading rule", {}, "Minh Tran"},
        {"80 characters",
         [](Json& s) { at_id(s, "name-button")["description"] = repeat("\u1EC7", 80); },
         repeat("\u1EC7", 80)},
        {"81 characters: the phone rule decides",
         [](Json& s) { at_id(s, "name-button")["description"] = repeat("n", 81); }, "Busy"},
        {"blank name: the phone rule decides",
         [](Json& s) { at_id(s, "name-button")["description"] = "\u200E "; }, "Busy"},
        {"no Name heading", heading_renamed, "Busy"},
        {"nearest button before the phone",
         [&](Json& s) {
             // With the about button gone, the name button is the nearest one left before the
             // phone number, so the phone rule now finds the name.
             heading_renamed(s);
             erase_id(s, "about-button");
         },
         "Minh Tran"},
        {"the phone rule's refusal is final",
         [&](Json& s) {
             // The nearest button is too long to be a name. The name button further up is still
             // there, but the rule does not go on to it.
             heading_renamed(s);
             at_id(s, "about-button")["description"] = repeat("n", 81);
         },
         "error no_profile"},
        {"no button before the phone",
         [&](Json& s) {
             heading_renamed(s);
             erase_id(s, "about-button");
             erase_id(s, "name-button");
         },
         "error no_profile"},
        {"two headings are no pane", [](Json& s) { erase_id(s, "about-heading"); },
         "error no_profile"},
        {"no phone number is no pane", [](Json& s) { at_id(s, "phone")["description"] = "+12345"; },
         "error no_profile"},
        // A conversation on screen hides the pane even when the pane's nodes are still there.
        {"conversation open",
         [](Json& s) {
             // One message in the chat list is enough to count as an open conversation.
             at_id(s, "chat-list")["children"] = Json::array({
                 {{"role", "AXStaticText"},
                  {"description", "message, Hi, 9:05, Received from Lan"},
                  {"value", ""}},
             });
         },
         "error no_profile"},
        {"window that is no element",
         [](Json& s) {
             // The focused window becomes a plain value, and the capture still has to reach the
             // pane.
             s["apps"][0]["focusedWindow"] = {{"value", 3}};
         },
         "Minh Tran"},
    };
    for (const auto& c : cases) {
        // A successful case stores its name, so the settings are put back before each one;
        // otherwise the check for "Old Name" would see the previous answer.
        reset_settings();
        load_fixture("whatsapp_profile.json", c.patch);
        const auto answer = capture();
        EXPECT_EQ(answer, c.answer) << c.name;
        // A failure must leave the old name alone, and a success must store exactly what was
        // answered.
        EXPECT_EQ(stored(), answer.starts_with("error ") ? Json("Old Name") : Json(answer))
            << c.name;
        EXPECT_TRUE(since_mark({"set", "sleep", "clipboardWrite"}).empty())
            << "the capture writes nothing to WhatsApp";
    }
}

TEST_F(WhatsAppCapture, AnswerCodes) {
    const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
        {[](Json& s) { s["trusted"] = false; }, "denied"},
        {[](Json& s) {
             // Both reasons apply here, and permission is reported first; without it the missing
             // process is not mentioned.
             s["trusted"] = false;
             s["processes"] = Json::array();
         },
         "denied"},
        {[](Json& s) { s["processes"] = Json::array(); }, "not_running"},
        {[](Json& s) {
             // pgrep reports success, but 0 is no process, so the exit code alone is not enough.
             s["pgrep"] = {{"overrides", {{"WhatsApp", {{"stdout", "0\n"}, {"exit", 0}}}}}};
         },
         "not_running"},
        {[](Json& s) { s["apps"][0]["createFails"] = true; }, "not_running"},
        {[](Json& s) {
             // The process name has to match in full; one that merely begins with WhatsApp does
             // not count as the app.
             s["processes"] = Json::array({{{"pid", 320}, {"name", "WhatsApp.Root"}}});
         },
         "not_running"},
    };
    for (const auto& [patch, code] : cases) {
        load_fixture("whatsapp_profile.json", patch);
        EXPECT_EQ(capture(), "error " + code);
        // No case in this test stores anything, so the settings need no reset between them.
        EXPECT_EQ(stored(), "Old Name");
    }
    load_fixture("whatsapp_chat.json");
    EXPECT_EQ(capture(), "error no_profile");
    EXPECT_EQ(stored(), "Old Name");
    // These refusals are ordinary answers to the page and leave no warning in the log.
    EXPECT_TRUE(warnings().empty());
}

TEST_F(WhatsAppCapture, FailedSettingsWriteAnswersWriteFailed) {
    load_fixture("whatsapp_profile.json");
    // A folder where the settings file belongs: no name is written over what cannot be read.
    std::filesystem::remove(m_home.file("config.json"));
    // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it out
    // of the way.
    std::filesystem::create_directories(m_home.file("config.json") / "keep");
    EXPECT_EQ(capture(), "error write_failed");
    const auto logged = warnings();
    // Two warnings come in a fixed order: the settings cannot be read, and then the write is
    // refused for that reason. The count is asserted because both entries are indexed below.
    ASSERT_EQ(logged.size(), 2u);
    // Only the beginning is compared, since the text in the brackets is the detail of the
    // particular failure.
    EXPECT_TRUE(logged[0].starts_with("morvik_lib::config: config corrupted (")) << logged[0];
    EXPECT_TRUE(logged[1].starts_with(
        "morvik_lib: whatsapp self-name config write failed: settings file unreadable ("))
        << logged[1];
    EXPECT_TRUE(std::filesystem::is_directory(m_home.file("config.json")));
}

TEST_F(WhatsAppCapture, StoredNameIsWhatSelfNameGives) {
    load_fixture("whatsapp_profile.json",
                 [](Json& s) { at_id(s, "name-button")["description"] = "  Minh  Tran "; });
    EXPECT_EQ(capture(), "Minh  Tran");
    EXPECT_EQ(wid::self_name(), "Minh  Tran");
    // A null in the file counts as no name, not as an empty one.
    shell_support::write_file(m_home.file("config.json"),
                              R"({"version":2,"whatsappSelfName":null})");
    EXPECT_EQ(wid::self_name(), std::nullopt);
}

} // namespace
