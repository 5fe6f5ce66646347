/*
 * Keeps the tracked tasks in memory behind one mutex and converts them to and from the JSON array
 * that holds them on disk. Text goes through the strict reader into a store, which makes the ids
 * unique; edits then touch only the live list, beside a copy of the last saved one and a list of
 * additions not saved yet. The caller does the file work: it reports a finished write with
 * mark_saved, undoes edits with revert_to_saved and hands over a newly read file with take_file.
 * Queries return copies, so a result can be out of date once the lock is released.
 */
#include "reminders/action_items.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/instance_lock.hpp"
#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::action_items {
namespace {

using framework::Json;

const std::string k_log_target = "morvik_lib::action_items";

// Both the writer and the strict reader use these names. A renamed entry makes files holding the
// old name fail to load, since an unknown status is an error.
constexpr std::array<std::pair<Status, const char*>, 3> k_status_names{
    {{Status::pending, "pending"}, {Status::done, "done"}, {Status::cancelled, "cancelled"}}};

// 1970-01-01 is day 719163 when 0001-01-01 is day 1.
constexpr std::int64_t k_epoch_day = 719163;

const char* status_name(Status s) {
    for (const auto& [v, name] : k_status_names) {
        if (v == s) return name;
    }
    // Reached only for a value without a row in the table; such a status would be saved as
    // "pending" and load as that.
    return "pending";
}

// Refuses rather than narrows: for a 32-bit T, 4294967296 gives nullopt instead of wrapping to 0.
// Negative numbers and fractions are refused too, as the JSON library does not store them as
// unsigned.
template <typename T>
std::optional<T> unsigned_of(const Json& j) {
    if (!j.is_number_unsigned()) return std::nullopt;
    auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

std::optional<std::int64_t> signed_of(const Json& j) {
    // The library also counts unsigned values as integers, so they must be tested first. Otherwise
    // 9223372036854775808, one above the signed maximum, would reach the plain conversion below
    // and turn negative.
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::nullopt;
}

// Builds one item or stops at the first bad field with a message naming the item's index and the
// key. Only "deadline", "deferUntilDay" and "lastDeferredDay" may be absent.
std::expected<ActionItem, std::string> item_from_json(const Json& j, std::size_t index) {
    auto fail = [index](const char* key, const char* what) {
        return std::unexpected(fmt::format("item {}: \"{}\" must be {}", index, key, what));
    };
    if (!j.is_object()) return std::unexpected(fmt::format("item {}: expected an object", index));
    ActionItem item;
    // Gives a pointer into `j`, or null for an absent key, so each caller can tell an absent field
    // from one of the wrong type.
    auto field = [&j](const char* key) -> const Json* {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    const Json* v = field("id");
    auto id = v ? unsigned_of<std::uint64_t>(*v) : std::nullopt;
    if (!id) return fail("id", "an unsigned 64-bit integer");
    item.id = *id;
    for (auto [key, out] :
         {std::pair{"description", &item.description}, std::pair{"source", &item.source},
          std::pair{"assigner", &item.assigner}}) {
        v = field(key);
        if (!v || !v->is_string()) return fail(key, "a string");
        *out = v->get<std::string>();
    }
    // An absent deadline leaves the field at its default, but a null one is an error, unlike the
    // two day fields below.
    if ((v = field("deadline"))) {
        if (!v->is_string()) return fail("deadline", "a string");
        item.deadline = v->get<std::string>();
    }
    v = field("detectedAt");
    auto detected = v ? signed_of(*v) : std::nullopt;
    if (!detected) return fail("detectedAt", "a signed 64-bit integer");
    item.detected_at = *detected;
    v = field("status");
    bool known = false;
    for (const auto& [s, name] : k_status_names) {
        if (v && v->is_string() && v->get_ref<const std::string&>() == name) {
            item.status = s;
            known = true;
        }
    }
    if (!known) return fail("status", "\"pending\", \"done\" or \"cancelled\"");
    v = field("deferredCount");
    auto count = v ? unsigned_of<std::uint32_t>(*v) : std::nullopt;
    if (!count) return fail("deferredCount", "an unsigned 32-bit integer");
    item.deferred_count = *count;
    for (auto [key, out] : {std::pair{"deferUntilDay", &item.defer_until_day},
                            std::pair{"lastDeferredDay", &item.last_deferred_day}}) {
        v = field(key);
        // The writer stores an unset day as null, so null and absent both leave the optional
        // empty.
        if (!v || v->is_null()) continue;
        auto day = unsigned_of<std::uint32_t>(*v);
        if (!day) return fail(key, "a day number or null");
        *out = *day;
    }
    return item;
}

// The form used to compare descriptions, so "Pay rent " and "pay rent" count as one task. Items
// keep their text as it was given.
std::string normalised(std::string_view description) {
    return text_utf8::to_lower(text_utf8::trim(description));
}

} // namespace

// The keys must match those item_from_json looks up, or a saved list would not load again.
Json to_json(const ActionItem& item) {
    auto day = [](const std::optional<std::uint32_t>& d) { return d ? Json(*d) : Json(nullptr); };
    return Json{{"id", item.id},
                {"description", item.description},
                {"source", item.source},
                {"assigner", item.assigner},
                {"deadline", item.deadline},
                {"detectedAt", item.detected_at},
                {"status", status_name(item.status)},
                {"deferredCount", item.deferred_count},
                {"deferUntilDay", day(item.defer_until_day)},
                {"lastDeferredDay", day(item.last_deferred_day)}};
}

Json to_json(const std::vector<ActionItem>& items) {
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(to_json(item));
    return out;
}

// One bad item fails the whole list, so a caller gets all the tasks or an error, never a part.
// Repeated ids pass here; the store sorts them out when it takes the list.
std::expected<std::vector<ActionItem>, std::string> parse_items(std::string_view text) {
    auto j = framework::parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected(std::string("expected a JSON array of items"));
    std::vector<ActionItem> items;
    for (std::size_t i = 0; i < j->size(); ++i) {
        auto item = item_from_json((*j)[i], i);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

std::expected<std::string, std::string> render_pretty(const std::vector<ActionItem>& items) {
    try {
        // The strict handler throws on invalid UTF-8 instead of replacing bytes, and the catch
        // turns that into an error. Other non-ASCII text is written unescaped.
        return to_json(items).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Counts days on one continuous scale, so differences hold across months and years: 1970-01-02
// gives 1 + 719163 = 719164.
std::uint32_t day_number(std::chrono::year_month_day date) {
    using namespace std::chrono;
    const auto from_epoch = sys_days(date).time_since_epoch().count();
    return static_cast<std::uint32_t>(from_epoch + k_epoch_day);
}

// The number changes at local midnight, not at UTC midnight. tm_year counts from 1900 and tm_mon
// from 0, hence the two corrections.
std::uint32_t local_day_number(std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    using namespace std::chrono;
    return day_number(year_month_day{year{tm.tm_year + 1900},
                                     month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     day{static_cast<unsigned>(tm.tm_mday)}});
}

std::uint32_t today(const framework::AppHandle& app) { return local_day_number(app.clock().now()); }

// The three days run from detected_at, not from the moment of cancelling, so a task found five
// days ago counts as expired as soon as it is cancelled. With detected_at 0 the day is 719163 and
// the item expires from 719166 on.
bool is_cancelled_expired(const ActionItem& item, std::uint32_t today) {
    if (item.status != Status::cancelled) return false;
    // Whole UTC days since the epoch; beyond the calendar (about ±32,000 years) the day is 0.
    constexpr std::int64_t k_max_days = 11'000'000;
    std::int64_t days = item.detected_at / 86400;
    // Division truncates towards zero, so times before 1970 need rounding down: -1 gives 0 with
    // remainder -1, and belongs to day -1.
    if (item.detected_at % 86400 < 0) --days;
    // The limit is checked before the sum. A time beyond it becomes day 0, so the item counts as
    // long expired even if its time lies far in the future.
    std::int64_t detection_day = (days < -k_max_days || days > k_max_days) ? 0 : days + k_epoch_day;
    if (detection_day < 0) detection_day = 0;
    const std::int64_t diff = static_cast<std::int64_t>(today) - detection_day;
    return diff >= 3;
}

namespace {

constexpr std::uint64_t k_last_id = std::numeric_limits<std::uint64_t>::max();

// The id after `id`; 0 once none is left, so no id is ever given twice.
std::uint64_t after(std::uint64_t id) { return id == k_last_id ? 0 : id + 1; }

// Every id once, the first item with an id keeping it; the repeats get ids above the highest
// (or, with none left there, the lowest free ones). Answers the next id.
std::uint64_t make_ids_unique(std::vector<ActionItem>& items, std::uint64_t next) {
    std::vector<std::uint64_t> ids;
    ids.reserve(items.size());
    for (const auto& item : items) {
        ids.push_back(item.id);
        // Raises `next` above every id in the list before any is handed out. For the ids 5, 5, 7
        // and a start of 1 it ends at 8; the second 5 becomes 8 and the answer is 9.
        if (next != 0 && item.id >= next) next = after(item.id);
    }
    // Sorting the copy brings repeats together and allows the binary search below, while the items
    // keep their order.
    std::ranges::sort(ids);
    if (std::ranges::adjacent_find(ids) == ids.end()) return next;
    std::unordered_set<std::uint64_t> taken; // the new ids given below
    std::uint64_t low = 1;
    auto free_low = [&] {
        // Checks the new ids as well as the original ones, because `ids` is not updated while
        // repeats are renumbered.
        while (std::ranges::binary_search(ids, low) || taken.contains(low))
            ++low;
        return low++;
    };
    std::unordered_set<std::uint64_t> seen;
    for (auto& item : items) {
        if (seen.insert(item.id).second) continue;
        const std::uint64_t old = item.id;
        if (next != 0) {
            item.id = next;
            next = after(next);
        } else {
            item.id = free_low();
        }
        taken.insert(item.id);
        logbuf::warn(k_log_target, "two tasks had the id {}; the later one has the id {} now", old,
                     item.id);
    }
    return next;
}

} // namespace

// The ids are settled before the copy is made, so the saved and the live list agree on them. The
// copy must come before the move, which empties `items`.
ActionItemStore::ActionItemStore(std::vector<ActionItem> items, FileSeen seen)
    : m_seen(std::move(seen)) {
    m_state.next_id = make_ids_unique(items, 1);
    m_saved = items;
    m_state.items = std::move(items);
}

// Sets all three copies of the dismissed list alike, so nothing differs from the disk. No value
// means the list could not be read: it is then empty and flagged unread, which keeps it apart from
// a list that was read and is empty.
void ActionItemStore::set_dismissed(std::optional<std::vector<dismissed_items::Dismissed>> list) {
    std::lock_guard lock(m_mutex);
    m_dismissed_unread = !list;
    m_dismissed = list.value_or(std::vector<dismissed_items::Dismissed>{});
    m_dismissed_saved = m_dismissed;
    m_dismissed_on_disk = m_dismissed;
}

std::vector<dismissed_items::Dismissed> ActionItemStore::dismissed() const {
    std::lock_guard lock(m_mutex);
    return m_dismissed;
}

bool ActionItemStore::dismissed_unread() const {
    std::lock_guard lock(m_mutex);
    return m_dismissed_unread;
}

// Starts from the file's entries and adds those held in memory. The saved copy is merged too, or a
// later revert_to_saved would lose what the file brought in.
void ActionItemStore::merge_dismissed(const std::vector<dismissed_items::Dismissed>& file) {
    std::lock_guard lock(m_mutex);
    auto with = [&file](const std::vector<dismissed_items::Dismissed>& mine) {
        auto out = file;
        for (const auto& d : mine)
            dismissed_items::remember(out, d.source, d.description);
        return out;
    };
    m_dismissed = with(m_dismissed);
    m_dismissed_saved = with(m_dismissed_saved);
    // Holds the file's list without the additions, so dismissed_to_write notices entries that
    // exist only in memory.
    m_dismissed_on_disk = file;
    m_dismissed_unread = false;
}

// nullopt means no write is needed. While the list is unread it is returned even if nothing
// changed, as the disk copy is then no basis for comparison.
std::optional<std::vector<dismissed_items::Dismissed>> ActionItemStore::dismissed_to_write() const {
    std::lock_guard lock(m_mutex);
    if (!m_dismissed_unread && m_dismissed == m_dismissed_on_disk) return std::nullopt;
    return m_dismissed;
}

void ActionItemStore::dismissed_written(std::vector<dismissed_items::Dismissed> list) {
    std::lock_guard lock(m_mutex);
    m_dismissed_on_disk = std::move(list);
}

namespace {

bool has_id(const std::vector<ActionItem>& items, std::uint64_t id) {
    return std::ranges::find(items, id, &ActionItem::id) != items.end();
}

} // namespace

// Takes the lists that were actually written, not the live ones, which may have changed during the
// write. The live list is left alone, so such later edits stay in place but are lost on a revert.
void ActionItemStore::mark_saved(std::vector<ActionItem> items,
                                 std::vector<dismissed_items::Dismissed> dismissed) {
    std::lock_guard lock(m_mutex);
    // Kept: what was added after the list saved was copied. Gone with it: what was dismissed.
    std::erase_if(m_unsaved, [&](const ActionItem& found) {
        return has_id(items, found.id) || !has_id(m_state.items, found.id);
    });
    m_saved = std::move(items);
    m_dismissed_saved = std::move(dismissed);
}

// Drops edits made since the last save but keeps unsaved additions, which return as they were when
// added. next_id is not turned back, so ids already given out are not reused.
void ActionItemStore::revert_to_saved() {
    std::lock_guard lock(m_mutex);
    m_state.items = m_saved;
    m_dismissed = m_dismissed_saved;
    for (const auto& found : m_unsaved) {
        if (!has_id(m_state.items, found.id)) m_state.items.push_back(found);
    }
}

std::size_t ActionItemStore::unsaved_additions() const {
    std::lock_guard lock(m_mutex);
    return m_unsaved.size();
}

// The file's list replaces the live one, including status or deadline edits not saved yet; only
// unsaved additions are carried over. With file ids 1 to 4, an unsaved task 4 and next_id 5, that
// task becomes 5 and next_id 6. An id obtained from add can therefore change here.
void ActionItemStore::take_file(std::vector<ActionItem> items) {
    std::lock_guard lock(m_mutex);
    std::uint64_t next = make_ids_unique(items, m_state.next_id);
    // Additions the file already holds, by source and normalised description, go first, so they
    // neither appear twice nor use up an id.
    std::erase_if(m_unsaved, [&](const ActionItem& found) {
        const auto key = normalised(found.description);
        return std::ranges::any_of(items, [&](const ActionItem& item) {
            return item.source == found.source && normalised(item.description) == key;
        });
    });
    for (auto& found : m_unsaved) {
        if (!has_id(items, found.id)) continue;
        if (next == 0) {
            logbuf::warn(k_log_target, "no task id left; \"{}\" is not kept", found.description);
            // 0 marks the entry for the erase after the loop; erasing here would upset the
            // iteration.
            found.id = 0;
            continue;
        }
        found.id = next;
        next = after(next);
    }
    std::erase_if(m_unsaved, [](const ActionItem& found) { return found.id == 0; });
    m_saved = items;
    m_state.items = std::move(items);
    m_state.items.insert(m_state.items.end(), m_unsaved.begin(), m_unsaved.end());
    m_state.next_id = next;
}

FileSeen ActionItemStore::seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
}

void ActionItemStore::set_seen(FileSeen seen) {
    std::lock_guard lock(m_mutex);
    m_seen = std::move(seen);
}

// Returns the new id, the id of a task with the same source and normalised description whatever
// its status, or 0 if nothing was added. A live match is looked for before the dismissed list.
std::uint64_t ActionItemStore::add(const std::string& description, const std::string& source,
                                   const std::string& assigner, const std::string& deadline,
                                   std::int64_t detected_at) {
    const auto key = normalised(description);
    std::lock_guard lock(m_mutex);
    for (const auto& item : m_state.items) {
        if (item.source == source && normalised(item.description) == key) return item.id;
    }
    if (dismissed_items::contains(m_dismissed, source, description)) return 0;
    if (m_state.next_id == 0) {
        logbuf::error(k_log_target, "no task id left (the highest, {}, is taken); \"{}\" not added",
                      k_last_id, description);
        return 0;
    }
    ActionItem item;
    item.id = m_state.next_id;
    m_state.next_id = after(m_state.next_id);
    item.description = description;
    item.source = source;
    item.assigner = assigner;
    item.deadline = deadline;
    item.detected_at = detected_at;
    // Copied before the move below, which would leave `item` without its text.
    m_unsaved.push_back(item);
    m_state.items.push_back(std::move(item));
    return m_state.items.back().id;
}

bool ActionItemStore::set_status(std::uint64_t id, Status status) {
    std::lock_guard lock(m_mutex);
    auto it = std::ranges::find(m_state.items, id, &ActionItem::id);
    if (it == m_state.items.end()) return false;
    it->status = status;
    return true;
}

bool ActionItemStore::set_deadline(std::uint64_t id, const std::string& deadline) {
    std::lock_guard lock(m_mutex);
    auto it = std::ranges::find(m_state.items, id, &ActionItem::id);
    if (it == m_state.items.end()) return false;
    it->deadline = deadline;
    return true;
}

// Hides the task until tomorrow and counts at most one deferral a day. On day 100 the first call
// sets the return day to 101 and raises the count; a second call that day only returns the count.
std::optional<std::uint32_t> ActionItemStore::defer(std::uint64_t id, std::uint32_t today) {
    std::lock_guard lock(m_mutex);
    auto it = std::ranges::find(m_state.items, id, &ActionItem::id);
    if (it == m_state.items.end()) return std::nullopt;
    if (it->last_deferred_day == today) return it->deferred_count;
    it->defer_until_day = today + 1;
    it->last_deferred_day = today;
    it->deferred_count += 1;
    return it->deferred_count;
}

// The text goes into the dismissed list before the erase, while the item still exists; add
// consults that list to keep the task from coming back.
bool ActionItemStore::remove(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    for (const auto& item : m_state.items) {
        if (item.id == id) dismissed_items::remember(m_dismissed, item.source, item.description);
    }
    return std::erase_if(m_state.items, [id](const ActionItem& i) { return i.id == id; }) > 0;
}

std::optional<ActionItem> ActionItemStore::find(std::uint64_t id) const {
    std::lock_guard lock(m_mutex);
    auto it = std::ranges::find(m_state.items, id, &ActionItem::id);
    if (it == m_state.items.end()) return std::nullopt;
    return *it;
}

std::vector<ActionItem> ActionItemStore::list() const {
    std::lock_guard lock(m_mutex);
    return m_state.items;
}

// Tasks to show today: one deferred until day 101 is left out on day 100 and back on day 101.
std::vector<ActionItem> ActionItemStore::pending(std::uint32_t today) const {
    std::lock_guard lock(m_mutex);
    std::vector<ActionItem> out;
    for (const auto& item : m_state.items) {
        if (item.status == Status::pending &&
            (!item.defer_until_day || *item.defer_until_day <= today)) {
            out.push_back(item);
        }
    }
    return out;
}

// Unlike pending(), includes tasks that are deferred to a later day.
std::vector<ActionItem> ActionItemStore::monitored() const {
    std::lock_guard lock(m_mutex);
    std::vector<ActionItem> out;
    for (const auto& item : m_state.items) {
        if (item.status == Status::pending) out.push_back(item);
    }
    return out;
}

// Drops expired cancelled tasks and pending ones deferred three times, the latter only once the
// last deferral has run out: a third deferral on day 100 means removal from day 101. Unlike
// remove(), it leaves the dismissed list alone.
std::vector<std::uint64_t> ActionItemStore::purge_expired(std::uint32_t today) {
    std::lock_guard lock(m_mutex);
    auto expired = [today](const ActionItem& item) {
        const bool due = !item.defer_until_day || *item.defer_until_day <= today;
        return (item.status == Status::pending && due && item.deferred_count >= 3) ||
               is_cancelled_expired(item, today);
    };
    std::vector<std::uint64_t> ids;
    for (const auto& item : m_state.items) {
        if (expired(item)) ids.push_back(item.id);
    }
    if (!ids.empty()) std::erase_if(m_state.items, expired);
    return ids;
}

// 0 means that no id is left and add will refuse new tasks.
std::uint64_t ActionItemStore::next_id() const {
    std::lock_guard lock(m_mutex);
    return m_state.next_id;
}
} // namespace morvik_lib::action_items
