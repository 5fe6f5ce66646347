#pragma once
// An in-memory host for unit tests: no sockets, no threads of its own. The test thread is the
// main thread: posted tasks wait until pump() runs them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/host.hpp"

namespace framework {

class HeadlessHost : public Host {
public:
    // Runs setup on the calling thread and returns at once: 0, or 1 after printing
    // "Failed to setup app: {reason}" to standard error.
    int run_impl(HostContext& ctx) override;
    void post_main_impl(std::function<void()> task) override;
    void quit_impl(int code) override;
    void restart_impl() override;
    void frames_ready_impl(const std::string& label) override;
    void attached_impl(HostContext& ctx) override;

    // Runs queued main-thread tasks, also those they queue, until none is left; how many ran.
    std::size_t pump();

    // Hands one page -> native frame to the core, as a page of `label` would.
    void send(const std::string& label, const Json& frame);
    void send_text(const std::string& label, std::string_view frame);
    // Sends an invoke with a fresh id and waits (pumping main tasks) for its answer.
    CommandResult invoke(const std::string& label, const std::string& cmd,
                         Json args = Json::object(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // fw:event.listen from the page of `label`; the listener id.
    CommandResult listen(const std::string& label, const std::string& event);

    // Every outbound frame of `label` so far, parsed, in order.
    std::vector<Json> frames(const std::string& label) const;
    std::vector<Json> events(const std::string& label) const; // the "event" frames
    // The messages of one channel of `label`, in the order they were queued.
    std::vector<Json> channel_messages(const std::string& label, std::uint64_t channel_id) const;

    std::optional<int> exit_code() const;
    int restart_count() const;

    // A screen for the host to report (none by default: a host without a screen). Monitors
    // set before Builder::build size and centre the windows.
    void set_screen(std::vector<Monitor> monitors, std::optional<PhysicalPosition> pointer);
    std::vector<Monitor> monitors() const override;
    std::optional<PhysicalPosition> cursor_position() const override;

    HostContext& context(); // after Builder::build
    AppHandle handle() const;

private:
    std::optional<Json> find_answer(const std::string& label, std::uint64_t id) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<HostContext> m_ctx;
    std::deque<std::function<void()>> m_main;
    std::map<std::string, std::vector<Json>> m_frames;
    std::optional<int> m_exit_code;
    int m_restarts = 0;
    std::vector<Monitor> m_monitors;
    std::optional<PhysicalPosition> m_pointer;
    std::uint64_t m_next_id = 1'000'000; // away from the ids tests pick for send()
};

} // namespace framework
