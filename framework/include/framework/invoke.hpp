#pragma once
// One call of a program command from a page, its streaming channels and argument decoding.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.hpp"

namespace framework {

namespace detail {
class Core;
struct ChannelState;
} // namespace detail

// An ordered stream from a command to the page that called it. Messages are numbered from 0
// and reach the page in order, exactly once, and before the command's answer when sent before
// it. Copyable; every copy feeds the same stream. Safe from any thread.
class Channel {
public:
    Channel() = default;
    void send(const Json& message) const;
    std::uint64_t id() const;
    bool valid() const { return static_cast<bool>(m_state); }

    explicit Channel(std::shared_ptr<detail::ChannelState> state) : m_state(std::move(state)) {}

private:
    std::shared_ptr<detail::ChannelState> m_state;
};

// Hands the answer back exactly once, from any thread; later calls are ignored.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(CommandResult)> done);
    // When every copy is gone without an answer, `done` gets the error `dropped_error`, so a
    // page never waits forever on a body that lost its responder.
    Responder(std::function<void(CommandResult)> done, std::string dropped_error);
    void operator()(CommandResult result) const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

class Invoke {
public:
    Invoke(std::string command, Json args, std::string window, std::weak_ptr<detail::Core> core);

    const std::string& command() const { return m_command; }
    const Json& args() const { return m_args; }            // always an object
    const std::string& window() const { return m_window; } // calling window's label

    // Turns the argument `key` holding {"__channel__": N} into a channel to the calling page.
    std::expected<Channel, std::string> channel(const std::string& key) const;

    // Typed argument readers. A missing or ill-typed argument gives one text that names the
    // command and the key, e.g. `get_logs_since: argument "after" must be an unsigned integer`.
    std::expected<std::string, std::string> string_arg(const std::string& key) const;
    std::expected<std::optional<std::string>, std::string>
    optional_string_arg(const std::string& key) const;
    std::expected<std::uint64_t, std::string> u64_arg(const std::string& key) const;
    std::expected<bool, std::string> bool_arg(const std::string& key) const;
    std::expected<Json, std::string> object_arg(const std::string& key) const;
    std::expected<Json, std::string> array_arg(const std::string& key) const;
    std::expected<Json, std::string> any_arg(const std::string& key) const; // present, any type

    // The shared error text for a bad argument, for decoders outside this class.
    std::string arg_error(const std::string& key, const std::string& expected_what) const;

private:
    friend class detail::Core;
    using ChannelMap = std::map<std::string, std::shared_ptr<detail::ChannelState>>;

    std::string m_command;
    Json m_args;
    std::string m_window;
    std::weak_ptr<detail::Core> m_core;
    std::shared_ptr<const ChannelMap> m_channels; // opened when the frame arrived
};

// The program's command table. It answers through the responder, inside the call for
// synchronous commands or later from another thread. A name it does not know it must answer
// with `unknown_command_error(name)`.
using CommandTable = std::function<void(const Invoke&, Responder)>;

std::string unknown_command_error(const std::string& name);

} // namespace framework
