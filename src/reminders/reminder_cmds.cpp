#include "reminders/reminder_cmds.hpp"

namespace morvik_lib::reminder_cmds {
namespace {

using action_items::ActionItemStore;

const std::string k_not_found = "reminder not found";

std::expected<std::shared_ptr<ActionItemStore>, std::string>
store_of(const framework::AppHandle& app) {
    auto store = app.state<ActionItemStore>();
    if (!store) return std::unexpected(std::string("action item store not ready"));
    return store;
}

// Applies `change` to the store; a miss answers "reminder not found" and saves nothing.
std::expected<void, std::string>
change_and_persist(const framework::AppHandle& app,
                   const std::function<bool(ActionItemStore&)>& change) {
    auto store = store_of(app);
    if (!store) return std::unexpected(store.error());
    auto changed = change_and_notify(app, **store, change);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return std::unexpected(k_not_found);
    return {};
}

} // namespace

std::expected<void, std::string> open_reminder(const framework::AppHandle& app) {
    auto window = app.window("reminder");
    if (!window) return std::unexpected(std::string("reminder window not found"));
    if (auto r = window->show(); !r) return r;
    if (auto r = window->set_focus(); !r) return r;
    app.emit("reminder-shown", nullptr);
    return {};
}

std::expected<void, std::string> close_reminder(const framework::AppHandle& app) {
    auto window = app.window("reminder");
    if (!window) return std::unexpected(std::string("reminder window not found"));
    return window->hide();
}

std::expected<bool, std::string>
change_and_notify(const framework::AppHandle& app, ActionItemStore& store,
                  const std::function<bool(ActionItemStore&)>& change) {
    auto changed = action_items::change_and_save(app, store, change);
    if (changed && *changed) app.emit("action-items-changed", nullptr);
    return changed;
}

std::expected<void, std::string> persist_and_notify(const framework::AppHandle& app,
                                                    ActionItemStore& store) {
    auto saved = change_and_notify(app, store, [](ActionItemStore&) { return true; });
    if (!saved) return std::unexpected(saved.error());
    return {};
}

std::expected<std::vector<action_items::ActionItem>, std::string>
list_reminders(const framework::AppHandle& app) {
    auto store = store_of(app);
    if (!store) return std::unexpected(store.error());
    return (*store)->pending(action_items::today(app));
}

std::expected<void, std::string> complete_reminder(const framework::AppHandle& app,
                                                   std::uint64_t id) {
    return change_and_persist(
        app, [id](ActionItemStore& s) { return s.set_status(id, action_items::Status::done); });
}

std::expected<void, std::string> dismiss_reminder(const framework::AppHandle& app,
                                                  std::uint64_t id) {
    return change_and_persist(app, [id](ActionItemStore& s) { return s.remove(id); });
}

std::expected<std::uint32_t, std::string> defer_reminder(const framework::AppHandle& app,
                                                         std::uint64_t id) {
    std::uint32_t count = 0;
    auto done = change_and_persist(app, [&](ActionItemStore& s) {
        auto c = s.defer(id, action_items::today(app));
        if (c) count = *c;
        return c.has_value();
    });
    if (!done) return std::unexpected(done.error());
    return count;
}

} // namespace morvik_lib::reminder_cmds
