#pragma once
// The tracked tasks of the reminder engine and their file "action_items.json".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "reminders/dismissed_items.hpp"

namespace morvik_lib::action_items {

enum class Status { pending, done, cancelled };

struct ActionItem {
    std::uint64_t id = 0;
    std::string description;
    std::string source;
    std::string assigner;
    std::string deadline;
    std::int64_t detected_at = 0;
    Status status = Status::pending;
    std::uint32_t deferred_count = 0;
    std::optional<std::uint32_t> defer_until_day;
    std::optional<std::uint32_t> last_deferred_day;
    bool operator==(const ActionItem&) const = default;
};

framework::Json to_json(const ActionItem& item);
framework::Json to_json(const std::vector<ActionItem>& items);
// A whole file: one JSON array of items; any bad record refuses the whole text.
std::expected<std::vector<ActionItem>, std::string> parse_items(std::string_view text);
std::expected<std::string, std::string> render_pretty(const std::vector<ActionItem>& items);

// Days of a calendar date counted from 1 January of year 1, which is day 1.
std::uint32_t day_number(std::chrono::year_month_day date);
// The day number of the local calendar date at `tp`.
std::uint32_t local_day_number(std::chrono::system_clock::time_point tp);
// Today's local day number by the application's clock.
std::uint32_t today(const framework::AppHandle& app);

bool is_cancelled_expired(const ActionItem& item, std::uint32_t today);

struct StoreState {
    std::vector<ActionItem> items;
    std::uint64_t next_id = 1;
};

// A tasks file larger than this is not read: it is treated as unreadable (and kept).
inline constexpr std::size_t k_max_file_bytes = 16 * 1024 * 1024;

// The file that is there but cannot be used, and why.
struct FileProblem {
    std::filesystem::path path;
    std::string reason;
    // The read failed (an I/O error, no permission, no memory): what the file holds is not
    // known. The list is not loaded: nothing writes over the file and no change is made until
    // a later read works. Otherwise the content is unusable, and the next save keeps it aside.
    bool not_read = false;
    bool operator==(const FileProblem&) const = default;
};

// The refusal of a change while the file is not loaded (kind not_loaded), with its reason.
Error not_loaded(const FileProblem& problem);

// What the file held when it was read or written last.
struct FileSeen {
    std::optional<atomic_file::Stamp> stamp; // nothing: no file, or one that cannot be looked at
    std::optional<FileProblem> problem;      // the file is there and unreadable
};

// The file read: its items (none when it is missing or unreadable) and what was seen.
struct Loaded {
    std::vector<ActionItem> items;
    FileSeen seen;
    // Nothing: the dismissed tasks' file could not be read.
    std::optional<std::vector<dismissed_items::Dismissed>> dismissed =
        std::vector<dismissed_items::Dismissed>{};
};

using atomic_file::DiskHooks;

// Every operation holds the mutex for its own in-memory work only and returns copies.
class ActionItemStore {
public:
    // Next id: the highest stored id + 1, or 1 for an empty list. An id repeated in the list
    // is given anew to every item but its first, in their order.
    // `seen`: what the file held when the items were read from it.
    explicit ActionItemStore(std::vector<ActionItem> items, FileSeen seen = {});

    // The id of the item added, or of the one it repeats; 0 when none is added: the task was
    // dismissed in its conversation before, or no id is left (logged).
    std::uint64_t add(const std::string& description, const std::string& source,
                      const std::string& assigner, const std::string& deadline,
                      std::int64_t detected_at);
    bool set_status(std::uint64_t id, Status status);
    bool set_deadline(std::uint64_t id, const std::string& deadline);
    // The item's deferral count after the call; nothing when no item has the id.
    std::optional<std::uint32_t> defer(std::uint64_t id, std::uint32_t today);
    // Also remembers the items as dismissed in their conversations.
    bool remove(std::uint64_t id);
    std::optional<ActionItem> find(std::uint64_t id) const;
    std::vector<ActionItem> list() const;
    std::vector<ActionItem> pending(std::uint32_t today) const;
    std::vector<ActionItem> monitored() const;
    std::vector<std::uint64_t> purge_expired(std::uint32_t today);
    // 0 once no id is left.
    std::uint64_t next_id() const;

    // What the user dismissed, as its file holds it; nothing when that file could not be read,
    // and then it is read again before the next dismissal is saved.
    void set_dismissed(std::optional<std::vector<dismissed_items::Dismissed>> list);
    std::vector<dismissed_items::Dismissed> dismissed() const;
    bool dismissed_unread() const;
    // The file read at last: what it holds, with what was remembered here since.
    void merge_dismissed(const std::vector<dismissed_items::Dismissed>& file);

    // The list as its file holds it: the loaded list, then each list a save wrote, with the
    // dismissals saved with it. What `add` found is kept apart until a save holds it.
    void mark_saved(std::vector<ActionItem> items,
                    std::vector<dismissed_items::Dismissed> dismissed);
    // The same with the dismissals as they stand.
    void mark_saved(std::vector<ActionItem> items) { mark_saved(std::move(items), dismissed()); }
    // Drops every change the file does not hold but the items added and not saved yet, which
    // wait for the next save that works; the next id keeps growing.
    void revert_to_saved();
    // Items added that no save has written yet.
    std::size_t unsaved_additions() const;
    // The file holds `items` now (read again after it changed on disk): they replace the list,
    // with the unsaved additions that none of them repeats; an id the file took is given anew.
    void take_file(std::vector<ActionItem> items);

    // Kept for the saves, which run one at a time (`change_and_save`).
    FileSeen seen() const;
    void set_seen(FileSeen seen);
    // The dismissed tasks to write, when they differ from the file's.
    std::optional<std::vector<dismissed_items::Dismissed>> dismissed_to_write() const;
    void dismissed_written(std::vector<dismissed_items::Dismissed> list);

private:
    mutable std::mutex m_mutex;
    StoreState m_state;
    std::vector<ActionItem> m_saved;
    std::vector<ActionItem> m_unsaved; // added, as first added, not in any file written
    FileSeen m_seen;
    std::vector<dismissed_items::Dismissed> m_dismissed;
    std::vector<dismissed_items::Dismissed> m_dismissed_saved; // with the list last saved
    std::vector<dismissed_items::Dismissed> m_dismissed_on_disk;
    bool m_dismissed_unread = false;
};

std::expected<std::filesystem::path, std::string> store_path(const framework::AppHandle& app);
// Never fails: no usable file gives an empty list; one that is there and cannot be used (no
// regular file, a link loop or to nothing, over the cap, not UTF-8, not a list of items) also
// logs a warning, and is kept aside by the first save. One whose read fails is `not_read`.
// An unusable file is read again after `settle` while it keeps changing (being written);
// without `settle` it is read once.
Loaded read_file(const std::filesystem::path& path, const std::function<void()>& settle = {});
// The app's waits of its file readers and writers; the real settle where it gives none.
DiskHooks disk_hooks_of(const framework::AppHandle& app);
// The log line of a file that cannot be used, or cannot be read.
void warn_problem(const FileProblem& problem);
// "dismissed_items.json" beside the tasks file.
std::filesystem::path dismissed_path(const std::filesystem::path& store_path);
// With the dismissed tasks remembered beside it.
Loaded read(const framework::AppHandle& app);
std::vector<ActionItem> load(const framework::AppHandle& app);
std::expected<void, std::string> save(const framework::AppHandle& app,
                                      const std::vector<ActionItem>& items);
// Copies the list and saves it while no other save runs, so the newest copy is the one kept.
// The file is read again first when it is not the one last read or written (put back, edited,
// made unreadable), and the list saved is what it holds with the unsaved additions. A save that
// fails puts the list back as the file holds it, with the unsaved additions: no other change
// stays in memory that the file does not have.
// The dismissed tasks are written before the list, so a change answered ok is in both files.
// While the file is not loaded (`not_read`), it is read again first, and the save is refused
// while it still cannot be.
Result<void> save_current(const framework::AppHandle& app, ActionItemStore& store);
// Makes `change` and saves it as one step, no other save running in between, on the list as
// `save_current` reads it. False from `change` (no such item) saves nothing; a failed save
// undoes the change as `save_current` does.
Result<bool> change_and_save(const framework::AppHandle& app, ActionItemStore& store,
                             const std::function<bool(ActionItemStore&)>& change);
// Reads the file again when it changed since it was last read or written, as a save does, and
// answers why it cannot be used, if it cannot.
std::optional<FileProblem> refresh(const framework::AppHandle& app, ActionItemStore& store);

} // namespace morvik_lib::action_items
