// The Desktop object, the process-wide handle, and the platform calls answered by it.
#include "platform/desktop.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.hpp"
#include "platform/display.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "spawn.hpp"
#include "world.hpp"

namespace platform::sim {

namespace {

// Handles name the scene that issued them; epochs are unique across desktops so a handle from a
// replaced scene or another desktop never resolves.
std::uint64_t next_epoch() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

} // namespace

// Everything a Desktop owns, guarded by one mutex. `flush_state` takes no lock itself; its callers
// must already hold the mutex.
struct Desktop::Impl {
    mutable std::mutex mutex;
    // Declared before `world`, so it is destroyed after it: the world is built with a reference to
    // this journal.
    Journal journal;
    std::uint64_t epoch = next_epoch();
    std::unique_ptr<World> world;
    std::optional<std::filesystem::path> state_file;

    // After a change, the state file shows the new state (a failed write is retried next time).
    void flush_state() {
        if (!world->take_dirty() || !state_file) return;
        // Invalid UTF-8 in the state is replaced instead of making `dump` throw. This matters
        // because the function also runs in the destructor of `Call`, where an escaping exception
        // would end the program.
        const std::string text =
            world->state().dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
        (void)write_file_atomically(*state_file, text);
    }
};

Desktop::Desktop() : m_impl(std::make_unique<Impl>()) {
    m_impl->world = std::move(*World::build(SceneSpec{}, m_impl->journal, m_impl->epoch));
}

Desktop::~Desktop() = default;

std::expected<void, std::string> Desktop::load_scene(std::string_view json_text) {
    // Parsing needs nothing from the desktop, so it runs before the lock is taken and a large or
    // bad scene does not hold up platform calls.
    auto spec = parse_scene(json_text);
    if (!spec) return std::unexpected(spec.error());
    std::lock_guard lock(m_impl->mutex);
    const std::uint64_t epoch = next_epoch();
    auto world = World::build(std::move(*spec), m_impl->journal, epoch);
    if (!world) return std::unexpected(world.error());
    // Each refusal above returns before this point and so leaves the old world and epoch in place.
    // The journal's memory is cleared before the "scene" line is added, which makes that line the
    // first of the next report.
    m_impl->epoch = epoch;
    m_impl->world = std::move(*world);
    m_impl->journal.reset_memory();
    m_impl->journal.add(0, "scene");
    m_impl->flush_state();
    return {};
}

std::expected<void, std::string> Desktop::load_scene_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected("cannot read scene " + path.string() + ": " + ec.message());
    if (size > k_max_scene_bytes)
        return std::unexpected("scene " + path.string() + ": larger than " +
                               std::to_string(k_max_scene_bytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return std::unexpected("cannot read scene " + path.string());
    auto loaded = load_scene(text.str());
    if (!loaded) return std::unexpected(path.string() + ": " + loaded.error());
    return {};
}

nlohmann::ordered_json Desktop::report() const {
    std::lock_guard lock(m_impl->mutex);
    // Ticking first applies what fell due, so the journal and the state, read under the same lock,
    // describe the same moment.
    m_impl->world->tick();
    return Json{{"journal", m_impl->journal.lines()},
                {"state", m_impl->world->state()},
                {"roundTrips", m_impl->world->round_trips()}};
}

nlohmann::ordered_json Desktop::state() const {
    std::lock_guard lock(m_impl->mutex);
    m_impl->world->tick();
    return m_impl->world->state();
}

void Desktop::mark(std::string_view label) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->world->mark(label);
}

std::expected<void, std::string> Desktop::set_journal_file(const std::filesystem::path& path) {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->journal.open_file(path);
}

std::expected<void, std::string> Desktop::set_state_file(const std::filesystem::path& path) {
    std::lock_guard lock(m_impl->mutex);
    // The current state is written at once, and the path is kept only if that worked; a failure is
    // returned and leaves an earlier state file in use.
    const std::string text =
        m_impl->world->state().dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (auto written = write_file_atomically(path, text); !written) return written;
    m_impl->state_file = path;
    return {};
}

void Desktop::advance_clock(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->world->advance(duration.count());
    m_impl->flush_state();
}

std::uint64_t Desktop::round_trips() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->world->round_trips();
}

void Desktop::set_round_trip_micros(std::int64_t micros) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->world->set_round_trip_micros(micros);
}

std::int64_t Desktop::now_ms() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->world->now();
}

namespace {

// One platform call: holds the installed desktop and its lock, applies what fell due first and
// updates the state file last.
class Call {
public:
    // Members are initialised in declaration order: the desktop is held first, then its lock is
    // taken. `platform::desktop()` has released the slot's mutex by then, so this path does not
    // hold both mutexes together.
    Call() : m_desktop(platform::desktop()), m_impl(m_desktop->impl()), m_lock(m_impl.mutex) {
        m_impl.world->tick();
    }
    // The body runs before the members are destroyed, so the state is written while the lock is
    // still held. The lock is then released before the reference to the desktop, which keeps the
    // mutex alive until it is unlocked, even if `install` replaced the desktop meanwhile.
    ~Call() { m_impl.flush_state(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    World* operator->() { return m_impl.world.get(); }

private:
    std::shared_ptr<Desktop> m_desktop;
    Desktop::Impl& m_impl;
    std::unique_lock<std::mutex> m_lock;
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Desktop> desktop;
};

Installed& installed() {
    static Installed slot;
    return slot;
}

} // namespace
} // namespace platform::sim

namespace platform {

void install(std::shared_ptr<sim::Desktop> desktop) {
    auto& slot = sim::installed();
    std::lock_guard lock(slot.mutex);
    // Calls already running keep their own reference and finish on the old desktop. Installing a
    // null pointer empties the slot, and the next `desktop()` fills it with a default one.
    slot.desktop = std::move(desktop);
}

std::shared_ptr<sim::Desktop> desktop() {
    auto& slot = sim::installed();
    std::lock_guard lock(slot.mutex);
    if (!slot.desktop) slot.desktop = std::make_shared<sim::Desktop>();
    return slot.desktop;
}

namespace ax {

// In these one-line calls the temporary `Call` lives until the end of the full expression, so the
// lock covers both the operation and the building of its result.
bool is_process_trusted() { return sim::Call()->trusted_query(); }
std::expected<Element, Error> application(std::int32_t pid) { return sim::Call()->create_app(pid); }
std::expected<Value, Error> copy_attribute(const Element& element, std::string_view name) {
    return sim::Call()->copy(element, name);
}
std::expected<std::vector<std::expected<Value, Error>>, Error>
copy_attributes(const Element& element, std::span<const std::string_view> names) {
    return sim::Call()->copy_many(element, names);
}
std::expected<std::vector<std::string>, Error> attribute_names(const Element& element) {
    return sim::Call()->attribute_names(element);
}
Error set_attribute(const Element& element, std::string_view name, const Value& value) {
    return sim::Call()->set(element, name, value);
}
std::expected<bool, Error> is_attribute_settable(const Element& element, std::string_view name) {
    return sim::Call()->settable(element, name);
}
Error perform_action(const Element& element, std::string_view action) {
    return sim::Call()->perform(element, action);
}

} // namespace ax

namespace events {

std::expected<Source, std::string> create_source() {
    // Only this check needs the desktop. A Source holds no data, so its methods go to whichever
    // desktop is installed when they run.
    if (auto ok = sim::Call()->event_source(); !ok) return std::unexpected(ok.error());
    return Source{};
}

std::expected<Event, std::string> Source::keyboard(std::uint16_t key_code, bool down) const {
    Event e;
    e.type = Type::key;
    e.key_code = key_code;
    e.key_down = down;
    return sim::Call()->make_event(e);
}

std::expected<Event, std::string> Source::mouse(Mouse kind, ax::Point at,
                                                std::int64_t click_state) const {
    Event e;
    e.type = Type::mouse;
    e.mouse = kind;
    e.location = at;
    e.click_state = click_state;
    return sim::Call()->make_event(e);
}

std::expected<Event, std::string> Source::scroll_lines(std::int32_t delta, ax::Point at) const {
    Event e;
    e.type = Type::scroll;
    e.scroll_delta = delta;
    e.location = at;
    return sim::Call()->make_event(e);
}

std::expected<ax::Point, std::string> Source::pointer_location() const {
    return sim::Call()->read_pointer();
}
void post(const Event& event) { sim::Call()->post(event); }
void warp_pointer(ax::Point at) { sim::Call()->warp(at); }
double seconds_since_last_input() { return sim::Call()->idle_seconds(); }

} // namespace events

namespace clock {

void sleep(std::chrono::milliseconds duration) {
    // This `Call` ends with the statement, so the lock is free during the real sleep below and
    // other threads can use the desktop. A result of zero or less means there is nothing to wait
    // for in real time.
    const std::chrono::milliseconds real = sim::Call()->begin_sleep(duration);
    if (real.count() > 0) {
        std::this_thread::sleep_for(real);
        // A new `Call` applies what fell due during the sleep before the caller goes on.
        sim::Call()->tick();
    }
}

std::int64_t now_ms() { return sim::Call()->now(); }

} // namespace clock

namespace display {

std::vector<Display> displays() { return sim::Call()->displays(); }

std::optional<ax::Point> pointer_physical() {
    sim::Call call;
    const ax::Point p = call->pointer();
    for (const Display& d : call->displays()) {
        const double s = d.scale;
        // The pixel bounds are turned into points first. A display at x 0, 2880 wide at scale 2,
        // covers points 0 up to but not including 1440, so a pointer at x 700 gives 1400. A point
        // on the right or bottom edge is left to the neighbouring display.
        if (d.x / s <= p.x && p.x < (d.x + d.width) / s && d.y / s <= p.y &&
            p.y < (d.y + d.height) / s)
            return ax::Point{p.x * s, p.y * s};
    }
    return p;
}

} // namespace display

namespace process {

std::int32_t own_pid() { return sim::Call()->self_pid(); }

std::expected<Output, RunError> run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty() || argv[0].empty())
        return std::unexpected(RunError{Stage::start, "no program given"});
    // An engaged answer is final, even when it holds an error; an empty one leads to a real child
    // process. The lock is already released by then, so a slow child does not block other platform
    // calls.
    if (auto answered = sim::Call()->answer(argv, options)) return std::move(*answered);
    return spawn_and_wait(argv, options);
}

std::expected<void, RunError> spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty())
        return std::unexpected(RunError{Stage::start, "no program given"});
    if (auto answered = sim::Call()->answer(argv, Options{})) {
        // The answer's output and exit code are dropped; just a RunError is passed on.
        if (!*answered) return std::unexpected(answered->error());
        return {};
    }
    return spawn_detached(argv);
}

} // namespace process

} // namespace platform
