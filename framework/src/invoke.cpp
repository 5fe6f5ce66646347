// One command call: argument readers, the exactly-once responder and channels.
#include <atomic>

#include "core.hpp"

namespace framework {

// ---- Channel ----

void Channel::send(const Json& message) const {
    // Without state the message is dropped. With it the core is held weakly, so sending after the
    // application has ended does nothing; a reloaded page or an answered call is caught in
    // send_channel.
    if (!m_state) return;
    if (auto core = m_state->core.lock()) core->send_channel(*m_state, message);
}

// 0 stands for a Channel without state, but a page may also number a real channel 0, so the result
// does not tell the two apart.
std::uint64_t Channel::id() const { return m_state ? m_state->id : 0; }

// ---- Responder ----

struct Responder::Shared {
    std::function<void(CommandResult)> done;
    std::optional<std::string> dropped_error;
    std::atomic<bool> answered{false};

    // Runs when the last copy of the Responder goes, on whichever thread drops it. If no copy has
    // answered and dropped_error is set, done gets that error, so the caller is not left waiting;
    // without it the drop stays silent.
    ~Shared() {
        if (dropped_error && !answered.exchange(true) && done)
            done(std::unexpected(*dropped_error));
    }
};

Responder::Responder(std::function<void(CommandResult)> done)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->done = std::move(done);
}

Responder::Responder(std::function<void(CommandResult)> done, std::string dropped_error)
    : Responder(std::move(done)) {
    m_shared->dropped_error = std::move(dropped_error);
}

void Responder::operator()(CommandResult result) const {
    // exchange returns the old value: of two threads answering at once, one reads false and goes
    // on, the other reads true and its result is discarded. The flag is set before done runs, so
    // an answer made from inside done is ignored too.
    if (!m_shared || m_shared->answered.exchange(true)) return;
    if (m_shared->done) m_shared->done(std::move(result));
}

// ---- Invoke ----

Invoke::Invoke(std::string command, Json args, std::string window, std::weak_ptr<detail::Core> core)
    : m_command(std::move(command)), m_args(args.is_object() ? std::move(args) : Json::object()),
      m_window(std::move(window)), m_core(std::move(core)) {}

std::string Invoke::arg_error(const std::string& key, const std::string& expected_what) const {
    return m_command + ": argument \"" + key + "\" must be " + expected_what;
}

namespace {

// The shared shape of every typed reader: present, then of the right type.
template <typename T, typename Check, typename Get>
std::expected<T, std::string> read_arg(const Invoke& call, const std::string& key, const char* what,
                                       Check check, Get get) {
    auto it = call.args().find(key);
    if (it == call.args().end())
        return std::unexpected(call.command() + ": missing argument \"" + key + "\"");
    if (!check(*it)) return std::unexpected(call.arg_error(key, what));
    return get(*it);
}

bool is_u64(const Json& j) {
    // The unsigned test comes first because a value such as 9223372036854775808 would turn
    // negative when read as int64. A signed 5 passes the second half; -1 and 5.0 fail.
    return j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0);
}

} // namespace

std::expected<std::string, std::string> Invoke::string_arg(const std::string& key) const {
    return read_arg<std::string>(
        *this, key, "a string", [](const Json& j) { return j.is_string(); },
        [](const Json& j) { return j.get<std::string>(); });
}

std::expected<std::optional<std::string>, std::string>
Invoke::optional_string_arg(const std::string& key) const {
    // read_arg treats a missing key as an error, so absence is settled here; an explicit null
    // gives the same empty optional.
    if (!m_args.contains(key)) return std::optional<std::string>{};
    return read_arg<std::optional<std::string>>(
        *this, key, "a string or null", [](const Json& j) { return j.is_string() || j.is_null(); },
        [](const Json& j) {
            return j.is_null() ? std::optional<std::string>{} : std::optional(j.get<std::string>());
        });
}

std::expected<std::uint64_t, std::string> Invoke::u64_arg(const std::string& key) const {
    return read_arg<std::uint64_t>(*this, key, "an unsigned integer", is_u64,
                                   [](const Json& j) { return j.get<std::uint64_t>(); });
}

std::expected<bool, std::string> Invoke::bool_arg(const std::string& key) const {
    return read_arg<bool>(
        *this, key, "a boolean", [](const Json& j) { return j.is_boolean(); },
        [](const Json& j) { return j.get<bool>(); });
}

std::expected<Json, std::string> Invoke::object_arg(const std::string& key) const {
    return read_arg<Json>(
        *this, key, "an object", [](const Json& j) { return j.is_object(); },
        [](const Json& j) { return j; });
}

std::expected<Json, std::string> Invoke::array_arg(const std::string& key) const {
    return read_arg<Json>(
        *this, key, "an array", [](const Json& j) { return j.is_array(); },
        [](const Json& j) { return j; });
}

std::expected<Json, std::string> Invoke::any_arg(const std::string& key) const {
    // The check accepts null as well, so a missing key is the only error.
    return read_arg<Json>(
        *this, key, "present", [](const Json&) { return true; }, [](const Json& j) { return j; });
}

namespace detail {

// {"__channel__": N} and nothing else.
std::optional<std::uint64_t> channel_ref(const Json& j) {
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    auto it = j.find("__channel__");
    if (it == j.end() || !is_u64(*it)) return std::nullopt;
    return it->get<std::uint64_t>();
}

} // namespace detail

std::expected<Channel, std::string> Invoke::channel(const std::string& key) const {
    auto ref = read_arg<std::uint64_t>(
        *this, key, "a channel", [](const Json& j) { return detail::channel_ref(j).has_value(); },
        [](const Json& j) { return *detail::channel_ref(j); });
    if (!ref) return std::unexpected(ref.error());
    // A call that came through handle_invoke has its argument channels open already. Handing out
    // the stored state keeps one message numbering however often the key is read; opening it again
    // would fail, as its id is in use.
    if (m_channels) {
        if (auto it = m_channels->find(key); it != m_channels->end()) return Channel(it->second);
    }
    auto core = m_core.lock();
    if (!core) return std::unexpected(m_command + ": the application has ended");
    // A channel opened here is not listed in the Call, so the answer does not release it and its
    // id stays taken until the page connects again.
    auto state = core->open_channel(m_window, m_command, *ref);
    if (!state) return std::unexpected(state.error());
    return Channel(std::move(*state));
}

std::string unknown_command_error(const std::string& name) { return "unknown command: " + name; }

} // namespace framework
