#pragma once
// The web host: every window is a page served on the loopback interface, and its IPC runs over
// one WebSocket per window. Optional test-control surface under /control/.
#include <cstdint>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "framework/host.hpp"

namespace framework {

struct WebHostOptions {
    std::uint16_t port = 0;         // 0: any free port
    bool control = false;           // serve /control/*
    std::ostream* out = &std::cout; // where the window URLs are printed once ready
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
    std::string token() const; // 32 hex digits, fresh per process
    // "http://127.0.0.1:PORT/?window=LABEL&token=T"
    std::string window_url(const std::string& label) const;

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
