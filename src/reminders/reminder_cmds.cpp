/*
 * Defines the reminder commands by name and the functions behind them, which list, change and show
 * reminders. Complete, dismiss and defer go through `change_and_persist`, which makes sure the id
 * still means the same task, and then `change_and_notify`, which saves and emits
 * "action-items-changed" only when something changed. The item functions that take only the app
 * get the one `ActionItemStore` held in its state and fail if it is not there yet. The command
 * lambdas add only argument checks and the conversion of results to JSON.
 */
#include "reminders/reminder_cmds.hpp"

#include <functional>

#include "reminders/reminder_notify.hpp"
#include "reminders/reminder_open.hpp"
#include "reminders/reminder_state.hpp"

namespace morvik_lib::reminder_cmds {
namespace {

using action_items::ActionItemStore;
using dispatch::async;
using dispatch::Command;
using dispatch::null_or;
using dispatch::sync;
using framework::AppHandle;
using framework::CommandResult;
using framework::Invoke;
using framework::Json;

const std::string k_not_found = "reminder not found";

// Turns a store not yet placed in the app's state into an error, so callers can dereference the
// result. The shared pointer keeps the store alive for the length of the call.
std::expected<std::shared_ptr<ActionItemStore>, std::string>
store_of(const framework::AppHandle& app) {
    auto store = app.state<ActionItemStore>();
    if (!store) return std::unexpected(std::string("action item store not ready"));
    return store;
}

// Applies `change` to the item `id` of the store; a miss answers "reminder not found" and saves
// nothing. The file read again before the save may give the id to another task: the change is
// made only to the task the window showed.
Result<void> change_and_persist(const framework::AppHandle& app, std::uint64_t id,
                                const std::function<bool(ActionItemStore&)>& change) {
    auto store = store_of(app);
    if (!store) return std::unexpected(store.error());
    // Taken before `change_and_notify` runs, as the callback may see a list read afresh. An id
    // unknown at this point fails even if the fresh list has it.
    const auto shown = (*store)->find(id);
    auto changed = change_and_notify(app, **store, [&](ActionItemStore& s) {
        const auto now = s.find(id);
        // Source and description together tell whether it is the same task. A difference in
        // another field, such as its status, does not stop the change.
        if (!shown || !now || now->source != shown->source ||
            now->description != shown->description)
            return false;
        return change(s);
    });
    // An error here comes from the change-and-save step and is passed on as it is; `false` below
    // means that the id, the comparison or the change itself found nothing to act on.
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return std::unexpected(Error(ErrorKind::not_found, k_not_found));
    return {};
}

// A body that takes the u64 argument "id".
Command by_id(std::string name,
              std::function<CommandResult(const AppHandle&, std::uint64_t)> body) {
    // Wraps `body` so that a missing or malformed "id" is answered with its error before `body`
    // runs. The body is moved into the command, which owns it from then on.
    return sync(std::move(name),
                [body = std::move(body)](const AppHandle& app, const Invoke& inv) -> CommandResult {
                    auto id = inv.u64_arg("id");
                    if (!id) return std::unexpected(id.error());
                    return body(app, *id);
                });
}

} // namespace

// Shows the window first, then focuses it. Either failure returns at once, so "reminder-shown"
// goes out only for a window that was both shown and focused.
std::expected<void, std::string> open_reminder(const framework::AppHandle& app) {
    auto window = app.window("reminder");
    if (!window) return std::unexpected(std::string("reminder window not found"));
    if (auto r = window->show(); !r) return r;
    if (auto r = window->set_focus(); !r) return r;
    app.emit("reminder-shown", nullptr);
    return {};
}

// Hides the window instead of destroying it, so `open_reminder` can find it by name and show it
// again.
std::expected<void, std::string> close_reminder(const framework::AppHandle& app) {
    auto window = app.window("reminder");
    if (!window) return std::unexpected(std::string("reminder window not found"));
    return window->hide();
}

// The one place that emits "action-items-changed". A failed save or a change that answered `false`
// emits nothing, so listeners don't reload for nothing. The callback must answer `true` only if it
// altered the store.
Result<bool> change_and_notify(const framework::AppHandle& app, ActionItemStore& store,
                               const std::function<bool(ActionItemStore&)>& change) {
    auto changed = action_items::change_and_save(app, store, change);
    if (changed && *changed) app.emit("action-items-changed", nullptr);
    return changed;
}

// For callers that have already altered the store: the callback does nothing and answers `true`,
// so the save and the event follow as for a real change.
Result<void> persist_and_notify(const framework::AppHandle& app, ActionItemStore& store) {
    TRY(change_and_notify(app, store, [](ActionItemStore&) { return true; }));
    return {};
}

Result<std::vector<action_items::ActionItem>> list_reminders(const framework::AppHandle& app) {
    auto store = store_of(app);
    if (!store) return std::unexpected(store.error());
    // Only a failed read stops the listing, because no list is loaded then. With any other problem
    // the pending items are still returned, and "action_items_problem" is where the window learns
    // of it.
    if (auto problem = action_items::refresh(app, **store); problem && problem->not_read)
        return std::unexpected(action_items::not_loaded(*problem));
    return (*store)->pending(action_items::today(app));
}

Result<void> complete_reminder(const framework::AppHandle& app, std::uint64_t id) {
    return change_and_persist(
        app, id, [id](ActionItemStore& s) { return s.set_status(id, action_items::Status::done); });
}

Result<void> dismiss_reminder(const framework::AppHandle& app, std::uint64_t id) {
    // `remove` answers whether it took an item out; `false` comes back to the caller as "reminder
    // not found".
    return change_and_persist(app, id, [id](ActionItemStore& s) { return s.remove(id); });
}

// The callback carries the new count out through the captured local, which works because it runs
// before `change_and_persist` returns. When `defer` gives no count, the callback answers `false`,
// and the caller gets the not-found error instead of a 0.
Result<std::uint32_t> defer_reminder(const framework::AppHandle& app, std::uint64_t id) {
    std::uint32_t count = 0;
    auto done = change_and_persist(app, id, [&](ActionItemStore& s) {
        auto c = s.defer(id, action_items::today(app));
        if (c) count = *c;
        return c.has_value();
    });
    if (!done) return std::unexpected(done.error());
    return count;
}

// The names are the interface to the window and must match what it calls. Each body returns either
// a JSON value or an error; commands with nothing to report answer null through `null_or`.
std::vector<dispatch::Command> commands() {
    return {
        sync("list_reminders",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 auto items = reminder_cmds::list_reminders(app);
                 if (!items) return std::unexpected(items.error());
                 return action_items::to_json(*items);
             }),
        // {path, reason, notRead} while the tasks file is there but cannot be used (notRead:
        // its read failed, and the list is not loaded), else null.
        sync("action_items_problem",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 auto store = store_of(app);
                 if (!store) return std::unexpected(store.error());
                 // Refreshes rather than relying on an earlier result, so the answer follows the
                 // file as it is now.
                 auto problem = action_items::refresh(app, **store);
                 if (!problem) return Json(nullptr);
                 return Json{{"path", problem->path.string()},
                             {"reason", problem->reason},
                             {"notRead", problem->not_read}};
             }),
        // Why the last check for new tasks could not be read, until one reads; else null.
        sync("reminder_check_problem",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 auto last = app.state<reminder_state::LastCheck>();
                 // A missing `LastCheck` counts as no problem, unlike a missing store, which is an
                 // error in the commands above.
                 const auto problem = last ? last->problem() : std::nullopt;
                 if (!problem) return Json(nullptr);
                 return Json{{"conversation", problem->conversation},
                             {"kind", problem->kind},
                             {"line", problem->line},
                             {"column", problem->column},
                             {"retrying", problem->retrying}};
             }),
        by_id("complete_reminder",
              [](const AppHandle& app, std::uint64_t id) {
                  return null_or(reminder_cmds::complete_reminder(app, id));
              }),
        by_id("defer_reminder",
              [](const AppHandle& app, std::uint64_t id) -> CommandResult {
                  // Answers with the count, not null. The lambda needs its explicit return type,
                  // since its two returns have different types.
                  auto count = reminder_cmds::defer_reminder(app, id);
                  if (!count) return std::unexpected(count.error());
                  return *count;
              }),
        by_id("dismiss_reminder",
              [](const AppHandle& app, std::uint64_t id) {
                  return null_or(reminder_cmds::dismiss_reminder(app, id));
              }),
        sync("open_reminder",
             [](const AppHandle& app, const Invoke&) {
                 return null_or(reminder_cmds::open_reminder(app));
             }),
        sync("notify_reminder",
             [](const AppHandle& app, const Invoke& inv) -> CommandResult {
                 // The arguments are checked in turn; the first bad one is reported and no
                 // notification is shown.
                 auto title = inv.string_arg("title");
                 if (!title) return std::unexpected(title.error());
                 auto body = inv.string_arg("body");
                 if (!body) return std::unexpected(body.error());
                 auto label = inv.string_arg("viewLabel");
                 if (!label) return std::unexpected(label.error());
                 // The command answers null whatever becomes of the notification.
                 reminder_notify::show_clickable_notification(
                     app, *title, *body, *label, reminder_notify::open_reminder_on_tap);
                 return Json(nullptr);
             }),
        async("open_conversation",
              [](const AppHandle& app, const Invoke& inv, framework::Responder respond) {
                  auto source = inv.string_arg("source");
                  if (!source) return respond(std::unexpected(source.error()));
                  // `respond` is moved into the callback, so it must not be used after this call;
                  // the error path above returns before the move. The command is answered only
                  // when the callback runs, which is why it is registered as `async`.
                  reminder_open::open_conversation(
                      app, *source,
                      [respond = std::move(respond)](auto opened) { respond(null_or(opened)); });
              }),
    };
}

} // namespace morvik_lib::reminder_cmds
