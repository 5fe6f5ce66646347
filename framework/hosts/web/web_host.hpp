#pragma once
// The web host: every window is a page served on the loopback interface, and its IPC runs over
// one WebSocket per window. Optional test-control surface under /control/.
//
// No secret is ever printed or put on a command line, where other local users could read it.
// Each window has a launch file in a folder only this user can enter (private_dir.hpp): a page
// that hands the pages' token to the host, which swaps it for a cookie and leads the browser on
// to the window's address, so the token is in no address the browser shows or records. Scripts
// get a token of their own, printed and kept in that folder too; a page never needs it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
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
// Connections of one owner that have not yet shown the token; past it the oldest of them is
// dropped.
inline constexpr std::size_t k_max_untrusted_connections = 64;
// Frames queued for one page that does not read; past it its connection is closed.
inline constexpr std::size_t k_max_outbound_bytes = 32 * 1024 * 1024;
// The body of a launch file's post (a window's name and the token), the one body taken before a
// token is seen.
inline constexpr std::size_t k_max_launch_body = 1024;
// A request's line and headers: what a browser sends with many cookies of other pages of
// 127.0.0.1 (cookies are not kept apart by port).
inline constexpr std::size_t k_max_header_bytes = 64 * 1024;
// Accepted connections whose owner is being looked up; past it accepting waits for answers.
inline constexpr std::size_t k_max_judged = 256;
// Another account's connection gets its 403 and is closed within this, unread.
inline constexpr std::chrono::milliseconds k_refusal_linger{500};
// Refusals of one owner being written; past it the next of theirs is closed after one try.
inline constexpr std::size_t k_max_refusing = 32;
// How long accepting pauses when the process is out of descriptors.
inline constexpr std::chrono::milliseconds k_accept_backoff{100};

// What a web host hands to the image that replaces it at a restart: its listening socket, so
// the port is never free for another to take, and the pages' token, so open tabs reload into
// the new image with the cookie they hold. Inherited descriptors, named by an environment
// variable (k_handover_env).
class WebHandover {
public:
    // Once, early in main: what the replaced image left. The variable is removed and the
    // descriptors are closed on exec, so no child inherits them. Nothing when there is none, or
    // when it is not a listening socket on 127.0.0.1 and a token.
    static std::shared_ptr<WebHandover> take();
    WebHandover(int socket, std::uint16_t port, std::string token);
    ~WebHandover(); // closes the socket unless it was taken
    WebHandover(const WebHandover&) = delete;
    WebHandover& operator=(const WebHandover&) = delete;
    // "NAME=SOCKET,PIPE" for the next image, once `token` is written into a new pipe; both
    // descriptors are left open across exec.
    static std::expected<std::string, std::string> variable_for(int socket,
                                                                const std::string& token);
    // The socket, now the caller's; -1 once taken.
    int take_socket();
    std::uint16_t port() const { return m_port; }
    const std::string& token() const { return m_token; }

private:
    int m_socket;
    std::uint16_t m_port;
    std::string m_token;
};
inline constexpr const char* k_handover_env = "MORVIK_WEB_HANDOVER";

struct WebHostOptions {
    std::uint16_t port = 0;         // 0: any free port
    bool control = false;           // serve /control/*
    std::ostream* out = &std::cout; // where the launch files and script token are printed
    std::chrono::milliseconds request_timeout = k_request_timeout;
    std::chrono::milliseconds idle_timeout = k_idle_timeout;
    std::size_t max_untrusted_connections = k_max_untrusted_connections;
    std::size_t max_outbound_bytes = k_max_outbound_bytes;
    std::chrono::milliseconds accept_backoff = k_accept_backoff;
    std::chrono::milliseconds refusal_linger = k_refusal_linger;
    // Taken over when its port is the one asked for (any port, for 0).
    std::shared_ptr<WebHandover> handover = nullptr;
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
    // The pages' token: 32 hex digits, fresh per process (kept across a restart). Swapped at the
    // launch step for the cookie `cookie_name()`, which opens a page and its IPC; the token
    // itself opens IPC.
    std::string token() const;
    // "morvik-PORT": one per port, so two instances on 127.0.0.1 keep their own.
    std::string cookie_name() const;
    // The scripts' token, as fresh: it opens IPC and the control routes, never a page.
    std::string script_token() const;
    // "http://127.0.0.1:PORT/?window=LABEL", where a window's launch file leads.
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
