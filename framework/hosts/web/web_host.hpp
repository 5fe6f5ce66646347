#pragma once
// The web host: every window is a page served on the loopback interface, and its IPC runs over
// one WebSocket per window. Optional test-control surface under /control/.
//
// No secret is ever printed or put on a command line, where other local users could read it.
// Each window has a launch file in a folder only this user can enter (private_dir.hpp): a page
// that takes the browser to the window's address with the pages' token. Scripts get a token of
// their own, printed and kept in that folder too; a page never needs it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "framework/host.hpp"

namespace framework {

// A request head (also the next one on a kept-alive connection), a response write and a
// WebSocket handshake must each finish within this.
inline constexpr std::chrono::milliseconds k_request_timeout{5000};
// An open WebSocket is pinged when quiet; one that stays silent this long is closed.
inline constexpr std::chrono::milliseconds k_idle_timeout{60000};
// Connections that have not yet shown the token; past it the oldest of them is dropped.
inline constexpr std::size_t k_max_untrusted_connections = 64;
// Frames queued for one page that does not read; past it its connection is closed.
inline constexpr std::size_t k_max_outbound_bytes = 32 * 1024 * 1024;
// How long accepting pauses when the process is out of descriptors.
inline constexpr std::chrono::milliseconds k_accept_backoff{100};

struct WebHostOptions {
    std::uint16_t port = 0;         // 0: any free port
    bool control = false;           // serve /control/*
    std::ostream* out = &std::cout; // where the launch files and script token are printed
    std::chrono::milliseconds request_timeout = k_request_timeout;
    std::chrono::milliseconds idle_timeout = k_idle_timeout;
    std::size_t max_untrusted_connections = k_max_untrusted_connections;
    std::size_t max_outbound_bytes = k_max_outbound_bytes;
    std::chrono::milliseconds accept_backoff = k_accept_backoff;
};

// What the host holds right now, for tests of its bounds.
struct WebHostStats {
    std::size_t http_connections = 0; // connections not (yet) upgraded
    std::size_t untrusted = 0;        // of those, the ones that have not shown the token
    std::size_t ipc_sessions = 0;
    std::size_t outbound_high_water = 0; // most bytes ever queued for one page
};

class WebHost : public Host {
public:
    // Binds 127.0.0.1 at once, so port() is known before run; a bind failure is reported by
    // run_impl (the process cannot serve anything).
    explicit WebHost(WebHostOptions options = {});
    ~WebHost() override;
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    std::uint16_t port() const;
    // The pages' token: 32 hex digits, fresh per process. It opens a page and its IPC.
    std::string token() const;
    // The scripts' token, as fresh: it opens IPC and the control routes, never a page.
    std::string script_token() const;
    // "http://127.0.0.1:PORT/?window=LABEL&token=T", what a window's launch file opens.
    std::string window_url(const std::string& label) const;
    // Once running: the launch file of a window ("LABEL.html") and the file holding the
    // script token ("token"), both in the run's private folder; empty before.
    std::filesystem::path launch_file(const std::string& label) const;
    std::filesystem::path script_token_file() const;
    WebHostStats stats() const; // any thread

    void attached_impl(HostContext& ctx) override;
    int run_impl(HostContext& ctx) override;
    void post_main_impl(std::function<void()> task) override;
    void quit_impl(int code) override;
    void restart_impl() override;
    void frames_ready_impl(const std::string& label) override;
    void window_changed_impl(const std::string& label) override;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace framework
