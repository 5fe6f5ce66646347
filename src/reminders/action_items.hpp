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

#include "framework/app.hpp"
#include "framework/json.hpp"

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

// Every operation holds the mutex for its own in-memory work only and returns copies.
class ActionItemStore {
public:
    // Next id: the highest stored id + 1, or 1 for an empty list.
    explicit ActionItemStore(std::vector<ActionItem> items);

    std::uint64_t add(const std::string& description, const std::string& source,
                      const std::string& assigner, const std::string& deadline,
                      std::int64_t detected_at);
    bool set_status(std::uint64_t id, Status status);
    bool set_deadline(std::uint64_t id, const std::string& deadline);
    // The item's deferral count after the call; nothing when no item has the id.
    std::optional<std::uint32_t> defer(std::uint64_t id, std::uint32_t today);
    bool remove(std::uint64_t id);
    std::vector<ActionItem> list() const;
    std::vector<ActionItem> pending(std::uint32_t today) const;
    std::vector<ActionItem> monitored() const;
    std::vector<std::uint64_t> purge_expired(std::uint32_t today);
    std::uint64_t next_id() const;

    // The list as its file holds it: the loaded list, then each list a save wrote.
    void mark_saved(std::vector<ActionItem> items);
    // Drops every change the file does not hold; the next id keeps growing.
    void revert_to_saved();

private:
    mutable std::mutex m_mutex;
    StoreState m_state;
    std::vector<ActionItem> m_saved;
};

std::expected<std::filesystem::path, std::string> store_path(const framework::AppHandle& app);
// Never fails: no usable file gives an empty list (a corrupt one, or one that is no readable
// file, also logs a warning).
std::vector<ActionItem> load(const framework::AppHandle& app);
std::expected<void, std::string> save(const framework::AppHandle& app,
                                      const std::vector<ActionItem>& items);
// Copies the list and saves it while no other save runs, so the newest copy is the one kept.
// A save that fails puts the list back as the file holds it: no change stays in memory that
// the file does not have.
std::expected<void, std::string> save_current(const framework::AppHandle& app,
                                              ActionItemStore& store);
// Makes `change` and saves it as one step, no other save running in between. False from
// `change` (no such item) saves nothing; a failed save undoes the change as `save_current` does.
std::expected<bool, std::string>
change_and_save(const framework::AppHandle& app, ActionItemStore& store,
                const std::function<bool(ActionItemStore&)>& change);

} // namespace morvik_lib::action_items
