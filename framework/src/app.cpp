// The public handles over the core: Builder, App, AppHandle and the host's context.
#include <cstdlib>

#include "core.hpp"

namespace framework {

namespace detail {

// Gives null when no value of this type was put, because state_put drops null values instead of
// storing them.
std::shared_ptr<void> state_get(Core& core, std::type_index type) { return core.state_get(type); }
// The first value put for a type stays; a later one for the same type is dropped without an error.
void state_put(Core& core, std::type_index type, std::shared_ptr<void> value) {
    core.state_put(type, std::move(value));
}

namespace {

// What a handle whose application has ended answers with; it runs nothing.
class EndedRuntime final : public Runtime {
public:
    // The task is destroyed without being called, so a caller that waits for its effect waits in
    // vain.
    void spawn(std::function<void()>) override {}
    void spawn_blocking(std::function<void()>) override {}
    void after(std::chrono::milliseconds, std::function<void()>) override {}
};

} // namespace
} // namespace detail

// ---- Builder ----

struct Builder::Parts {
    // build copies this part into the core, so the builder still has its own afterwards.
    detail::CoreParts core;
    std::vector<PluginSpec> plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
};

// The parts sit behind a shared pointer, so a copy of the builder would add to the same set.
Builder::Builder() : m_parts(std::make_shared<Parts>()) {}

Builder& Builder::plugin(PluginSpec spec) {
    // A plugin given twice is accepted here; build is what refuses it.
    m_parts->plugins.push_back(std::move(spec));
    return *this;
}

Builder& Builder::command_table(CommandTable table) {
    m_parts->core.table = std::move(table);
    return *this;
}

Builder& Builder::on_window_event(WindowEventFn fn) {
    m_parts->core.on_window_event = std::move(fn);
    return *this;
}

Builder& Builder::setup(SetupFn fn) {
    m_parts->core.setup = std::move(fn);
    return *this;
}

Builder& Builder::control_route(std::string method, std::string path, ControlFn fn) {
    // Giving the same method and path again replaces the earlier handler, whereas managed state
    // keeps the first value.
    m_parts->core.routes.insert_or_assign({std::move(method), std::move(path)}, std::move(fn));
    return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    // Kept in call order, duplicates included. build puts them one by one, so the earliest value
    // of a type wins.
    m_parts->states.emplace_back(type, std::move(value));
    return *this;
}

// The order matters: the manifest is checked before a core exists, managed state is in place
// before the host is attached, and the host is attached before it is asked for plugins.
std::expected<App, std::string> Builder::build(Manifest manifest, std::shared_ptr<Host> host) {
    if (!host) return std::unexpected(std::string("no host to run the app on"));
    if (auto ok = detail::validate_manifest(manifest); !ok) return std::unexpected(ok.error());
    // The core keeps only a weak pointer to the host. The strong one goes into the App, so the two
    // do not keep each other alive.
    auto core = std::make_shared<detail::Core>(std::move(manifest), host, m_parts->core);
    for (const auto& [type, value] : m_parts->states)
        core->state_put(type, value);
    HostContext ctx(core);
    host->attached_impl(ctx);

    // A slot that is already filled marks a plugin as registered, so each branch tests its slot
    // before asking the host to make another.
    auto& p = core->plugins();
    auto twice = [](const char* name) {
        return std::unexpected("the " + std::string(name) + " plugin is registered twice");
    };
    for (auto& spec : m_parts->plugins) {
        if (std::holds_alternative<OpenerSpec>(spec)) {
            if (p.opener) return twice("opener");
            p.opener = host->make_opener();
        } else if (std::holds_alternative<NotificationSpec>(spec)) {
            if (p.notification) return twice("notification");
            p.notification = host->make_notification();
        } else if (auto* shortcut = std::get_if<GlobalShortcutSpec>(&spec)) {
            if (p.global_shortcut) return twice("global shortcut");
            p.global_shortcut = host->make_global_shortcut(shortcut->handler, ctx);
        } else if (auto* autostart = std::get_if<AutostartSpec>(&spec)) {
            if (p.autostart) return twice("autostart");
            p.autostart = host->make_autostart(autostart->args, ctx);
        }
    }
    // The App is the core's one owner; handles and tasks only borrow it for a call. When the
    // App's last copy goes, the runtime stops on that thread before the core is let go, so no
    // task can end up releasing the core after the App, nor run past it.
    auto* raw = core.get();
    // Two reference counts stand behind one core. The App's copies share the outer one, whose
    // deleter holds the inner one from make_shared. weak_from_this stays tied to the inner count,
    // since that is still alive here, so a handle's lock never delays the deleter and its
    // shutdown. The raw pointer is taken beforehand because the capture empties `core`.
    std::shared_ptr<detail::Core> owner(raw, [core = std::move(core)](detail::Core*) mutable {
        core->shutdown();
        core.reset();
    });
    return App(std::move(owner), std::move(host));
}

// ---- App ----

App::App(std::shared_ptr<detail::Core> core, std::shared_ptr<Host> host)
    : m_host(std::move(host)), m_core(std::move(core)) {}

// The function is stored before the host runs, since the host may call ready at once and the ready
// event would otherwise find nobody to tell. The result is whatever the host's run returns.
int App::run(RunEventFn on_run_event) {
    m_core->set_run_event(std::move(on_run_event));
    HostContext ctx(m_core);
    return m_host->run_impl(ctx);
}

AppHandle App::handle() const { return m_core->handle(); }

// ---- AppHandle ----

AppHandle::AppHandle(std::weak_ptr<detail::Core> core) : m_core(std::move(core)) {}

// The snapshot only proves that the label exists. The Window holds the label and a weak pointer,
// not the state, so it does not keep the app alive.
std::optional<Window> AppHandle::window(const std::string& label) const {
    auto core = m_core.lock();
    if (!core || !core->window_snapshot(label)) return std::nullopt;
    return Window(label, m_core);
}

std::vector<std::string> AppHandle::window_labels() const {
    auto core = m_core.lock();
    return core ? core->window_labels() : std::vector<std::string>{};
}

// Zero can mean that no page was queued the event or that the application has ended; the caller
// cannot tell which.
std::size_t AppHandle::emit(const std::string& event, const Json& payload) const {
    auto core = m_core.lock();
    return core ? core->emit(event, payload) : 0;
}

std::size_t AppHandle::listener_count(const std::string& event) const {
    auto core = m_core.lock();
    return core ? core->listener_count(event) : 0;
}

// Once the application has ended the task is dropped, and the caller is not told.
void AppHandle::run_on_main_thread(std::function<void()> task) const {
    if (auto core = m_core.lock()) core->post_main(std::move(task));
}

void AppHandle::exit(int code) const {
    if (auto core = m_core.lock()) core->exit(code);
}

// An ended application counts as exiting, so a loop that polls this stops in both cases.
bool AppHandle::exiting() const {
    auto core = m_core.lock();
    return !core || core->exiting();
}

void AppHandle::restart() const {
    if (auto core = m_core.lock()) core->restart();
}

Tray AppHandle::tray() const { return Tray(m_core); }

// The reference leads into the core but does not keep it alive, so copy whatever must outlast the
// application. After the end, an empty manifest shared by all handles is returned instead.
const Manifest& AppHandle::manifest() const {
    static const Manifest k_none;
    auto core = m_core.lock();
    return core ? core->manifest() : k_none;
}

// Both hold the core while they read: the last owner may let go of the app meanwhile.
std::optional<Icon> AppHandle::default_window_icon() const {
    auto core = m_core.lock();
    if (!core) return std::nullopt;
    return core->manifest().window_icon;
}

std::expected<std::filesystem::path, std::string> AppHandle::config_dir() const {
    auto core = m_core.lock();
    if (!core) return std::unexpected(std::string("the application has ended"));
    return config_dir_for(core->manifest().identifier);
}

// With id "demo", XDG_CONFIG_HOME=/tmp/cfg gives /tmp/cfg/demo; without it, HOME=/home/u gives
// /home/u/.config/demo. The path is only put together: nothing is created on disk. The environment
// is read on each call.
std::expected<std::filesystem::path, std::string> config_dir_for(const std::string& id) {
    if (id.empty()) return std::unexpected(std::string("the app has no identifier"));
    // XDG wants an absolute path; a relative one is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / id;
    // Also reached when XDG_CONFIG_HOME is set but empty or relative.
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        return std::filesystem::path(home) / ".config" / id;
    return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
}

// One object without state serves all ended handles, so callers get a usable reference and need no
// null check.
Runtime& AppHandle::runtime() const {
    static detail::EndedRuntime k_ended;
    auto core = m_core.lock();
    return core ? core->runtime() : k_ended;
}

Clock& AppHandle::clock() const {
    // Only reached through a handle whose application has ended.
    static Clock k_ended;
    auto core = m_core.lock();
    return core ? core->clock() : k_ended;
}

// Null means either that the plugin was not registered or that the application has ended; the same
// goes for the three getters below. The core owns the plugin, so the pointer must not be deleted
// or kept past the application's end.
OpenerPlugin* AppHandle::opener() const {
    auto core = m_core.lock();
    return core ? core->plugins().opener.get() : nullptr;
}

NotificationPlugin* AppHandle::notification() const {
    auto core = m_core.lock();
    return core ? core->plugins().notification.get() : nullptr;
}

GlobalShortcutPlugin* AppHandle::global_shortcut() const {
    auto core = m_core.lock();
    return core ? core->plugins().global_shortcut.get() : nullptr;
}

AutostartPlugin* AppHandle::autostart() const {
    auto core = m_core.lock();
    return core ? core->plugins().autostart.get() : nullptr;
}

// Stores the atomic flag and no more; the host is not notified from here.
void AppHandle::set_accessory_policy(bool accessory) const {
    if (auto core = m_core.lock()) core->accessory_policy() = accessory;
}

bool AppHandle::accessory_policy() const {
    auto core = m_core.lock();
    // The ended application is tested first and reads as false.
    return core && core->accessory_policy().load();
}

// ---- HostContext ----

HostContext::HostContext(std::shared_ptr<detail::Core> core) : m_core(std::move(core)) {}

// Unlike an AppHandle, the context holds the core strongly, so these calls go straight through
// without a lock that could fail.
std::expected<void, std::string> HostContext::ready() { return m_core->ready(); }
void HostContext::page_connected(const std::string& label) { m_core->page_connected(label); }

void HostContext::page_closed(const std::string& label) { m_core->page_closed(label); }
void HostContext::receive(const std::string& label, std::string_view frame) {
    m_core->receive(label, frame);
}
std::vector<std::string> HostContext::drain(const std::string& label) {
    return m_core->drain(label);
}
void HostContext::send_frame(const std::string& label, const Json& frame) {
    m_core->queue_frame(label, frame);
}
void HostContext::window_event(const WindowEvent& ev) { m_core->window_event(ev); }
// Runs the exit's events before it returns, whereas AppHandle::exit only queues them for the main
// thread.
void HostContext::exit_in_place(int code) { m_core->exit_in_place(code); }
AppHandle HostContext::handle() const { return m_core->handle(); }
// Null when no route has exactly this method and path. Otherwise the pointer leads into the core's
// own map, and the core keeps ownership.
const ControlFn* HostContext::control_route(const std::string& method,
                                            const std::string& path) const {
    return m_core->control_route(method, path);
}
Json HostContext::windows_model() const { return m_core->windows_model(); }

} // namespace framework
