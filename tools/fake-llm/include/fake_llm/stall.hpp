#pragma once
// A server that takes one client's exchange to a chosen phase and stays there, for the tests
// and benchmarks of stopping a request: each phase is a way a loading, silent or stalled model
// server keeps a client waiting. Driven from the caller's thread, step by step.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fake_llm {

enum class StallPhase {
    connecting,  // the listen queue is full: the client's connection is never completed
    sending,     // accepted, the request is never read (a request larger than the socket buffers)
    status_line, // the request read, nothing answered
    headers,     // the status line sent, the headers not ended
    first_byte,  // a streaming success head sent, no body byte
    mid_body,    // one streamed piece ("Hel") sent, then nothing
    error_body,  // an error status and part of its body sent, then nothing
};
std::string_view name(StallPhase phase);
inline constexpr StallPhase k_stall_phases[] = {
    StallPhase::connecting, StallPhase::sending,  StallPhase::status_line, StallPhase::headers,
    StallPhase::first_byte, StallPhase::mid_body, StallPhase::error_body};

class StallServer {
public:
    // Listens on 127.0.0.1 at a free port.
    static std::expected<std::unique_ptr<StallServer>, std::string> listen(StallPhase phase);
    ~StallServer();
    StallServer(const StallServer&) = delete;
    StallServer& operator=(const StallServer&) = delete;

    std::string base_url() const;
    StallPhase phase() const { return m_phase; }

    // Takes the client's connection to the phase: accepts it, reads its request as far as the
    // phase needs and writes what the phase sends. For `connecting` there is nothing to do.
    std::expected<void, std::string> reach(std::chrono::milliseconds bound);
    // Reads the connection to its end: true once the client closed it, false when the bound
    // passed first. For `connecting` it answers whether the server never saw the client.
    bool client_closed(std::chrono::milliseconds bound);

private:
    StallServer(StallPhase phase, int listener, int port);

    StallPhase m_phase;
    int m_listener = -1;
    int m_port = 0;
    int m_conn = -1;
    int m_fillers[2] = {-1, -1};
};

} // namespace fake_llm
