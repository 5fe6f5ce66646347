// Saving the tasks on a disk that fails: a file that cannot be read is not loaded and never
// written over, and a change answered ok is in every file it changes.
#include "reminders/action_items.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "disk_fault/disk_fault.hpp"
#include "reminders/action_items_files.hpp"
#include "reminders/reminder_cmds.hpp"
#include "reminders/reminder_notify.hpp"
#include "shell_support.hpp"

namespace {

namespace items = morvik_lib::action_items;
namespace fs = std::filesystem;
using action_items_files::item;
using framework::ErrorKind;
using framework::Json;
using items::ActionItem;
using items::ActionItemStore;
using items::Status;
using shell_support::read_file;
using shell_support::write_file;

class ActionItemSaving : public action_items_files::ActionItemFiles {};

TEST_F(ActionItemSaving, SaveIsWholeAndRepeatable) {
    const std::vector<ActionItem> list{item(1), item(2, Status::done)};
    ASSERT_TRUE(items::save(m_app.handle(), list));
    const auto first = read_file(path());
    ASSERT_TRUE(items::save(m_app.handle(), list));
    EXPECT_EQ(read_file(path()), first);
    EXPECT_FALSE(fs::exists(m_home.file("action_items.json.tmp." + std::to_string(::getpid()))));
    EXPECT_EQ(items::load(m_app.handle()), list);
}

TEST_F(ActionItemSaving, HostileFilesAreNeitherFollowedNorTakenWhole) {
    using namespace std::string_literals;
    // A link planted at the temporary name: the save writes a file of its own.
    const fs::path outside = m_home.root() / "outside.txt";
    write_file(outside, "not yours");
    fs::create_directories(m_home.dir());
    fs::create_symlink(outside, m_home.file("action_items.json.tmp." + std::to_string(::getpid())));
    ASSERT_TRUE(items::save(m_app.handle(), {item(1)}));
    EXPECT_EQ(read_file(outside), "not yours");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
    EXPECT_EQ(items::load(m_app.handle()), (std::vector<ActionItem>{item(1)}));

    // A valid list followed by a NUL byte and more text is refused, and kept aside on the next
    // save.
    const std::string trailing = read_file(path()) + "\0[]"s;
    write_file(path(), trailing);
    const auto warnings = corrupt_warnings();
    EXPECT_TRUE(items::load(m_app.handle()).empty());
    EXPECT_EQ(corrupt_warnings(), warnings + 1);
    ASSERT_TRUE(items::save(m_app.handle(), {item(2)}));
    EXPECT_EQ(read_file(m_home.file("action_items.json.corrupt")), trailing);
}

TEST_F(ActionItemSaving, SaveFailuresNameTheirStep) {
    const fs::path temp = m_home.file("action_items.json.tmp." + std::to_string(::getpid()));
    fs::create_directories(temp / "blocker"); // a folder where the temporary file belongs
    auto write = items::save(m_app.handle(), {item(1)});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "write action items: " + temp.string() + ": Is a directory");

    fs::remove_all(m_home.dir());
    write_file(m_home.dir(), "a file where the folder belongs");
    auto mkdir = items::save(m_app.handle(), {item(1)});
    ASSERT_FALSE(mkdir);
    EXPECT_TRUE(mkdir.error().starts_with("create config dir: " + m_home.dir().string() + ": "))
        << mkdir.error();
}

// A task added while its saves fail stays, through a failed save of another change, until a
// save works; one the user dismissed is not brought back by a later failure.
TEST_F(ActionItemSaving, AnAdditionWaitsForTheFirstSaveThatWorks) {
    ASSERT_TRUE(items::save(m_app.handle(), {item(1)}));
    auto loaded = items::read(m_app.handle());
    ActionItemStore store(std::move(loaded.items), std::move(loaded.seen));
    const auto found = store.add("Call Lan", "slack:#a", "", "", 5);
    const auto done = [](ActionItemStore& s) { return s.set_status(1, Status::done); };
    {
        shell_support::FileSizeLimit full(16);
        EXPECT_FALSE(items::save_current(m_app.handle(), store));
        EXPECT_FALSE(items::change_and_save(m_app.handle(), store, done));
    }
    EXPECT_EQ(store.unsaved_additions(), 1u);
    ASSERT_EQ(store.list().size(), 2u);
    EXPECT_EQ(store.list()[0].status, Status::pending);
    EXPECT_EQ(items::load(m_app.handle()), std::vector<ActionItem>{item(1)});

    ASSERT_TRUE(items::change_and_save(m_app.handle(), store, done));
    EXPECT_EQ(store.unsaved_additions(), 0u);
    auto saved = items::load(m_app.handle());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].status, Status::done);
    EXPECT_EQ(saved[1].id, found);

    const auto later = store.add("Book a room", "slack:#a", "", "", 6);
    const auto dismiss = [later](ActionItemStore& s) { return s.remove(later); };
    ASSERT_TRUE(items::change_and_save(m_app.handle(), store, dismiss));
    {
        shell_support::FileSizeLimit full(16);
        EXPECT_FALSE(items::save_current(m_app.handle(), store));
    }
    EXPECT_FALSE(store.find(later));
    EXPECT_EQ(store.list().size(), 2u);
}

// The dismissal is saved with the list, read at the next start, and undone with a save that
// fails.
TEST_F(ActionItemSaving, DismissalsAreSavedAndReadAgain) {
    ASSERT_TRUE(items::save(m_app.handle(), {item(1), item(2)}));
    auto loaded = items::read(m_app.handle());
    ActionItemStore store(std::move(loaded.items), std::move(loaded.seen));
    const auto dismiss = [](std::uint64_t id) {
        return [id](ActionItemStore& s) { return s.remove(id); };
    };
    {
        shell_support::FileSizeLimit full(16);
        EXPECT_FALSE(items::change_and_save(m_app.handle(), store, dismiss(1)));
    }
    EXPECT_TRUE(store.dismissed().empty());
    ASSERT_TRUE(items::change_and_save(m_app.handle(), store, dismiss(1)));
    EXPECT_TRUE(fs::exists(m_home.file("dismissed_items.json")));

    auto again = items::read(m_app.handle());
    ActionItemStore restarted(std::move(again.items), std::move(again.seen));
    restarted.set_dismissed(std::move(again.dismissed));
    EXPECT_EQ(restarted.add("Send the report", "slack:#general", "", "", 0), 2u); // item 2's
    ASSERT_TRUE(items::change_and_save(m_app.handle(), restarted, dismiss(2)));
    EXPECT_EQ(restarted.add("Send the report", "slack:#general", "", "", 0), 0u);
    EXPECT_TRUE(items::load(m_app.handle()).empty());
}

// A restore that writes the file again between the save's read and its rename: the change is
// made again on what the restore put back, so both are kept; a file that keeps changing is
// kept as a copy by the last try.
TEST_F(ActionItemSaving, AFileRestoredDuringASaveKeepsBoth) {
    auto hooks = m_app.handle().state<morvik_lib::atomic_file::DiskHooks>();
    ASSERT_TRUE(hooks);
    ASSERT_TRUE(items::save(m_app.handle(), {item(1), item(2)}));
    auto loaded = items::read(m_app.handle());
    ActionItemStore store(std::move(loaded.items), std::move(loaded.seen));
    auto restored = item(7);
    restored.description = "Restored task";
    int restores = 0;
    hooks->before_commit = [&] {
        if (restores++ == 0)
            write_file(path(), *items::render_pretty({item(1), item(2), restored}));
    };
    ASSERT_TRUE(items::change_and_save(m_app.handle(), store,
                                       [](ActionItemStore& s) { return s.remove(1); }));
    EXPECT_EQ(restores, 2);
    auto saved = items::load(m_app.handle());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].id, 2u);
    EXPECT_EQ(saved[1], restored);
    EXPECT_EQ(store.list(), saved);
    EXPECT_FALSE(fs::exists(m_home.file("action_items.json.kept")));

    // Put back before every try: the last one keeps it whole beside the list it writes.
    std::string last;
    hooks->before_commit = [&] {
        auto again = restored;
        again.description = "Restore" + std::string(static_cast<std::size_t>(++restores), '!');
        last = *items::render_pretty({item(2), again});
        write_file(path(), last);
    };
    ASSERT_TRUE(items::change_and_save(
        m_app.handle(), store, [](ActionItemStore& s) { return s.set_status(2, Status::done); }));
    EXPECT_EQ(read_file(m_home.file("action_items.json.kept")), last);
    ASSERT_EQ(items::load(m_app.handle()).size(), 2u);
    EXPECT_EQ(items::load(m_app.handle())[0].status, Status::done);
    hooks->before_commit = nullptr;
}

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
    // Read only once the disk reads again; meanwhile the stamp says it was not replaced.
    const auto stamp = morvik_lib::atomic_file::stamp_of(tasks()).value();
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
        EXPECT_EQ(morvik_lib::atomic_file::stamp_of(tasks()).value(), stamp);
    }
    // The scheduler's purge waits too, without a line a minute.
    morvik_lib::reminder_notify::purge_due_again(app, *store(), items::today(app));
    auto problem = m_app.invoke("action_items_problem");
    ASSERT_TRUE(problem);
    EXPECT_EQ((*problem)["notRead"], true);
    EXPECT_FALSE(fs::exists(m_home.file("action_items.json.corrupt")));
    EXPECT_TRUE(m_app.event_names("reminder").empty());

    disk_fault::clear();
    EXPECT_EQ(read_file(tasks()), before);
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
