/*
 * Runs the reminder commands in a headless app and checks them by their answers, by the saved
 * action_items.json and by the events that reach the settings window. A successful change goes
 * through the store to the file and is then announced, so a failed save must show an error, no
 * event and the old item. The later tests break or replace the file at start and while the app
 * runs, then cover the window and the notification that opens it.
 */
#include "reminders/reminder_cmds.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "reminders/reminder_loop.hpp"
#include "reminders/reminder_notify.hpp"
#include "reminders/reminder_state.hpp"
#include "shell_support.hpp"

namespace {

using framework::Json;
using shell_support::read_file;
using shell_support::write_file;
namespace fs = std::filesystem;

// Both items are pending and have no deferral day, so both are listed from the start. The layout
// differs from what the app writes, so any save changes the file's bytes.
const char* k_items = R"([
  {"id": 1, "description": "Send the report", "source": "slack:#general", "assigner": "Lan",
   "deadline": "", "detectedAt": 0, "status": "pending", "deferredCount": 0},
  {"id": 2, "description": "Call Minh", "source": "zalo:Minh", "assigner": "", "deadline": "",
   "detectedAt": 0, "status": "pending", "deferredCount": 0}
])";

class ReminderCommands : public ::testing::Test {
protected:
    // Both files have to be in place before start, which loads the items into the store.
    void SetUp() override {
        write_file(m_home.file("action_items.json"), k_items);
        write_file(m_home.file("config.json"), R"({"version":2,"onboarded":true})");
        ASSERT_TRUE(m_app.host->listen("settings", "action-items-changed"));
        ASSERT_TRUE(m_app.host->listen("settings", "reminder-shown"));
        ASSERT_EQ(m_app.start(), 0);
    }
    // A running total since the test began, so later checks in a test expect the sum and not the
    // new events alone.
    std::size_t changes() const {
        auto names = m_app.event_names("settings");
        return static_cast<std::size_t>(std::ranges::count(names, "action-items-changed"));
    }
    // Asks through the command and so sees what a window would: done items and items deferred past
    // today are missing here though stored() still has them.
    std::vector<std::uint64_t> listed_ids() {
        auto listed = m_app.invoke("list_reminders");
        EXPECT_TRUE(listed) << listed.error();
        std::vector<std::uint64_t> ids;
        for (const auto& i : *listed)
            ids.push_back(i["id"].get<std::uint64_t>());
        return ids;
    }
    // Reads the file itself, not the store, to prove that a change was saved. Text that does not
    // parse gives null, which has size 0.
    Json stored() const {
        auto j = framework::parse_json_strict(read_file(m_home.file("action_items.json")));
        return j ? *j : Json();
    }
    // Declared before the app so that it is built first and destroyed last: the folder outlives
    // the app that uses it.
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

// What the loop says of its last check reaches the window through the list's event, once per
// change, and stays until a check reads.
TEST_F(ReminderCommands, TheLastCheckThatCouldNotBeReadIsToldUntilOneReads) {
    // Takes the callback the loop itself would use, so a check's outcome can be reported without
    // running the loop.
    const auto report = morvik_lib::reminder_loop::real_env(m_app.handle()).report_check;
    ASSERT_TRUE(report);
    EXPECT_EQ(m_app.invoke("reminder_check_problem", Json::object(), "reminder"), Json(nullptr));
    const morvik_lib::reminder_state::CheckProblem problem{"slack:#design", "cut", 3, 9, true};
    report(problem);
    // The same problem again is no change, so the count below stays at one event.
    report(problem);
    EXPECT_EQ(changes(), 1u);
    EXPECT_EQ(m_app.invoke("reminder_check_problem", Json::object(), "reminder"),
              (Json{{"conversation", "slack:#design"},
                    {"kind", "cut"},
                    {"line", 3},
                    {"column", 9},
                    {"retrying", true}}));
    // An empty report stands for a check that could be read; it clears the problem and counts as a
    // change.
    report(std::nullopt);
    EXPECT_EQ(changes(), 2u);
    EXPECT_EQ(m_app.invoke("reminder_check_problem", Json::object(), "reminder"), Json(nullptr));
}

TEST_F(ReminderCommands, UnknownIdChangesNothing) {
    // Compared as bytes, so even a save that altered no item would be noticed.
    const auto before = read_file(m_home.file("action_items.json"));
    for (const char* cmd : {"complete_reminder", "defer_reminder", "dismiss_reminder"}) {
        auto r = m_app.invoke(cmd, Json{{"id", 99}});
        ASSERT_FALSE(r) << cmd;
        // The page tells a task it removed itself by the kind.
        EXPECT_EQ(r.error().kind, framework::ErrorKind::not_found) << cmd;
        EXPECT_EQ(r.error(), "reminder not found");
    }
    EXPECT_EQ(read_file(m_home.file("action_items.json")), before);
    EXPECT_EQ(changes(), 0u);
}

TEST_F(ReminderCommands, CompleteSavesAndBroadcasts) {
    ASSERT_EQ(m_app.invoke("complete_reminder", Json{{"id", 1}}), Json(nullptr));
    EXPECT_EQ(stored()[0]["status"], "done");
    EXPECT_EQ(changes(), 1u);
    EXPECT_EQ(listed_ids(), std::vector<std::uint64_t>{2});
    // Completing an item that is done already succeeds and is announced again, so a repeated click
    // gives no error.
    ASSERT_EQ(m_app.invoke("complete_reminder", Json{{"id", 1}}), Json(nullptr)); // already done
    EXPECT_EQ(changes(), 2u);
}

TEST_F(ReminderCommands, DeferTwiceOnOneDayThenDueTomorrow) {
    using namespace std::chrono;
    // Set before the first deferral, because the commands take today's day number from this clock.
    m_app.handle().clock().set(sys_days{2025y / June / 1} + 12h); // far from any midnight
    auto first = m_app.invoke("defer_reminder", Json{{"id", 2}});
    auto second = m_app.invoke("defer_reminder", Json{{"id", 2}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 1);
    // The second deferral of the day answers the unchanged count, yet it still saves and sends its
    // event, which makes two.
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(changes(), 2u);
    EXPECT_EQ(stored()[1]["deferredCount"], 1);
    EXPECT_EQ(listed_ids(), std::vector<std::uint64_t>{1});
    m_app.handle().clock().advance(std::chrono::hours(24));
    EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{1, 2}));
    // A day later the item may be deferred again, and the count goes on from 1 to 2.
    EXPECT_EQ(*m_app.invoke("defer_reminder", Json{{"id", 2}}), 2);
}

TEST_F(ReminderCommands, DismissRemovesTheItem) {
    ASSERT_EQ(m_app.invoke("dismiss_reminder", Json{{"id", 1}}), Json(nullptr));
    ASSERT_EQ(stored().size(), 1u);
    // The remaining item keeps its id and is not renumbered, so ids that a window already shows
    // stay valid.
    EXPECT_EQ(stored()[0]["id"], 2);
    EXPECT_EQ(changes(), 1u);
}

TEST_F(ReminderCommands, BadIdArgumentIsRefusedBeforeTheBody) {
    for (const Json& id : {Json("1"), Json(-1), Json(1.5), Json(nullptr)}) {
        auto r = m_app.invoke("complete_reminder", Json{{"id", id}});
        ASSERT_FALSE(r);
        // The message has to name the argument, which shows that the id was refused and not looked
        // up.
        EXPECT_NE(r.error().text.find("\"id\""), std::string::npos) << r.error();
    }
    EXPECT_EQ(changes(), 0u);
}

// A change the file cannot take is not kept: the item keeps its status, deferral and place.
TEST_F(ReminderCommands, AFailedSaveAnswersItsTextAndKeepsNothing) {
    // This is the store the commands work on, so its list shows whether a failed change was taken
    // back.
    auto store = m_app.handle().state<morvik_lib::action_items::ActionItemStore>();
    ASSERT_TRUE(store);
    const auto before = store->list();
    // A save first writes to a temporary file named after the process id. A folder of that name
    // makes the write fail, and the folder inside it keeps it from being removed as an empty one.
    const auto temp = m_home.file("action_items.json.tmp." + std::to_string(::getpid()));
    fs::create_directories(temp / "blocker");
    const std::string why = "write action items: " + temp.string() + ": Is a directory";
    for (const char* cmd : {"complete_reminder", "defer_reminder", "dismiss_reminder"}) {
        auto r = m_app.invoke(cmd, Json{{"id", 1}});
        ASSERT_FALSE(r) << cmd;
        EXPECT_EQ(r.error(), why) << cmd;
        // The whole list is compared after each command, so a leftover status, deferral or removal
        // would show at once.
        EXPECT_EQ(store->list(), before) << cmd;
    }
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{1, 2}));
    fs::remove_all(temp);
    // The same dismissal works once the folder is gone: the failed tries have left item 1 in place
    // and usable.
    ASSERT_EQ(m_app.invoke("dismiss_reminder", Json{{"id", 1}}), Json(nullptr));
    EXPECT_EQ(changes(), 1u);
    ASSERT_EQ(stored().size(), 1u);
}

// A task the loop found while the disk was full waits, unannounced, and goes to the file with
// the next change the user saves.
TEST_F(ReminderCommands, ATaskFoundWhileASaveFailsIsSavedByTheNextCommand) {
    auto store = m_app.handle().state<morvik_lib::action_items::ActionItemStore>();
    ASSERT_TRUE(store);
    // Added to the store directly, as a found task would be; nothing is written until the next
    // save.
    const auto found = store->add("Book the room", "slack:#general", "", "", 0);
    {
        // A rendered list is longer than this limit, so the write stops with "File too large". The
        // limit ends with the block, which lets the later command save.
        shell_support::FileSizeLimit full(16);
        auto failed = morvik_lib::reminder_cmds::persist_and_notify(m_app.handle(), *store);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().text.ends_with(": File too large")) << failed.error();
        // A failed command keeps it as well.
        EXPECT_FALSE(m_app.invoke("complete_reminder", Json{{"id", 1}}));
    }
    EXPECT_EQ(changes(), 0u);
    // The file still has its two old items while the store lists three: the new task waits in
    // memory alone.
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(listed_ids(), (std::vector<std::uint64_t>{1, 2, found}));
    ASSERT_EQ(m_app.invoke("complete_reminder", Json{{"id", 1}}), Json(nullptr));
    EXPECT_EQ(changes(), 1u);
    ASSERT_EQ(stored().size(), 3u);
    EXPECT_EQ(stored()[0]["status"], "done");
    EXPECT_EQ(stored()[2]["description"], "Book the room");
    // The count of waiting additions drops to zero once a save has carried them to the file.
    EXPECT_EQ(store->unsaved_additions(), 0u);
}

// The file put back from a backup while Morvik runs is read again before the next save: the
// change goes onto what it holds, and an id that now names another task changes nothing.
TEST_F(ReminderCommands, AFileRestoredWhileRunningIsReadAgainBeforeTheNextSave) {
    ASSERT_EQ(listed_ids(), (std::vector<std::uint64_t>{1, 2}));
    // Three cases in one file: id 1 now names another task, id 2 is the same task as before, and
    // id 7 is new to the store.
    const std::string backup = R"([
  {"id": 1, "description": "Pay the invoice", "source": "slack:#general", "assigner": "",
   "deadline": "", "detectedAt": 0, "status": "pending", "deferredCount": 0},
  {"id": 2, "description": "Call Minh", "source": "zalo:Minh", "assigner": "", "deadline": "",
   "detectedAt": 0, "status": "pending", "deferredCount": 0},
  {"id": 7, "description": "Send the slides", "source": "slack:#design", "assigner": "",
   "deadline": "", "detectedAt": 0, "status": "pending", "deferredCount": 0}
])";
    write_file(m_home.file("restored.json"), backup);
    // Renaming swaps the complete file in with one step, so the app cannot meet a half-written
    // one.
    fs::rename(m_home.file("restored.json"), m_home.file("action_items.json"));
    auto stale = m_app.invoke("complete_reminder", Json{{"id", 1}}); // shown as "Send the report"
    ASSERT_FALSE(stale);
    // The id exists in the new file but for a different task, so the command must answer as if it
    // were gone instead of completing the wrong one.
    EXPECT_EQ(stale.error(), "reminder not found");
    EXPECT_EQ(read_file(m_home.file("action_items.json")), backup);
    auto store = m_app.handle().state<morvik_lib::action_items::ActionItemStore>();
    const auto found = store->add("Book the room", "slack:#general", "", "", 0);
    // 8 follows the backup's highest id, 7. Although the command failed, the store had already
    // taken over the restored items; the old list would have given 3.
    EXPECT_EQ(found, 8u);
    // Id 2 means the same task in both files, so this dismissal holds. Three restored items, less
    // this one, plus the found task leave three.
    ASSERT_EQ(m_app.invoke("dismiss_reminder", Json{{"id", 2}}), Json(nullptr));
    const Json kept = stored();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["description"], "Pay the invoice");
    EXPECT_EQ(kept[1]["id"], 7);
    EXPECT_EQ(kept[2]["description"], "Book the room");
    // A restored file that reads well is a normal change and must not be set aside as a corrupt
    // one.
    EXPECT_FALSE(fs::exists(m_home.file("action_items.json.corrupt")));
}

// The file broken at the start and mended while Morvik runs: the window is told while it is
// broken, the first task found goes onto the mended file, and the note is gone.
TEST(ReminderStoreAtStart, AFileMendedWhileRunningIsSaidThenReadAgain) {
    shell_support::TempConfigHome home;
    // A folder where the file should be makes reading fail with "Is a directory", so the app
    // starts with a problem to report.
    fs::create_directories(home.file("action_items.json") / "inner");
    write_file(home.file("config.json"), R"({"version":2,"onboarded":true})");
    shell_support::HeadlessApp app;
    ASSERT_EQ(app.start(), 0);
    EXPECT_EQ(app.invoke("action_items_problem", Json::object(), "reminder"),
              (Json{{"path", home.file("action_items.json").string()},
                    {"reason", "Is a directory"},
                    {"notRead", false}}));
    fs::remove_all(home.file("action_items.json"));
    write_file(home.file("action_items.json"), k_items);
    // Asking is enough to notice the mended file: the problem clears and the list fills before
    // anything is saved.
    EXPECT_EQ(app.invoke("action_items_problem", Json::object(), "reminder"), Json(nullptr));
    auto listed = app.invoke("list_reminders", Json::object(), "reminder");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    auto store = app.handle().state<morvik_lib::action_items::ActionItemStore>();
    store->add("Book the room", "slack:#general", "", "", 0);
    ASSERT_TRUE(morvik_lib::reminder_cmds::persist_and_notify(app.handle(), *store));
    auto saved = framework::parse_json_strict(read_file(home.file("action_items.json")));
    ASSERT_TRUE(saved);
    // Two items from the mended file and the new one. Had the save written the empty list from the
    // start, there would be just one.
    EXPECT_EQ(saved->size(), 3u);
}

// One logged warning, as for a file that does not parse: a folder is no empty list.
TEST(ReminderStoreAtStart, AFolderInPlaceOfTheFileIsLogged) {
    shell_support::TempConfigHome home;
    fs::create_directories(home.file("action_items.json"));
    write_file(home.file("config.json"), R"({"version":2,"onboarded":true})");
    shell_support::HeadlessApp app;
    const auto logged = morvik_lib::logbuf::get_logs();
    // The log may already hold entries from earlier tests in this process, so the last sequence
    // number marks where this start begins.
    const std::uint64_t after = logged.empty() ? 0 : logged.back().seq;
    ASSERT_EQ(app.start(), 0);
    std::vector<std::string> warnings;
    for (const auto& e : morvik_lib::logbuf::get_logs_since(after)) {
        if (e.target == "morvik_lib::action_items") warnings.push_back(e.msg);
    }
    // Comparing the whole list proves both the text and that the warning came once.
    EXPECT_EQ(warnings, std::vector<std::string>{"action items corrupted (" +
                                                 home.file("action_items.json").string() +
                                                 ": Is a directory); resetting to empty list"});
}

TEST_F(ReminderCommands, OpenAndCloseTheWindow) {
    ASSERT_EQ(m_app.invoke("open_reminder"), Json(nullptr));
    m_app.host->pump();
    auto window = m_app.handle().window("reminder");
    ASSERT_TRUE(window);
    // The fallback is the value that fails the test, false here and true after closing, so a state
    // that cannot be read does not pass as the expected one.
    EXPECT_TRUE(window->is_visible().value_or(false));
    EXPECT_TRUE(window->is_focused().value_or(false));
    ASSERT_EQ(m_app.invoke("open_reminder"), Json(nullptr)); // visible already: still announced
    auto names = m_app.event_names("settings");
    EXPECT_EQ(std::ranges::count(names, "reminder-shown"), 2);
    ASSERT_EQ(m_app.invoke("close_reminder"), Json(nullptr));
    m_app.host->pump();
    // The same window object still answers after closing: the command hides the window and does
    // not destroy it.
    EXPECT_FALSE(window->is_visible().value_or(true));
}

TEST_F(ReminderCommands, NotificationClickOpensTheWindowOnTheMainThread) {
    ASSERT_EQ(m_app.invoke("notify_reminder",
                           Json{{"title", "2 <due>"}, {"body", "A & B"}, {"viewLabel", "View"}}),
              Json(nullptr));
    auto* notes = m_app.handle().notification();
    // The notification may show up after the command has answered, so the test keeps running the
    // host until it is there.
    ASSERT_TRUE(shell_support::eventually(*m_app.host, [&] { return notes->list().size() == 1; }));
    const auto notice = notes->list()[0];
    // Title and body are escaped as markup, so angle brackets and ampersands from a message show
    // as plain characters.
    EXPECT_EQ(notice["title"], "2 &lt;due&gt;");
    EXPECT_EQ(notice["body"], "A &amp; B");
    EXPECT_EQ(notice["action"], "View");
    auto window = m_app.handle().window("reminder");
    ASSERT_TRUE(notes->respond(notice["id"].get<std::uint64_t>(), "action"));
    // The click does not open the window at once; the opening reaches the main thread while the
    // host runs, so the test waits for it.
    ASSERT_TRUE(shell_support::eventually(*m_app.host,
                                          [&] { return window->is_visible().value_or(false); }));
    EXPECT_EQ(std::ranges::count(m_app.event_names("settings"), "reminder-shown"), 1);
}

TEST_F(ReminderCommands, ClosingTheNotificationOpensNothing) {
    ASSERT_EQ(
        m_app.invoke("notify_reminder", Json{{"title", "t"}, {"body", "b"}, {"viewLabel", "View"}}),
        Json(nullptr));
    auto* notes = m_app.handle().notification();
    ASSERT_TRUE(shell_support::eventually(*m_app.host, [&] { return notes->list().size() == 1; }));
    ASSERT_TRUE(notes->respond(notes->list()[0]["id"].get<std::uint64_t>(), "dismiss"));
    // Gives an opening queued by mistake the chance to happen, without which the checks below
    // could pass too early.
    m_app.host->pump();
    EXPECT_FALSE(m_app.handle().window("reminder")->is_visible().value_or(true));
    EXPECT_EQ(std::ranges::count(m_app.event_names("settings"), "reminder-shown"), 0);
}

} // namespace
