/*
 * Routes a named command from a window to the function that carries it out and sends back its JSON
 * result or error. Groups of Command entries are collected into one list; a Dispatcher indexes
 * entries by name and refuses duplicates. For each request it finds the entry, takes the
 * application handle from a shared HandleSlot, then runs the body. Synchronous bodies return their
 * result and run one at a time under a mutex, while asynchronous ones are handed the responder and
 * run without that lock. to_table wraps the dispatcher as the callable the framework expects.
 */
#include "shell/dispatch.hpp"

#include <fmt/format.h>

#include "base/config.hpp"
#include "base/logbuf.hpp"
#include "conversations/channel.hpp"
#include "conversations/chat_cmds.hpp"
#include "llm/ai_cmds.hpp"
#include "platform/ax.hpp"
#include "reminders/reminder_cmds.hpp"
#include "shell/lib.hpp"
#include "shell/settings_cmds.hpp"
#include "shell/windows.hpp"

namespace morvik_lib::dispatch {
namespace {

using framework::AppHandle;
using framework::CommandResult;
using framework::Invoke;
using framework::Json;

// Joins several lambdas into one object with all their call operators, so std::visit picks the one
// that fits the alternative held. Adding a kind of body to the variant without a matching lambda
// in dispatch fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

Json logs_json(const std::vector<logbuf::LogEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries)
        out.push_back(logbuf::to_json(e));
    return out;
}

// Turns state that the application does not hold into an error such as "detected source not
// ready", so a command body can return early and never dereferences a null pointer.
template <typename T>
std::expected<std::shared_ptr<T>, std::string> managed(const AppHandle& app, const char* what) {
    auto state = app.state<T>();
    if (!state) return std::unexpected(fmt::format("{} not ready", what));
    return state;
}

// Each entry pairs the name a window calls with its body. Bodies hold no state of their own: they
// fetch what they need from the handle at every call, so the list can be built before the
// application exists.
std::vector<Command> settings_and_windows() {
    return {
        sync("load_config",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 return config::to_json(config::load(app));
             }),
        sync("set_last_source",
             [](const AppHandle& app, const Invoke& inv) -> CommandResult {
                 auto source = inv.string_arg("source");
                 if (!source) return std::unexpected(source.error());
                 return null_or(set_last_source(app, *source));
             }),
        sync("get_detected_source",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 auto detected = managed<DetectedSource>(app, "detected source");
                 if (!detected) return std::unexpected(detected.error());
                 auto id = (*detected)->get();
                 // Having no source yet is a normal answer and goes out as null; an error is kept
                 // for the holder itself being absent.
                 return id ? Json(*id) : Json(nullptr);
             }),
        sync("take_missed_show",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 auto unheard = managed<UnheardShow>(app, "unheard show");
                 if (!unheard) return std::unexpected(unheard.error());
                 auto trigger = (*unheard)->take();
                 // As with the detected source, null means there is nothing to report, while a
                 // missing holder is an error.
                 return trigger ? Json(*trigger) : Json(nullptr);
             }),
        sync("open_onboarding",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 show_popup(app, "system", ShowEvent::when_hidden);
                 return Json(nullptr);
             }),
        sync("close_reminder",
             [](const AppHandle& app, const Invoke&) {
                 return null_or(reminder_cmds::close_reminder(app));
             }),
        sync("is_windows", [](const AppHandle&, const Invoke&) -> CommandResult { return false; }),
        sync("list_channels",
             [](const AppHandle&, const Invoke&) -> CommandResult {
                 return channel::list_channels();
             }),
        // Only asks; the system's permission prompt is never shown from here.
        sync("ax_permission",
             [](const AppHandle&, const Invoke&) -> CommandResult {
                 return platform::ax::is_process_trusted();
             }),
    };
}

std::vector<Command> logs_and_generation() {
    return {
        sync("get_logs",
             [](const AppHandle&, const Invoke&) -> CommandResult {
                 return logs_json(logbuf::get_logs());
             }),
        sync("get_logs_since",
             [](const AppHandle&, const Invoke& inv) -> CommandResult {
                 auto after = inv.u64_arg("after");
                 // A missing or unusable "after" is answered with the argument's error instead of
                 // falling back to the full log.
                 if (!after) return std::unexpected(after.error());
                 return logs_json(logbuf::get_logs_since(*after));
             }),
        sync("clear_logs",
             [](const AppHandle&, const Invoke&) -> CommandResult {
                 logbuf::clear_logs();
                 return Json(nullptr);
             }),
        // The logs window holds no window permission: Escape in it closes it through this.
        sync("close_logs",
             [](const AppHandle& app, const Invoke&) { return null_or(close_logs(app)); }),
        sync("begin_generation",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 // begin_generation and cancel_generation must reach the same managed counter,
                 // which is why both look it up in the application rather than keep one here.
                 auto counter = managed<GenerationCounter>(app, "generation counter");
                 if (!counter) return std::unexpected(counter.error());
                 return (*counter)->begin();
             }),
        sync("cancel_generation",
             [](const AppHandle& app, const Invoke&) -> CommandResult {
                 auto counter = managed<GenerationCounter>(app, "generation counter");
                 if (!counter) return std::unexpected(counter.error());
                 (*counter)->cancel();
                 return Json(nullptr);
             }),
    };
}

// Takes the second list by value so that its entries, with the functions they hold, can be moved
// rather than copied.
void append(std::vector<Command>& to, std::vector<Command> more) {
    for (auto& c : more)
        to.push_back(std::move(c));
}

} // namespace

// Setting and reading share one mutex, so a request arriving on another thread while the
// application is being stored sees either the old content or the new, never a partly written
// handle.
void HandleSlot::set(const AppHandle& app) {
    std::lock_guard lock(m_mutex);
    m_app = app;
}

// Hands out a copy made under the lock; the caller goes on using it after the lock is released.
std::optional<AppHandle> HandleSlot::get() const {
    std::lock_guard lock(m_mutex);
    return m_app;
}

// Keeps the slot rather than a handle, so the table can be built and filled first and starts to
// work once the slot is set.
Dispatcher::Dispatcher(std::shared_ptr<HandleSlot> slot) : m_slot(std::move(slot)) {}

// The first command of a name stays: a second one is refused and leaves the table as it was.
// Lookups in dispatch take no lock on the table, so adding has to be finished before requests can
// arrive from other threads.
std::expected<void, std::string> Dispatcher::add(Command command) {
    if (m_commands.contains(command.name)) {
        return std::unexpected(fmt::format("command {} is already in the table", command.name));
    }
    // The name is copied out first because the command, its own name included, is moved into the
    // table in the same call.
    auto name = command.name;
    m_commands.emplace(std::move(name), std::move(command));
    return {};
}

// Stops at the first duplicate. Commands added before it stay in the table, so after an error the
// table is partly filled.
std::expected<void, std::string> Dispatcher::add_all(std::vector<Command> commands) {
    for (auto& c : commands) {
        if (auto ok = add(std::move(c)); !ok) return ok;
    }
    return {};
}

bool Dispatcher::contains(const std::string& name) const { return m_commands.contains(name); }

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : m_commands)
        out.push_back(name);
    return out;
}

// The name is looked up before the handle, so an unknown command is reported as unknown even while
// the application is still starting. Both early exits answer through `respond`, which keeps the
// caller from waiting for a reply that would not come.
void Dispatcher::dispatch(const Invoke& invoke, framework::Responder respond) const {
    auto it = m_commands.find(invoke.command());
    if (it == m_commands.end()) {
        respond(
            std::unexpected(framework::Error(framework::ErrorKind::unknown_command,
                                             framework::unknown_command_error(invoke.command()))));
        return;
    }
    auto app = m_slot->get();
    if (!app) {
        respond(std::unexpected(std::string("the application is not ready")));
        return;
    }
    // An asynchronous body must call `respond` itself, now or later; nothing here answers for it.
    // It also gets no protection from m_sync, so state it shares with synchronous commands needs
    // its own locking.
    std::visit(Overloaded{
                   [&](const SyncBody& body) {
                       // Declared outside the locked block so that the reply is sent after the
                       // lock is released; a slow responder then does not hold up the next
                       // synchronous command.
                       CommandResult result;
                       {
                           // One synchronous body at a time, so e.g. two rebinds cannot interleave.
                           std::lock_guard lock(m_sync);
                           result = body(*app, invoke);
                       }
                       respond(std::move(result));
                   },
                   [&](const AsyncBody& body) { body(*app, invoke, respond); },
               },
               it->second.body);
}

// The returned callable shares ownership of the dispatcher, which therefore lives as long as the
// framework keeps the table. It is held as const, so commands cannot be added through it.
framework::CommandTable to_table(std::shared_ptr<const Dispatcher> dispatcher) {
    return [dispatcher](const Invoke& invoke, framework::Responder respond) {
        dispatcher->dispatch(invoke, std::move(respond));
    };
}

std::vector<Command> shell_commands() {
    auto commands = settings_and_windows();
    append(commands, logs_and_generation());
    return commands;
}

// Only joins the groups and does not compare names. A name used by two groups shows up when the
// list is given to Dispatcher::add_all, which refuses the later one.
std::vector<Command> all_commands() {
    auto commands = shell_commands();
    append(commands, ai_cmds::commands());
    append(commands, settings_cmds::commands());
    append(commands, windows::commands());
    append(commands, chat_cmds::commands());
    append(commands, reminder_cmds::commands());
    return commands;
}

} // namespace morvik_lib::dispatch
