// Saving the tasks on a disk that fails: a file that cannot be read is not loaded and never
// written over, and a change answered ok is in every file it changes.
#include "reminders/action_items.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "disk_fault/disk_fault.hpp"
#include "reminders/reminder_cmds.hpp"
#include "reminders/reminder_notify.hpp"
#include "shell_support.hpp"

namespace {

namespace items = morvik_lib::action_items;
namespace fs = std::filesystem;
using framework::ErrorKind;
using framework::Json;
using items::ActionItem;
using shell_support::read_file;
using shell_support::write_file;

std::vector<ActionItem> many(std::size_t n) {
    std::vector<ActionItem> out;
    for (std::size_t i = 1; i <= n; ++i) {
        ActionItem item;
        item.id = i;
        item.description = "Task " + std::to_string(i);
        item.source = "slack:#general";
        out.push_back(item);
    }
    return out;
}

class TasksOnAFailingDisk : public ::testing::Test {
protected:
    void start() {
        write_file(m_home.file("config.json"), R"({"version":2,"onboarded":true})");
        ASSERT_TRUE(m_app.host->listen("reminder", "action-items-changed"));
        ASSERT_EQ(m_app.start(), 0);
    }
    fs::path tasks() const { return m_home.file("action_items.json"); }
    std::shared_ptr<items::ActionItemStore> store() const {
        return m_app.handle().state<items::ActionItemStore>();
    }
    std::size_t listed() {
        auto list = m_app.invoke("list_reminders");
        EXPECT_TRUE(list) << list.error();
        return list ? list->size() : 0;
    }
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

// 200 tasks behind a read that fails at start: every way of changing them is refused with the
// reason (not_loaded), the file stays byte for byte with no copy made, and once the disk reads
// again the window lists all 200 and the next change keeps them.
TEST_F(TasksOnAFailingDisk, AFileThatCannotBeReadIsNotLoadedAndNotWrittenOver) {
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    write_file(tasks(), *items::render_pretty(many(200)));
    const std::string before = read_file(tasks());
    disk_fault::set({.name = "action_items.json", .read_errno = EIO});
    start();
    const auto app = m_app.handle();
    struct Case {
        const char* name;
        std::function<morvik_lib::Result<void>()> attempt;
    };
    const auto by_id = [this](const char* cmd) {
        return [this, cmd]() -> morvik_lib::Result<void> {
            auto r = m_app.invoke(cmd, Json{{"id", 1}});
            if (!r) return std::unexpected(r.error());
            return {};
        };
    };
    const std::vector<Case> cases = {
        {"the window's list",
         [this]() -> morvik_lib::Result<void> {
             auto r = m_app.invoke("list_reminders");
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"Done", by_id("complete_reminder")},
        {"Remind tomorrow", by_id("defer_reminder")},
        {"Dismiss", by_id("dismiss_reminder")},
        {"a background pass that found a task",
         [&] {
             store()->add("Found by a pass", "zalo:Minh", "", "", 0);
             return morvik_lib::reminder_cmds::persist_and_notify(app, *store());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.attempt();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::not_loaded);
        EXPECT_NE(r.error().text.find("Input/output error"), std::string::npos) << r.error();
        EXPECT_EQ(read_file(tasks()), before);
    }
    // The scheduler's purge waits too, without a line a minute.
    morvik_lib::reminder_notify::purge_due_again(app, *store(), items::today(app));
    auto problem = m_app.invoke("action_items_problem");
    ASSERT_TRUE(problem);
    EXPECT_EQ((*problem)["notRead"], true);
    EXPECT_EQ(read_file(tasks()), before);
    EXPECT_FALSE(fs::exists(m_home.file("action_items.json.corrupt")));
    EXPECT_TRUE(m_app.event_names("reminder").empty());

    disk_fault::clear();
    EXPECT_EQ(listed(), 201u); // with the task the pass found, waiting for its save
    ASSERT_TRUE(m_app.invoke("complete_reminder", Json{{"id", 1}}));
    auto saved = items::parse_items(read_file(tasks()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 201u);
    EXPECT_EQ((*saved)[0].status, items::Status::done);
    EXPECT_EQ(m_app.invoke("action_items_problem"), Json(nullptr));
}

// A dismissal whose dismissed tasks cannot be saved is answered with the error and undone: the
// task stays in the window and in the file, and a restart does not bring back a task answered
// as dismissed.
TEST_F(TasksOnAFailingDisk, ADismissalAnsweredOkIsInBothFiles) {
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    write_file(tasks(), *items::render_pretty(many(2)));
    start();
    const std::string before = read_file(tasks());
    const std::string temp =
        "dismissed_items.json.tmp." + std::to_string(static_cast<long>(::getpid()));
    disk_fault::set({.name = temp.c_str(), .write_errno = ENOSPC});
    auto refused = m_app.invoke("dismiss_reminder", Json{{"id", 1}});
    disk_fault::clear();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("No space left on device"), std::string::npos)
        << refused.error();
    EXPECT_EQ(read_file(tasks()), before);
    EXPECT_FALSE(fs::exists(m_home.file("dismissed_items.json")));
    EXPECT_EQ(listed(), 2u);
    EXPECT_TRUE(store()->dismissed().empty());

    ASSERT_TRUE(m_app.invoke("dismiss_reminder", Json{{"id", 1}}));
    EXPECT_EQ(listed(), 1u);
    auto again = items::read(m_app.handle());
    ASSERT_TRUE(again.dismissed);
    items::ActionItemStore restarted(std::move(again.items), std::move(again.seen));
    restarted.set_dismissed(std::move(again.dismissed));
    EXPECT_EQ(restarted.add("Task 1", "slack:#general", "", "", 0), 0u);
}

// A dismissed tasks' file that could not be read at start is read again before a dismissal is
// saved, so what it held is kept with the new one.
TEST_F(TasksOnAFailingDisk, DismissedTasksThatCouldNotBeReadAreReadAgainFirst) {
    if (!disk_fault::here()) return;
    disk_fault::Cleared cleared;
    write_file(tasks(), *items::render_pretty(many(2)));
    const std::vector<morvik_lib::dismissed_items::Dismissed> earlier = {
        {"zalo:Minh", "call minh"}};
    write_file(m_home.file("dismissed_items.json"), morvik_lib::dismissed_items::render(earlier));
    disk_fault::set({.name = "dismissed_items.json", .read_errno = EIO});
    start();
    auto refused = m_app.invoke("dismiss_reminder", Json{{"id", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::not_loaded);
    EXPECT_EQ(listed(), 2u);
    ASSERT_TRUE(m_app.invoke("complete_reminder", Json{{"id", 2}})); // nothing dismissed
    disk_fault::clear();
    ASSERT_TRUE(m_app.invoke("dismiss_reminder", Json{{"id", 1}}));
    auto kept = morvik_lib::dismissed_items::read_file(m_home.file("dismissed_items.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 2u);
    EXPECT_EQ(kept->front(), earlier.front());
}

} // namespace
