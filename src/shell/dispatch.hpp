#pragma once
// The command dispatcher: the one table from command name to body that the framework calls.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/command.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace morvik_lib::dispatch {

// The application handle, known once the application is built; read from any thread.
class HandleSlot {
public:
    void set(const framework::AppHandle& app);
    std::optional<framework::AppHandle> get() const;

private:
    mutable std::mutex m_mutex;
    std::optional<framework::AppHandle> m_app;
};

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<HandleSlot> slot);

    // A name may be added once; a second entry is refused.
    std::expected<void, std::string> add(Command command);
    std::expected<void, std::string> add_all(std::vector<Command> commands);
    bool contains(const std::string& name) const;
    std::vector<std::string> names() const;

    // Names match exactly; any other name is refused with the framework's unknown-command error.
    // Synchronous bodies run one at a time.
    void dispatch(const framework::Invoke& invoke, framework::Responder respond) const;

private:
    std::shared_ptr<HandleSlot> m_slot;
    std::map<std::string, Command, std::less<>> m_commands;
    mutable std::mutex m_sync;
};

// What the builder takes.
framework::CommandTable to_table(std::shared_ptr<const Dispatcher> dispatcher);

// The shell's own commands: settings, popup entry, logs, generation, platform query and closing
// the reminders window. Each other subsystem lists its own in its `*_cmds::commands()`.
std::vector<Command> shell_commands();

// Every command of the program, in one list: the shell's joined with every subsystem's.
std::vector<Command> all_commands();

} // namespace morvik_lib::dispatch
