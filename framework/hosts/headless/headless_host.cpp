// The in-memory host: a queue of main-thread tasks and a record of every outbound frame.
#include "headless/headless_host.hpp"

#include <iostream>

namespace framework {

// Takes no lock itself, since setup may call back into methods here that lock the same
// non-recursive mutex. Nothing is pumped: tasks posted during setup stay queued after the return.
int HeadlessHost::run_impl(HostContext& ctx) {
    if (auto ok = ctx.ready(); !ok) {
        std::cerr << "Failed to setup app: " << ok.error() << '\n';
        return 1;
    }
    return 0;
}

// Until this has stored its copy of the context, frames_ready_impl leaves frames undrained,
// context() throws and handle() gives an empty handle.
void HeadlessHost::attached_impl(HostContext& ctx) {
    std::lock_guard lock(m_mutex);
    m_ctx = ctx;
}

void HeadlessHost::post_main_impl(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_main.push_back(std::move(task));
    m_changed.notify_all();
}

// Only records the code, and a later call overwrites it; queued tasks stay and pump() still runs
// them.
void HeadlessHost::quit_impl(int code) {
    std::lock_guard lock(m_mutex);
    m_exit_code = code;
}

void HeadlessHost::restart_impl() {
    std::lock_guard lock(m_mutex);
    ++m_restarts;
}

void HeadlessHost::frames_ready_impl(const std::string& label) {
    // Drained under our lock so two threads cannot append their batches out of order.
    std::lock_guard lock(m_mutex);
    if (!m_ctx) return;
    for (const auto& text : m_ctx->drain(label)) {
        auto frame = parse_json_strict(text);
        // Text that fails the strict parse is kept as a JSON string, so no frame is lost; the
        // readers below test is_object() before they look up keys.
        m_frames[label].push_back(frame ? std::move(*frame) : Json(text));
    }
    m_changed.notify_all();
}

std::size_t HeadlessHost::pump() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_main.empty()) return ran;
            task = std::move(m_main.front());
            m_main.pop_front();
        }
        // Run with the lock released, so the task can post more tasks or call other locking
        // methods; those it posts are picked up by the next turn of the loop.
        task();
        ++ran;
    }
}

void HeadlessHost::send(const std::string& label, const Json& frame) {
    send_text(label, dump_json(frame));
}

void HeadlessHost::send_text(const std::string& label, std::string_view frame) {
    context().receive(label, frame);
}

// The caller must hold m_mutex, as this reads m_frames without locking. Frames are never removed,
// so the oldest match wins; an answer without an id yields null, which equals no number.
std::optional<Json> HeadlessHost::find_answer(const std::string& label, std::uint64_t id) const {
    auto it = m_frames.find(label);
    if (it == m_frames.end()) return std::nullopt;
    for (const auto& f : it->second)
        if (f.is_object() && f.value("kind", "") == "answer" && f.value("id", Json()) == id)
            return f;
    return std::nullopt;
}

CommandResult HeadlessHost::invoke(const std::string& label, const std::string& cmd, Json args,
                                   std::chrono::milliseconds timeout) {
    std::uint64_t id = 0;
    {
        // Held for the id alone: send() locks the mutex again through context().
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
    }
    send(label, Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        std::unique_lock lock(m_mutex);
        // The lock is kept from this look until the wait below releases it, so an answer stored in
        // between cannot slip by unnoticed.
        if (auto answer = find_answer(label, id)) {
            // A missing "ok" counts as failure, and a success without "value" returns null.
            if (answer->value("ok", false)) return answer->value("value", Json());
            // The answer's kind and status come back as the page's bridge reads them.
            const auto kind = kind_from_name(answer->value("errorKind", std::string()));
            return std::unexpected(
                Error(kind.value_or(ErrorKind::failed),
                      answer->value("error", std::string("error answer without text")),
                      answer->value("httpStatus", 0)));
        }
        // With a task already queued the wait is skipped and the loop pumps again. Otherwise a new
        // task or the answer ends the wait, and only a deadline passed with neither gives the
        // error. A running task is never cut short by the timeout.
        if (m_main.empty() && !m_changed.wait_until(lock, deadline, [&] {
                return !m_main.empty() || find_answer(label, id);
            }))
            return std::unexpected("headless: no answer to " + cmd + " in time");
    }
}

CommandResult HeadlessHost::listen(const std::string& label, const std::string& event) {
    return invoke(label, "fw:event.listen", Json{{"event", event}});
}

std::vector<Json> HeadlessHost::frames(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_frames.find(label);
    return it == m_frames.end() ? std::vector<Json>{} : it->second;
}

std::vector<Json> HeadlessHost::events(const std::string& label) const {
    std::vector<Json> out;
    // frames() returns a copy, so moving elements out leaves the record intact.
    for (auto& f : frames(label))
        if (f.is_object() && f.value("kind", "") == "event") out.push_back(std::move(f));
    return out;
}

std::vector<Json> HeadlessHost::channel_messages(const std::string& label,
                                                 std::uint64_t channel_id) const {
    std::vector<Json> out;
    for (const auto& f : frames(label))
        if (f.is_object() && f.value("kind", "") == "channel" &&
            f.value("channel", Json()) == channel_id)
            out.push_back(f.value("message", Json()));
    return out;
}

std::optional<int> HeadlessHost::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

void HeadlessHost::set_screen(std::vector<Monitor> monitors,
                              std::optional<PhysicalPosition> pointer) {
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
    m_pointer = pointer;
}

std::vector<Monitor> HeadlessHost::monitors() const {
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

std::optional<PhysicalPosition> HeadlessHost::cursor_position() const {
    std::lock_guard lock(m_mutex);
    return m_pointer;
}

int HeadlessHost::restart_count() const {
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

// The reference is used after the lock is gone, which lets receive() in send_text call back into
// the host.
HostContext& HeadlessHost::context() {
    std::lock_guard lock(m_mutex);
    if (!m_ctx) throw std::logic_error("HeadlessHost: the app is not built yet");
    return *m_ctx;
}

AppHandle HeadlessHost::handle() const {
    std::lock_guard lock(m_mutex);
    if (!m_ctx) return AppHandle(std::weak_ptr<detail::Core>{});
    return m_ctx->handle();
}

} // namespace framework
