// Saving the tasks and the dismissed tasks, and making a change and its save one step.
#include "reminders/action_items.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/instance_lock.hpp"
#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::action_items {
namespace {

const std::string k_log_target = "morvik_lib::action_items";

// Serialises saves, so two savers never write the temporary file at the same time.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

namespace {

const atomic_file::Reader k_reader{k_max_file_bytes, [](std::string_view bytes) {
                                       return text_utf8::is_valid_utf8(bytes) &&
                                              parse_items(bytes).has_value();
                                   }};

const atomic_file::Wording k_wording{"create config dir: {}", "write action items: {}",
                                     "commit action items: {}"};

std::expected<std::string, std::string> rendered(const std::vector<ActionItem>& items) {
    auto text = render_pretty(items);
    if (!text) return std::unexpected(fmt::format("serialize action items: {}", text.error()));
    return text;
}

std::expected<void, std::string> save_unlocked(const std::filesystem::path& path,
                                               const std::vector<ActionItem>& items) {
    auto text = rendered(items);
    if (!text) return std::unexpected(text.error());
    return atomic_file::write_whole(path, atomic_file::temp_for(path), *text, k_reader, k_wording);
}

// The caller holds save_mutex(). A file that is not the one last read or written is read again
// and becomes the list; one that cannot be used leaves the list as it is, to be kept aside by
// the next save, and one that cannot be read leaves it too, not loaded. A missing one leaves it
// as well: the list in memory is all that is left of it.
void refresh_unlocked(const std::filesystem::path& path, ActionItemStore& store,
                      const std::function<void()>& settle) {
    const FileSeen before = store.seen();
    // An unreadable file is looked at again each time: a chmod that mends it changes no stamp.
    const auto now = atomic_file::stamp_of(path);
    if (!before.problem && now && *now == before.stamp) return;
    // Waited for only when it is a new change: one unusable file seen already is not waited on.
    const bool changed = !before.problem || !now || *now != before.stamp;
    Loaded again = read_file(path, changed ? settle : std::function<void()>{});
    if (again.seen.problem) {
        if (again.seen.problem != before.problem) warn_problem(*again.seen.problem);
    } else if (again.seen.stamp) {
        logbuf::logger(k_log_target)
            ->info("{} changed on disk; read it again ({} items)", path.string(),
                   again.items.size());
        store.take_file(std::move(again.items));
    }
    store.set_seen(std::move(again.seen));
}

// The caller holds save_mutex(). Written before the list: a dismissal answered ok is in both
// files. A file whose read failed is read again first; while it still cannot be, a dismissal
// cannot be saved.
Result<void> write_dismissed(const std::filesystem::path& path, ActionItemStore& store) {
    const auto file = dismissed_path(path);
    if (store.dismissed_unread()) {
        auto read = dismissed_items::read_file(file);
        if (read) {
            store.merge_dismissed(*read);
        } else if (store.dismissed() != std::vector<dismissed_items::Dismissed>{}) {
            return std::unexpected(
                Error(ErrorKind::not_loaded,
                      fmt::format("the dismissed tasks could not be read ({}); nothing is "
                                  "dismissed until they read",
                                  read.error().text)));
        } else {
            return {};
        }
    }
    auto list = store.dismissed_to_write();
    if (!list) return {};
    TRY(dismissed_items::write_file(file, *list));
    store.dismissed_written(std::move(*list));
    return {};
}

enum class Saved { done, moved };

// The caller holds save_mutex(). The file must still be the one last read or written; when it
// moved, nothing is written and the list is put back as that file held it, for the caller to
// read the file again and redo its change. `last_try` keeps what is there instead. A failure of
// either file undoes the change.
Result<Saved> save_or_revert(const std::filesystem::path& path, ActionItemStore& store,
                             bool last_try, const std::function<void()>& before_commit) {
    auto items = store.list();
    auto text = rendered(items);
    auto undone = [&store](Error why) -> Result<Saved> {
        store.revert_to_saved();
        return std::unexpected(std::move(why));
    };
    if (!text) return undone(text.error());
    if (auto wrote = write_dismissed(path, store); !wrote) return undone(wrote.error());
    auto dismissed = store.dismissed();
    auto saved =
        atomic_file::write_expecting(path, atomic_file::temp_for(path), *text, k_reader, k_wording,
                                     {store.seen().stamp, last_try, before_commit});
    if (!saved) return undone(saved.error());
    if (saved->moved) {
        store.revert_to_saved();
        return Saved::moved;
    }
    store.mark_saved(std::move(items), std::move(dismissed));
    store.set_seen({atomic_file::stamp_of(path).value_or(std::nullopt), std::nullopt});
    return Saved::done;
}

} // namespace

std::expected<void, std::string> save(const framework::AppHandle& app,
                                      const std::vector<ActionItem>& items) {
    auto path = store_path(app);
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(save_mutex());
    if (auto ours = instance_lock::confirm_writable(app); !ours) return ours;
    return save_unlocked(*path, items);
}

Result<void> save_current(const framework::AppHandle& app, ActionItemStore& store) {
    TRY(change_and_save(app, store, [](ActionItemStore&) { return true; }));
    return {};
}

Result<bool> change_and_save(const framework::AppHandle& app, ActionItemStore& store,
                             const std::function<bool(ActionItemStore&)>& change) {
    auto path = store_path(app);
    const DiskHooks hooks = disk_hooks_of(app);
    std::lock_guard lock(save_mutex());
    for (int attempt = 1;; ++attempt) {
        if (path) refresh_unlocked(*path, store, hooks.settle);
        // Not loaded: the list is not what the file holds, so no change is made to it.
        if (const auto problem = store.seen().problem; problem && problem->not_read)
            return std::unexpected(not_loaded(*problem));
        if (!change(store)) return false;
        if (!path) {
            store.revert_to_saved();
            return std::unexpected(path.error());
        }
        if (auto ours = instance_lock::confirm_writable(app); !ours) {
            store.revert_to_saved();
            return std::unexpected(ours.error());
        }
        auto saved = TRY(save_or_revert(*path, store, attempt >= atomic_file::k_save_tries,
                                        hooks.before_commit));
        if (saved == Saved::done) return true;
        logbuf::logger(k_log_target)
            ->info("{} changed while it was saved; the change is made again on what it holds",
                   path->string());
    }
}

std::optional<FileProblem> refresh(const framework::AppHandle& app, ActionItemStore& store) {
    auto path = store_path(app);
    if (!path) return std::nullopt;
    const auto settle = disk_hooks_of(app).settle;
    std::lock_guard lock(save_mutex());
    refresh_unlocked(*path, store, settle);
    return store.seen().problem;
}

} // namespace morvik_lib::action_items
