// Reading the tasks' file: what is there and cannot be used is said, kept and never read as an
// empty list to write over.
#include "reminders/action_items.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "reminders/action_items_files.hpp"

namespace {

namespace items = morvik_lib::action_items;
using action_items_files::item;
using items::ActionItem;
using items::ActionItemStore;
using items::Status;
using shell_support::read_file;
using shell_support::write_file;
namespace fs = std::filesystem;

class ActionItemLoading : public action_items_files::ActionItemFiles {};

TEST_F(ActionItemLoading, LoadNeverFails) {
    morvik_lib::logbuf::clear_logs();
    EXPECT_TRUE(items::load(m_app.handle()).empty()); // no file
    EXPECT_EQ(corrupt_warnings(), 0u);
    write_file(path(), "[{\"id\":\xff}]");
    EXPECT_TRUE(items::load(m_app.handle()).empty()); // not UTF-8
    EXPECT_EQ(corrupt_warnings(), 1u);
    write_file(
        path(),
        R"([{"id":1,"description":"d","source":"s","assigner":"","detectedAt":0,"deferredCount":0}])");
    EXPECT_TRUE(items::load(m_app.handle()).empty());
    EXPECT_EQ(corrupt_warnings(), 2u);
}

TEST_F(ActionItemLoading, UnreadableFileIsCopiedAsideBeforeTheFirstSave) {
    const std::string broken = R"([{"id":1,"status":"Done"}])";
    write_file(path(), broken);
    ActionItemStore store(items::load(m_app.handle()));
    store.add("new", "slack:x", "", "", 0);
    ASSERT_TRUE(items::save_current(m_app.handle(), store));
    EXPECT_EQ(read_file(m_home.file("action_items.json.corrupt")), broken);
    EXPECT_EQ(items::load(m_app.handle()).size(), 1u);
}

// Every kind of file that is there and cannot be used is said once (the log, and the reminders
// window's question), never read as an empty list to write over, and kept whole beside the
// first file saved.
TEST_F(ActionItemLoading, EveryKindOfUnreadableFileIsSaidAndKeptBeforeTheFirstSave) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string reason; // a part of it
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inner"); },
         "Is a directory"},
        {"a link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
         "Too many levels of symbolic links"},
        {"a link to nothing", [](const fs::path& p) { fs::create_symlink("moved.json", p); },
         "a link to a missing file"},
        {"text that is not UTF-8", [](const fs::path& p) { write_file(p, "[\xff]"); },
         "not UTF-8 text"},
        {"a list of no items", [](const fs::path& p) { write_file(p, R"([{"id":1}])"); },
         "item 0: "},
        {"a file over the cap",
         [](const fs::path& p) { write_file(p, std::string(items::k_max_file_bytes + 1, ' ')); },
         "over the size cap ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home.dir());
        fs::create_directories(m_home.dir());
        c.plant(path());
        const auto kind = fs::symlink_status(path()).type();
        const auto warnings = corrupt_warnings();
        auto loaded = items::read(m_app.handle());
        ActionItemStore store(std::move(loaded.items), std::move(loaded.seen));
        EXPECT_TRUE(store.list().empty());
        EXPECT_EQ(corrupt_warnings(), warnings + 1);
        for (int k = 0; k < 2; ++k) {
            auto problem = items::refresh(m_app.handle(), store);
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->path, path());
            EXPECT_NE(problem->reason.find(c.reason), std::string::npos) << problem->reason;
        }
        EXPECT_EQ(corrupt_warnings(), warnings + 1);
        EXPECT_EQ(fs::symlink_status(path()).type(), kind);

        store.add("new", "slack:x", "", "", 0);
        ASSERT_TRUE(items::save_current(m_app.handle(), store));
        EXPECT_EQ(fs::symlink_status(m_home.file("action_items.json.corrupt")).type(), kind);
        EXPECT_EQ(items::load(m_app.handle()).size(), 1u);
        EXPECT_EQ(items::refresh(m_app.handle(), store), std::nullopt);
    }
}

// A file read half-written (a restore still under way) is read again after a settle, and is
// not called corrupted or kept aside when it then reads whole.
TEST_F(ActionItemLoading, AFileStillBeingWrittenIsReadAgain) {
    auto hooks = m_app.handle().state<morvik_lib::atomic_file::DiskHooks>();
    ASSERT_TRUE(hooks);
    const std::string whole = *items::render_pretty({item(1), item(2)});
    write_file(path(), whole.substr(0, whole.size() / 2));
    int settles = 0;
    hooks->settle = [&] {
        if (++settles == 1)
            write_file(path(), whole.substr(0, whole.size() - 3));
        else
            write_file(path(), whole);
    };
    morvik_lib::logbuf::clear_logs();
    auto loaded = items::read(m_app.handle());
    EXPECT_EQ(settles, 2);
    EXPECT_FALSE(loaded.seen.problem);
    EXPECT_EQ(loaded.items.size(), 2u);
    EXPECT_EQ(corrupt_warnings(), 0u);

    // One that stays broken is called so after a single settle.
    settles = 0;
    hooks->settle = [&] { ++settles; };
    write_file(path(), "[{");
    EXPECT_TRUE(items::read(m_app.handle()).seen.problem);
    EXPECT_EQ(settles, 1);
    EXPECT_EQ(corrupt_warnings(), 1u);
    hooks->settle = [] {};
}

} // namespace
