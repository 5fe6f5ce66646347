#include "reminders/action_items.hpp"

#include <sys/stat.h>

#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logbuf.hpp"
#include "shell_support.hpp"

namespace {

namespace items = morvik_lib::action_items;
using items::ActionItem;
using items::ActionItemStore;
using items::Status;
using shell_support::read_file;
using shell_support::write_file;
using namespace std::chrono;
namespace fs = std::filesystem;

ActionItem item(std::uint64_t id, Status status = Status::pending, std::int64_t detected_at = 0) {
    ActionItem i;
    i.id = id;
    i.description = "Send the report";
    i.source = "slack:#general";
    i.status = status;
    i.detected_at = detected_at;
    return i;
}

TEST(DayNumbers, CountFromTheFirstOfJanuaryOfYearOne) {
    EXPECT_EQ(items::day_number(2025y / January / 1), 739252u);
    EXPECT_EQ(items::day_number(1y / January / 1), 1u);
    EXPECT_EQ(items::day_number(1970y / January / 1), 719163u);
    EXPECT_EQ(items::day_number(2024y / December / 31), 739251u);
}

TEST(DayNumbers, LocalDateDecides) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // 2024-12-31 20:00 UTC is already 2025-01-01 at +07:00.
    const auto tp = sys_days{2024y / December / 31} + 20h;
    ::setenv("TZ", "<+07>-7", 1);
    ::tzset();
    EXPECT_EQ(items::local_day_number(tp), 739252u);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(items::local_day_number(tp), 739251u);
    old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
}

TEST(ActionItemFile, PrettyFormAndRoundTrip) {
    EXPECT_EQ(*items::render_pretty({}), "[]");
    auto one = item(3);
    one.description = "Gửi báo cáo \"Q1\"";
    one.defer_until_day = 739253;
    auto text = items::render_pretty({one});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"([
  {
    "id": 3,
    "description": "Gửi báo cáo \"Q1\"",
    "source": "slack:#general",
    "assigner": "",
    "deadline": "",
    "detectedAt": 0,
    "status": "pending",
    "deferredCount": 0,
    "deferUntilDay": 739253,
    "lastDeferredDay": null
  }
])");
    auto back = items::parse_items(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, std::vector<ActionItem>{one});
}

TEST(ActionItemFile, ReadingRules) {
    const std::string base =
        R"("description":"d","source":"s","assigner":"a","detectedAt":-5,"deferredCount":1)";
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"[{\"id\":1,\"status\":\"done\"," + base + "}]", true},
        {"[{\"status\":\"cancelled\",\"id\":1,\"extra\":[1]," + base + ",\"deferUntilDay\":null}]",
         true},
        {"[{\"id\":1," + base + "}]", false},                              // no status
        {"[{\"id\":1,\"status\":\"Pending\"," + base + "}]", false},       // capital
        {"[{\"id\":-1,\"status\":\"done\"," + base + "}]", false},         // negative id
        {"[{\"id\":1.0,\"status\":\"done\"," + base + "}]", false},        // fractional id
        {"[{\"id\":\"1\",\"status\":\"done\"," + base + "}]", false},      // id as text
        {"[{\"id\":1,\"id\":2,\"status\":\"done\"," + base + "}]", false}, // repeated key
        {"[{\"id\":1,\"status\":\"done\",\"lastDeferredDay\":4294967296," + base + "}]", false},
        {"[{\"id\":1,\"status\":\"done\",\"detectedAt\":1.5,\"description\":\"d\",\"source\":\"s\","
         "\"assigner\":\"a\",\"deferredCount\":1}]",
         false},
        {"{\"id\":1}", false},
        {"[1]", false},
        {"[] []", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(items::parse_items(c.text).has_value(), c.ok) << c.text;

    auto read = items::parse_items("[{\"id\":9,\"status\":\"pending\"," + base + "}]");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0].deadline, "");
    EXPECT_FALSE((*read)[0].defer_until_day);
    EXPECT_EQ((*read)[0].detected_at, -5);
}

TEST(ActionItemStoreOps, NextIdFollowsTheHighestStoredId) {
    EXPECT_EQ(ActionItemStore({}).next_id(), 1u);
    EXPECT_EQ(ActionItemStore({item(3), item(7), item(5)}).next_id(), 8u);
}

TEST(ActionItemStoreOps, AddFindsDuplicatesBySourceAndNormalisedDescription) {
    ActionItemStore store({});
    const auto id = store.add("Gửi Báo Cáo", "zalo:Team", "Lan", "2025-01-02", 100);
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(store.set_status(id, Status::done));
    EXPECT_EQ(store.add("  gửi báo cáo\t", "zalo:Team", "x", "", 200), id); // even when done
    EXPECT_EQ(store.add("GỬI BÁO CÁO", "zalo:Team", "", "", 0), id);
    EXPECT_EQ(store.add("Gửi Báo Cáo", "Zalo:Team", "", "", 0), 2u);
    EXPECT_EQ(store.add("Gửi Báo Cáo", "slack:Team", "", "", 0), 3u);
    const auto all = store.list();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].assigner, "Lan"); // a duplicate changes nothing
    EXPECT_EQ(all[0].detected_at, 100);
}

TEST(ActionItemStoreOps, DeferOncePerDayAndPending) {
    const std::uint32_t n = 739252;
    ActionItemStore store({item(1), item(2)});
    EXPECT_EQ(store.defer(1, n), 1u);
    auto deferred = store.list()[0];
    EXPECT_EQ(deferred.defer_until_day, n + 1);
    EXPECT_EQ(deferred.last_deferred_day, n);
    EXPECT_EQ(store.defer(1, n), 1u);
    EXPECT_EQ(store.list()[0], deferred);
    ASSERT_EQ(store.pending(n).size(), 1u);
    EXPECT_EQ(store.pending(n)[0].id, 2u);
    EXPECT_EQ(store.pending(n + 1).size(), 2u);
    EXPECT_EQ(store.defer(1, n + 1), 2u);
    EXPECT_FALSE(store.defer(99, n));
    EXPECT_EQ(store.monitored().size(), 2u);
}

TEST(ActionItemStoreOps, PurgeExpired) {
    const std::uint32_t n = 739252;
    // Detected on the UTC date of day n.
    const std::int64_t detected = (static_cast<std::int64_t>(n) - 719163) * 86400 + 3600;
    ActionItemStore store(
        {item(1), item(2, Status::cancelled, detected), item(3, Status::done, 0)});
    store.defer(1, n);
    store.defer(1, n + 1);
    store.defer(1, n + 2);
    EXPECT_TRUE(store.purge_expired(n + 2).empty());
    EXPECT_EQ(store.purge_expired(n + 3), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].id, 3u);
    EXPECT_TRUE(store.purge_expired(n + 1000).empty()); // done items never expire

    auto cancelled = item(4, Status::cancelled, detected);
    EXPECT_FALSE(items::is_cancelled_expired(cancelled, n + 2));
    EXPECT_TRUE(items::is_cancelled_expired(cancelled, n + 3));
    EXPECT_FALSE(items::is_cancelled_expired(item(5, Status::cancelled, detected + 86400 * 10), n));
}

// Ids repeated in a file (edited by hand, or merged) are made unique at load, in file order,
// so dismissing one task removes that one only; the next id never wraps.
TEST(ActionItemStoreOps, IdsAreUniqueAndNeverWrap) {
    constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
    const auto ids = [](const ActionItemStore& store) {
        std::vector<std::uint64_t> out;
        for (const auto& i : store.list())
            out.push_back(i.id);
        return out;
    };
    ActionItemStore repeated({item(1), item(2), item(1), item(2)});
    EXPECT_EQ(ids(repeated), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(repeated.next_id(), 5u);
    EXPECT_TRUE(repeated.remove(1));
    EXPECT_FALSE(repeated.remove(1));
    EXPECT_EQ(ids(repeated), (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_TRUE(repeated.set_deadline(2, "tomorrow"));
    EXPECT_FALSE(repeated.set_deadline(9, "x"));
    EXPECT_EQ(repeated.list()[0].deadline, "tomorrow");

    ActionItemStore last({item(k_max - 1)});
    EXPECT_EQ(last.add("a", "slack:#a", "", "", 0), k_max);
    EXPECT_EQ(last.next_id(), 0u);
    EXPECT_EQ(last.add("b", "slack:#a", "", "", 0), 0u); // none left: not added, logged
    EXPECT_EQ(ids(last), (std::vector<std::uint64_t>{k_max - 1, k_max}));

    // With no id left above, a repeat takes the lowest free one.
    ActionItemStore full({item(k_max), item(1), item(k_max)});
    EXPECT_EQ(ids(full), (std::vector<std::uint64_t>{k_max, 1, 2}));
    EXPECT_EQ(full.next_id(), 0u);
}

// A dismissed task found again in its conversation is not added back; the same task elsewhere
// is. The memory keeps the newest dismissals within its cap.
TEST(ActionItemStoreOps, ADismissedTaskStaysDismissed) {
    ActionItemStore store({item(1)});
    ASSERT_TRUE(store.remove(1));
    EXPECT_EQ(store.add("  send the REPORT ", "slack:#general", "", "", 0), 0u);
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(store.add("Send the report", "slack:#other", "", "", 0), 2u);
    EXPECT_EQ(store.dismissed(), (std::vector<morvik_lib::dismissed_items::Dismissed>{
                                     {"slack:#general", "send the report"}}));

    namespace dismissed = morvik_lib::dismissed_items;
    std::vector<dismissed::Dismissed> list;
    for (std::size_t k = 0; k <= dismissed::k_max_entries; ++k)
        EXPECT_TRUE(dismissed::remember(list, "c", "task " + std::to_string(k)));
    EXPECT_FALSE(dismissed::remember(list, "c", "Task 5 "));
    ASSERT_EQ(list.size(), dismissed::k_max_entries);
    EXPECT_FALSE(dismissed::contains(list, "c", "task 0"));
    EXPECT_TRUE(dismissed::contains(list, "c", "task 1"));
    EXPECT_EQ(dismissed::key_of(std::string(2000, 'x')).size(), dismissed::k_max_description_bytes);
    EXPECT_EQ(dismissed::parse(dismissed::render(list)), list);
    EXPECT_FALSE(dismissed::parse(R"([{"source":"c"}])"));
}

class ActionItemFiles : public ::testing::Test {
protected:
    void SetUp() override { morvik_lib::logbuf::install(); }
    fs::path path() const { return m_home.file("action_items.json"); }
    std::size_t corrupt_warnings() const {
        std::size_t n = 0;
        for (const auto& e : morvik_lib::logbuf::get_logs()) {
            if (e.msg.starts_with("action items corrupted (") &&
                e.target == "morvik_lib::action_items")
                ++n;
        }
        return n;
    }
    shell_support::TempConfigHome m_home;
    shell_support::HeadlessApp m_app;
};

TEST_F(ActionItemFiles, LoadNeverFails) {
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

TEST_F(ActionItemFiles, SaveIsWholeAndRepeatable) {
    const std::vector<ActionItem> list{item(1), item(2, Status::done)};
    ASSERT_TRUE(items::save(m_app.handle(), list));
    const auto first = read_file(path());
    ASSERT_TRUE(items::save(m_app.handle(), list));
    EXPECT_EQ(read_file(path()), first);
    EXPECT_FALSE(fs::exists(m_home.file("action_items.json.tmp." + std::to_string(::getpid()))));
    EXPECT_EQ(items::load(m_app.handle()), list);
}

TEST_F(ActionItemFiles, UnreadableFileIsCopiedAsideBeforeTheFirstSave) {
    const std::string broken = R"([{"id":1,"status":"Done"}])";
    write_file(path(), broken);
    ActionItemStore store(items::load(m_app.handle()));
    store.add("new", "slack:x", "", "", 0);
    ASSERT_TRUE(items::save_current(m_app.handle(), store));
    EXPECT_EQ(read_file(m_home.file("action_items.json.corrupt")), broken);
    EXPECT_EQ(items::load(m_app.handle()).size(), 1u);
}

TEST_F(ActionItemFiles, HostileFilesAreNeitherFollowedNorTakenWhole) {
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

TEST_F(ActionItemFiles, SaveFailuresNameTheirStep) {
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

// Every kind of file that is there and cannot be used is said once (the log, and the reminders
// window's question), never read as an empty list to write over, and kept whole beside the
// first file saved.
TEST_F(ActionItemFiles, EveryKindOfUnreadableFileIsSaidAndKeptBeforeTheFirstSave) {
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

// A task added while its saves fail stays, through a failed save of another change, until a
// save works; one the user dismissed is not brought back by a later failure.
TEST_F(ActionItemFiles, AnAdditionWaitsForTheFirstSaveThatWorks) {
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
TEST_F(ActionItemFiles, DismissalsAreSavedAndReadAgain) {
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
TEST_F(ActionItemFiles, AFileRestoredDuringASaveKeepsBoth) {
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

// A file read half-written (a restore still under way) is read again after a settle, and is
// not called corrupted or kept aside when it then reads whole.
TEST_F(ActionItemFiles, AFileStillBeingWrittenIsReadAgain) {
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
