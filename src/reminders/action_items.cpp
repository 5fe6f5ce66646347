#include "reminders/action_items.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "atomic_file.hpp"
#include "shell/logbuf.hpp"
#include "text_utf8.hpp"

namespace morvik_lib::action_items {
namespace {

using framework::Json;

const std::string k_log_target = "morvik_lib::action_items";

constexpr std::array<std::pair<Status, const char*>, 3> k_status_names{
    {{Status::pending, "pending"}, {Status::done, "done"}, {Status::cancelled, "cancelled"}}};

// 1970-01-01 is day 719163 when 0001-01-01 is day 1.
constexpr std::int64_t k_epoch_day = 719163;

const char* status_name(Status s) {
    for (const auto& [v, name] : k_status_names) {
        if (v == s) return name;
    }
    return "pending";
}

// Serialises saves, so two savers never write the temporary file at the same time.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

template <typename T>
std::optional<T> unsigned_of(const Json& j) {
    if (!j.is_number_unsigned()) return std::nullopt;
    auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

std::optional<std::int64_t> signed_of(const Json& j) {
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::nullopt;
}

std::expected<ActionItem, std::string> item_from_json(const Json& j, std::size_t index) {
    auto fail = [index](const char* key, const char* what) {
        return std::unexpected(fmt::format("item {}: \"{}\" must be {}", index, key, what));
    };
    if (!j.is_object()) return std::unexpected(fmt::format("item {}: expected an object", index));
    ActionItem item;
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
        if (!v || v->is_null()) continue;
        auto day = unsigned_of<std::uint32_t>(*v);
        if (!day) return fail(key, "a day number or null");
        *out = *day;
    }
    return item;
}

std::string normalised(std::string_view description) {
    return text_utf8::to_lower(text_utf8::trim(description));
}

} // namespace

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
        return to_json(items).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::uint32_t day_number(std::chrono::year_month_day date) {
    using namespace std::chrono;
    const auto from_epoch = sys_days(date).time_since_epoch().count();
    return static_cast<std::uint32_t>(from_epoch + k_epoch_day);
}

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

bool is_cancelled_expired(const ActionItem& item, std::uint32_t today) {
    if (item.status != Status::cancelled) return false;
    // Whole UTC days since the epoch; beyond the calendar (about ±32,000 years) the day is 0.
    constexpr std::int64_t k_max_days = 11'000'000;
    std::int64_t days = item.detected_at / 86400;
    if (item.detected_at % 86400 < 0) --days;
    std::int64_t detection_day = (days < -k_max_days || days > k_max_days) ? 0 : days + k_epoch_day;
    if (detection_day < 0) detection_day = 0;
    const std::int64_t diff = static_cast<std::int64_t>(today) - detection_day;
    return diff >= 3;
}

ActionItemStore::ActionItemStore(std::vector<ActionItem> items) {
    std::uint64_t highest = 0;
    for (const auto& item : items)
        highest = std::max(highest, item.id);
    m_saved = items;
    m_state.items = std::move(items);
    m_state.next_id = m_state.items.empty() ? 1 : highest + 1;
}

void ActionItemStore::mark_saved(std::vector<ActionItem> items) {
    std::lock_guard lock(m_mutex);
    m_saved = std::move(items);
}

void ActionItemStore::revert_to_saved() {
    std::lock_guard lock(m_mutex);
    m_state.items = m_saved;
}

std::uint64_t ActionItemStore::add(const std::string& description, const std::string& source,
                                   const std::string& assigner, const std::string& deadline,
                                   std::int64_t detected_at) {
    const auto key = normalised(description);
    std::lock_guard lock(m_mutex);
    for (const auto& item : m_state.items) {
        if (item.source == source && normalised(item.description) == key) return item.id;
    }
    ActionItem item;
    item.id = m_state.next_id++;
    item.description = description;
    item.source = source;
    item.assigner = assigner;
    item.deadline = deadline;
    item.detected_at = detected_at;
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

bool ActionItemStore::remove(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_state.items, [id](const ActionItem& i) { return i.id == id; }) > 0;
}

std::vector<ActionItem> ActionItemStore::list() const {
    std::lock_guard lock(m_mutex);
    return m_state.items;
}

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

std::vector<ActionItem> ActionItemStore::monitored() const {
    std::lock_guard lock(m_mutex);
    std::vector<ActionItem> out;
    for (const auto& item : m_state.items) {
        if (item.status == Status::pending) out.push_back(item);
    }
    return out;
}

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

std::uint64_t ActionItemStore::next_id() const {
    std::lock_guard lock(m_mutex);
    return m_state.next_id;
}

std::expected<std::filesystem::path, std::string> store_path(const framework::AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::unexpected(fmt::format("no config dir: {}", dir.error()));
    return *dir / "action_items.json";
}

std::vector<ActionItem> load(const framework::AppHandle& app) {
    auto path = store_path(app);
    if (!path) return {};
    auto read = atomic_file::read_existing(*path);
    if (!read) {
        // A folder or a device in its place would otherwise pass for an empty list unnoticed.
        logbuf::warn(k_log_target, "action items corrupted ({}); resetting to empty list",
                     read.error());
        return {};
    }
    const auto& bytes = *read;
    if (!bytes || !text_utf8::is_valid_utf8(*bytes)) return {};
    auto items = parse_items(*bytes);
    if (!items) {
        logbuf::warn(k_log_target, "action items corrupted ({}); resetting to empty list",
                     items.error());
        return {};
    }
    return std::move(*items);
}

namespace {

std::expected<void, std::string> save_unlocked(const framework::AppHandle& app,
                                               const std::vector<ActionItem>& items) {
    auto path = store_path(app);
    if (!path) return std::unexpected(path.error());
    auto rendered = render_pretty(items);
    if (!rendered)
        return std::unexpected(fmt::format("serialize action items: {}", rendered.error()));
    auto temp = *path;
    temp.replace_extension("json.tmp");
    return atomic_file::write_whole(
        *path, temp, *rendered,
        [](std::string_view bytes) {
            return text_utf8::is_valid_utf8(bytes) && parse_items(bytes).has_value();
        },
        {"create config dir: {}", "write action items: {}", "commit action items: {}"});
}

} // namespace

std::expected<void, std::string> save(const framework::AppHandle& app,
                                      const std::vector<ActionItem>& items) {
    std::lock_guard lock(save_mutex());
    return save_unlocked(app, items);
}

namespace {

// The caller holds save_mutex().
std::expected<void, std::string> save_or_revert(const framework::AppHandle& app,
                                                ActionItemStore& store) {
    auto items = store.list();
    auto saved = save_unlocked(app, items);
    if (saved) {
        store.mark_saved(std::move(items));
    } else {
        store.revert_to_saved();
    }
    return saved;
}

} // namespace

std::expected<void, std::string> save_current(const framework::AppHandle& app,
                                              ActionItemStore& store) {
    std::lock_guard lock(save_mutex());
    return save_or_revert(app, store);
}

std::expected<bool, std::string>
change_and_save(const framework::AppHandle& app, ActionItemStore& store,
                const std::function<bool(ActionItemStore&)>& change) {
    std::lock_guard lock(save_mutex());
    if (!change(store)) return false;
    auto saved = save_or_revert(app, store);
    if (!saved) return std::unexpected(saved.error());
    return true;
}

} // namespace morvik_lib::action_items
