/*
 * Exercises the action item model: day numbering, the JSON text form, the in-memory store and the
 * memory of dismissed tasks. A small builder makes the items, a store takes them in its
 * constructor or through add, and the results are read back with list(). Deferral and expiry take
 * the day as a plain number, so no clock is needed there. The local-date test alone touches
 * process state, the TZ variable, and puts it back before it ends.
 */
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

// Items built here share one description and source. The store's constructor keeps such items side
// by side, whereas add would take the second for a duplicate.
ActionItem item(std::uint64_t id, Status status = Status::pending, std::int64_t detected_at = 0) {
    ActionItem i;
    i.id = id;
    i.description = "Send the report";
    i.source = "slack:#general";
    i.status = status;
    i.detected_at = detected_at;
    return i;
}

// Day 1 is 0001-01-01, so 1970-01-01 is 719163. The purge test below subtracts that number to turn
// a day into Unix seconds.
TEST(DayNumbers, CountFromTheFirstOfJanuaryOfYearOne) {
    EXPECT_EQ(items::day_number(2025y / January / 1), 739252u);
    EXPECT_EQ(items::day_number(1y / January / 1), 1u);
    EXPECT_EQ(items::day_number(1970y / January / 1), 719163u);
    EXPECT_EQ(items::day_number(2024y / December / 31), 739251u);
}

TEST(DayNumbers, LocalDateDecides) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the text that getenv points
    // to.
    const std::string saved = old ? old : "";
    // 2024-12-31 20:00 UTC is already 2025-01-01 at +07:00.
    const auto tp = sys_days{2024y / December / 31} + 20h;
    ::setenv("TZ", "<+07>-7", 1);
    ::tzset();
    // POSIX offsets count westward, so -7 lies seven hours east of UTC: 20:00 becomes 03:00 on
    // January 1.
    EXPECT_EQ(items::local_day_number(tp), 739252u);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(items::local_day_number(tp), 739251u);
    // The old pointer is just tested for null, which tells an unset TZ from an empty one; the text
    // comes from the copy. The checks above are expectations, not assertions, so a failed one
    // still lets the zone be restored.
    old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
}

TEST(ActionItemFile, PrettyFormAndRoundTrip) {
    EXPECT_EQ(*items::render_pretty({}), "[]");
    auto one = item(3);
    one.description = "Gửi báo cáo \"Q1\"";
    // One optional day is set and the other left empty, so the expected text shows both forms, a
    // number and null.
    one.defer_until_day = 739253;
    auto text = items::render_pretty({one});
    ASSERT_TRUE(text);
    // The exact text fixes the key order, the two-space indent, Vietnamese letters written
    // unescaped and no line break at the end.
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
    // Leaves out id and status, which the cases supply, and also deadline and both day fields,
    // which a reader must accept as missing.
    const std::string base =
        R"("description":"d","source":"s","assigner":"a","detectedAt":-5,"deferredCount":1)";
    struct Case {
        std::string text;
        bool ok;
    };
    // 4294967296 is 2^32, one past the largest 32-bit value. The detectedAt 1.5 case spells out
    // its fields, since appending base would repeat that key and fail for the wrong reason.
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
    // A missing deadline reads as empty text and a missing day as no value, while a time before
    // 1970 keeps its sign.
    EXPECT_EQ((*read)[0].deadline, "");
    EXPECT_FALSE((*read)[0].defer_until_day);
    EXPECT_EQ((*read)[0].detected_at, -5);
}

TEST(ActionItemStoreOps, NextIdFollowsTheHighestStoredId) {
    EXPECT_EQ(ActionItemStore({}).next_id(), 1u);
    // The highest id counts, not the last one: 7 gives 8 although 5 ends the list.
    EXPECT_EQ(ActionItemStore({item(3), item(7), item(5)}).next_id(), 8u);
}

TEST(ActionItemStoreOps, AddFindsDuplicatesBySourceAndNormalisedDescription) {
    ActionItemStore store({});
    const auto id = store.add("Gửi Báo Cáo", "zalo:Team", "Lan", "2025-01-02", 100);
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(store.set_status(id, Status::done));
    // Descriptions are compared trimmed and without regard to case, Vietnamese letters included; a
    // match answers the id already stored.
    EXPECT_EQ(store.add("  gửi báo cáo\t", "zalo:Team", "x", "", 200), id); // even when done
    EXPECT_EQ(store.add("GỬI BÁO CÁO", "zalo:Team", "", "", 0), id);
    // The source is compared exactly, so a capital Z makes it another conversation and a new item.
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
    // A second deferral on the same day succeeds but answers the old count and leaves the item as
    // it was.
    EXPECT_EQ(store.defer(1, n), 1u);
    EXPECT_EQ(store.list()[0], deferred);
    ASSERT_EQ(store.pending(n).size(), 1u);
    EXPECT_EQ(store.pending(n)[0].id, 2u);
    // Deferred on day n, item 1 is hidden while the day is below n + 1 and is back on that day.
    EXPECT_EQ(store.pending(n + 1).size(), 2u);
    EXPECT_EQ(store.defer(1, n + 1), 2u);
    EXPECT_FALSE(store.defer(99, n));
    // Takes no day, so item 1 counts here although it is now deferred until n + 2.
    EXPECT_EQ(store.monitored().size(), 2u);
}

TEST(ActionItemStoreOps, PurgeExpired) {
    const std::uint32_t n = 739252;
    // Detected on the UTC date of day n.
    const std::int64_t detected = (static_cast<std::int64_t>(n) - 719163) * 86400 + 3600;
    ActionItemStore store(
        {item(1), item(2, Status::cancelled, detected), item(3, Status::done, 0)});
    // Three deferrals on successive days bring item 1 to a count of 3, hidden until n + 3. The
    // purge on n + 2 takes nothing; on n + 3 it takes item 1 and also item 2, cancelled and
    // detected three days before.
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
    // A detection date ten days ahead must not count as old, as an unsigned day difference would
    // if it wrapped below zero.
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
    // The first holder of an id keeps it; the repeats of 1 and 2 get 3 and 4, counted up from the
    // highest.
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
    // 0 means that no id is left, so it cannot serve as an item's id.
    EXPECT_EQ(last.next_id(), 0u);
    EXPECT_EQ(last.add("b", "slack:#a", "", "", 0), 0u); // none left: not added, logged
    EXPECT_EQ(ids(last), (std::vector<std::uint64_t>{k_max - 1, k_max}));

    // With no id left above, a repeat takes the lowest free one.
    ActionItemStore full({item(k_max), item(1), item(k_max)});
    // Nothing lies above the repeated maximum and 1 is taken, so the repeat gets 2. next_id does
    // not look for gaps: it answers 0 although 3 is free.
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
    // The list is empty, yet the id is 2: the dismissed item's id is not handed out again, so an
    // old reference to 1 cannot hit this task.
    EXPECT_EQ(store.add("Send the report", "slack:#other", "", "", 0), 2u);
    EXPECT_EQ(store.dismissed(), (std::vector<morvik_lib::dismissed_items::Dismissed>{
                                     {"slack:#general", "send the report"}}));

    namespace dismissed = morvik_lib::dismissed_items;
    std::vector<dismissed::Dismissed> list;
    // The <= adds one entry more than the cap, which pushes out the oldest, "task 0".
    for (std::size_t k = 0; k <= dismissed::k_max_entries; ++k)
        EXPECT_TRUE(dismissed::remember(list, "c", "task " + std::to_string(k)));
    // Matches "task 5" once normalised, so nothing is added and the size stays at the cap.
    EXPECT_FALSE(dismissed::remember(list, "c", "Task 5 "));
    ASSERT_EQ(list.size(), dismissed::k_max_entries);
    EXPECT_FALSE(dismissed::contains(list, "c", "task 0"));
    EXPECT_TRUE(dismissed::contains(list, "c", "task 1"));
    EXPECT_EQ(dismissed::key_of(std::string(2000, 'x')).size(), dismissed::k_max_description_bytes);
    EXPECT_EQ(dismissed::parse(dismissed::render(list)), list);
    // One entry without its description makes the whole text unreadable instead of being skipped.
    EXPECT_FALSE(dismissed::parse(R"([{"source":"c"}])"));
}

} // namespace
