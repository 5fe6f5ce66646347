// The IPC protocol: inbound invoke frames, one ordered outbound queue per window, events to the
// windows that listen, numbered channels and the framework's own fw: commands.
#include <algorithm>
#include <charconv>

#include "core.hpp"

namespace framework::detail {

namespace {

// Empty for a missing id and for -3, 1.5 or "7"; receive then drops the frame, since an answer
// without an id could not be matched to a request.
std::optional<std::uint64_t> read_id(const Json& frame) {
    auto it = frame.find("id");
    if (it == frame.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
}

// A frame that cannot be parsed may still show its id near the start; its sender then hears
// why instead of waiting forever.
std::optional<std::uint64_t> sniff_id(std::string_view frame) {
    // The search is bounded so that an oversized frame costs no more than a small one. It is plain
    // text matching: the first "id" wins, even one inside a nested object.
    const auto head = frame.substr(0, 4096);
    auto pos = head.find("\"id\"");
    if (pos == std::string_view::npos) return std::nullopt;
    pos += 4;
    auto skip_space = [&] {
        while (pos < head.size() &&
               (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\n' || head[pos] == '\r'))
            ++pos;
    };
    skip_space();
    if (pos >= head.size() || head[pos] != ':') return std::nullopt;
    ++pos;
    skip_space();
    std::uint64_t id = 0;
    // from_chars skips no white space, hence the skipping before it. In {"id": 42,"cmd":... it
    // starts at the 4 and stops at the comma, giving 42. A minus sign, a quote or a number beyond
    // 64 bits gives no id.
    auto [end, ec] = std::from_chars(head.data() + pos, head.data() + head.size(), id);
    if (ec != std::errc{} || end == head.data() + pos) return std::nullopt;
    return id;
}

// Each framework command and the permission it needs.
const std::map<std::string, const char*>& framework_commands() {
    // dispatch_framework looks a command up here before it runs any branch, so a new command needs
    // both an entry and a branch there. An entry without a branch would fall through to the
    // notification code at the end.
    static const std::map<std::string, const char*> k_commands{
        {"fw:window.hide", perm::k_window_hide},
        {"fw:window.start_dragging", perm::k_window_start_dragging},
        {"fw:window.is_visible", perm::k_core_default},
        {"fw:app.info", perm::k_core_default},
        {"fw:event.listen", perm::k_core_default},
        {"fw:event.unlisten", perm::k_core_default},
        {"fw:event.emit", perm::k_core_default},
        {"fw:notification.permission_state", perm::k_notification_default},
        {"fw:notification.request_permission", perm::k_notification_default},
        {"fw:notification.notify", perm::k_notification_default},
        {"fw:opener.open_url", perm::k_opener_default},
    };
    return k_commands;
}

// An answer needs a value even where the operation yields none, so success becomes null.
CommandResult as_null(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

template <typename P>
std::expected<P*, std::string> plugin(const std::unique_ptr<P>& p, const Invoke& inv,
                                      const char* name) {
    if (!p) return std::unexpected(inv.command() + ": the " + name + " plugin is not registered");
    // The pointer is borrowed; the core keeps ownership of the plugin.
    return p.get();
}

} // namespace

// ---- outbound ----

void Core::push(const std::string& label, std::optional<std::uint64_t> epoch, std::string frame) {
    {
        // An epoch ties the frame to the page load that asked for it: an answer for epoch 4 is
        // dropped once the window holds epoch 5. Without an epoch the frame goes to whatever page
        // the window has now.
        std::lock_guard lock(m_pages_mutex);
        auto it = m_pages.find(label);
        if (it == m_pages.end() || (epoch && *epoch != it->second.epoch)) return;
        it->second.outbound.push_back(std::move(frame));
    }
    // Called after the mutex is released, so that the host can call drain, which takes the same
    // mutex.
    if (auto host = m_host.lock()) host->frames_ready_impl(label);
}

std::vector<std::string> Core::drain(const std::string& label) {
    std::lock_guard lock(m_pages_mutex);
    auto it = m_pages.find(label);
    if (it == m_pages.end()) return {};
    std::vector<std::string> out(std::make_move_iterator(it->second.outbound.begin()),
                                 std::make_move_iterator(it->second.outbound.end()));
    // Moving the strings out leaves emptied ones in the queue; without the clear they would be
    // delivered as blank frames next time.
    it->second.outbound.clear();
    return out;
}

void Core::queue_frame(const std::string& label, const Json& frame) {
    push(label, std::nullopt, dump_json(frame));
}

void Core::answer(const Call& call, const CommandResult& result) {
    // The single way a call is answered, for success and failure alike: it builds the frame, frees
    // the call's channels and queues the frame for the page load that sent the call.
    Json frame{{"kind", "answer"}, {"id", call.id}, {"ok", result.has_value()}};
    if (result) {
        frame["value"] = *result;
    } else {
        // The page chooses by the kind (and an HTTP status); the text is for people.
        const Error& e = result.error();
        frame["error"] = e.text;
        frame["errorKind"] = kind_name(e.kind);
        // A status of 0 means there is none, so the field is left out.
        if (e.status != 0) frame["httpStatus"] = e.status;
    }
    // Free before the page can see the answer: it may reuse an id at once.
    release_channels(call);
    push(call.label, call.epoch, dump_json(frame));
}

void Core::release_channels(const Call& call) {
    if (call.channels.empty()) return;
    std::lock_guard lock(m_pages_mutex);
    auto it = m_pages.find(call.label);
    for (const auto& channel : call.channels) {
        // Set even when the page is gone or reloaded, so that a handler still holding the channel
        // sends nothing more. It is written under the mutex that send_channel holds when it reads
        // it.
        channel->released = true;
        // After a reload the same number may belong to the new page. If epoch 4 and epoch 5 both
        // opened channel 1, a late answer to the old call must not free the new page's channel.
        if (it != m_pages.end() && it->second.epoch == channel->epoch)
            it->second.channels.erase(channel->id);
    }
}

void Core::page_connected(const std::string& label) {
    std::lock_guard lock(m_pages_mutex);
    auto it = m_pages.find(label);
    if (it == m_pages.end()) return;
    // Listeners, queued frames and channel ids of the previous load go at once. The epoch is
    // assigned after the reset, which would otherwise wipe it; from then on calls and channels of
    // the old load no longer match.
    it->second = PageState{};
    it->second.epoch = m_next_epoch++;
}

void Core::page_closed(const std::string& label) {
    std::lock_guard lock(m_pages_mutex);
    auto it = m_pages.find(label);
    if (it == m_pages.end()) return;
    // The epoch and the channel ids stay, so this alone does not make running calls stale;
    // page_connected does that. With no listeners left, emit passes the window by.
    it->second.listeners.clear();
    it->second.outbound.clear();
}

namespace {

bool listens(const std::map<std::uint64_t, std::string>& listeners, const std::string& event) {
    return std::ranges::any_of(listeners, [&](const auto& l) { return l.second == event; });
}

} // namespace

// Counts windows, not listeners: one window with three listeners for the event adds 1.
std::size_t Core::listener_count(const std::string& event) {
    std::lock_guard lock(m_pages_mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        m_pages, [&](const auto& p) { return listens(p.second.listeners, event); }));
}

std::size_t Core::emit(const std::string& event, const Json& payload) {
    // Serialized once, outside the lock, and copied into each queue. A page gets one frame however
    // many listeners it has for the event.
    const auto frame = dump_json(Json{{"kind", "event"}, {"event", event}, {"payload", payload}});
    std::vector<std::string> reached;
    {
        // One lock over the whole loop gives two concurrent emits the same order in every window
        // they both reach.
        std::lock_guard lock(m_pages_mutex);
        for (auto& [label, page] : m_pages) {
            if (!listens(page.listeners, event)) continue;
            page.outbound.push_back(frame);
            // Labels are copied because m_pages may change once the lock is gone, and the host is
            // told only after that.
            reached.push_back(label);
        }
    }
    if (auto host = m_host.lock())
        for (const auto& label : reached)
            host->frames_ready_impl(label);
    return reached.size();
}

// ---- channels ----

std::expected<std::shared_ptr<ChannelState>, std::string>
Core::open_channel(const std::string& label, const std::string& command, std::uint64_t id,
                   std::optional<std::uint64_t> epoch) {
    std::lock_guard lock(m_pages_mutex);
    auto it = m_pages.find(label);
    if (it == m_pages.end()) return std::unexpected("window not found: " + label);
    auto& page = it->second;
    // Without this check a call from before a reload could claim an id on the new page.
    if (epoch && *epoch != page.epoch) return std::unexpected(command + ": the page was reloaded");
    // insert reports false for an id already in the set. Two live channels with one number would
    // be indistinguishable to the page.
    if (!page.channels.insert(id).second)
        return std::unexpected(command + ": channel " + std::to_string(id) +
                               " is already in use on this page");
    // The state refers to the core weakly, so a channel kept by a handler does not keep the core
    // alive. It takes the page's current epoch, which send_channel compares later.
    return std::make_shared<ChannelState>(ChannelState{weak_from_this(), label, id, page.epoch, 0});
}

void Core::send_channel(ChannelState& channel, const Json& message) {
    {
        std::lock_guard lock(m_pages_mutex);
        auto it = m_pages.find(channel.label);
        // Dropped before a number is taken, so a refused message leaves no gap in the index.
        if (it == m_pages.end() || it->second.epoch != channel.epoch || channel.released) return;
        // Numbered and queued in one step, so numbers follow queue order; the message is
        // written straight into its frame, not into a text of its own that is then copied.
        std::string frame = "{\"kind\":\"channel\",\"channel\":" + std::to_string(channel.id) +
                            ",\"index\":" + std::to_string(channel.next_index++) + ",\"message\":";
        append_json(frame, message);
        frame += '}';
        it->second.outbound.push_back(std::move(frame));
    }
    if (auto host = m_host.lock()) host->frames_ready_impl(channel.label);
}

std::expected<std::map<std::string, std::shared_ptr<ChannelState>>, std::string>
Core::open_argument_channels(Call& call, const std::string& command, const Json& args) {
    std::map<std::string, std::shared_ptr<ChannelState>> out;
    for (const auto& [key, value] : args.items()) {
        // Only the top level of args is searched. An object with the marker and something else
        // beside it is refused below instead of being passed on as plain data.
        if (!value.is_object() || !value.contains("__channel__")) continue;
        auto id = channel_ref(value);
        if (!id)
            return std::unexpected(command + ": argument \"" + key +
                                   "\" is not a valid channel reference");
        auto state = open_channel(call.label, command, *id, call.epoch);
        if (!state) return std::unexpected(state.error());
        // Recorded in the call at once, so that if a later argument fails, the error answer still
        // releases those opened before it. With two arguments both naming channel 1, the second
        // fails and the answer frees 1.
        call.channels.push_back(*state);
        out.emplace(key, std::move(*state));
    }
    return out;
}

// ---- inbound ----

void Core::receive(const std::string& label, std::string_view text) {
    Call call{label, 0, 0, {}};
    {
        std::lock_guard lock(m_pages_mutex);
        auto it = m_pages.find(label);
        if (it == m_pages.end()) return;
        // Taken on arrival: whatever this call later queues or opens is checked against the page
        // load that sent it.
        call.epoch = it->second.epoch;
    }
    // Tested before parsing, so that an oversized text is never built into a JSON tree. Without a
    // recognizable id it is dropped silently.
    if (text.size() > k_max_frame_bytes) {
        if (auto id = sniff_id(text)) {
            call.id = *id;
            answer(call,
                   std::unexpected("frame too large: " + std::to_string(text.size()) +
                                   " bytes (limit " + std::to_string(k_max_frame_bytes) + ")"));
        }
        return;
    }
    auto frame = parse_json_strict(text);
    if (!frame || !frame->is_object()) {
        // Reached both for text that does not parse and for valid JSON that is no object;
        // [{"id":5}] is answered under id 5.
        auto id = sniff_id(text);
        if (!id) return;
        call.id = *id;
        answer(call,
               std::unexpected(frame ? std::string("frame must be a JSON object") : frame.error()));
        return;
    }
    auto id = read_id(*frame);
    if (!id) return;
    call.id = *id;
    // call is passed by reference, so channels opened before an exception are known here and the
    // error answer releases them.
    try {
        handle_invoke(call, *frame);
    } catch (const std::exception& e) {
        answer(call, std::unexpected(std::string("internal error: ") + e.what()));
    }
}

void Core::handle_invoke(Call& call, const Json& frame) {
    auto kind = frame.find("kind");
    if (kind == frame.end() || !kind->is_string())
        return answer(call, std::unexpected(std::string("frame needs a \"kind\" string")));
    if (*kind != "invoke")
        return answer(call,
                      std::unexpected("unknown frame kind \"" + kind->get<std::string>() + "\""));
    auto cmd = frame.find("cmd");
    // The order matters: the text is read only after the type is known to be a string.
    if (cmd == frame.end() || !cmd->is_string() || cmd->get<std::string>().empty())
        return answer(call, std::unexpected(std::string("invoke frame needs a \"cmd\" string")));
    const auto command = cmd->get<std::string>();
    Json args = Json::object();
    // Missing and null args both mean an empty object; an array or a number is refused.
    if (auto a = frame.find("args"); a != frame.end() && !a->is_null()) {
        if (!a->is_object())
            return answer(call, std::unexpected(command + ": args must be an object"));
        args = *a;
    }
    // Done before args is moved into the Invoke, and before any command runs, so a bad or
    // duplicate channel fails the call without side effects of the command.
    auto channels = open_argument_channels(call, command, args);
    if (!channels) return answer(call, std::unexpected(channels.error()));
    Invoke invoke(command, std::move(args), call.label, weak_from_this());
    invoke.m_channels = std::make_shared<const Invoke::ChannelMap>(std::move(*channels));
    // Framework commands are answered right here from their return value. Program commands get a
    // Responder and may answer later; a name starting with fw: never reaches the program's table.
    if (command.starts_with("fw:")) return answer(call, dispatch_framework(call, invoke));
    dispatch_program(call, std::move(invoke));
}

void Core::dispatch_program(const Call& call, Invoke invoke) {
    const auto command = invoke.command();
    Responder respond(
        [weak = weak_from_this(), call](CommandResult result) {
            if (auto core = weak.lock()) core->answer(call, result);
        },
        command + ": the command ended without an answer");
    if (!m_parts.table)
        return respond(
            std::unexpected(Error(ErrorKind::unknown_command, unknown_command_error(command))));
    try {
        // A handler may keep a copy of respond and answer later. If it keeps none and has not
        // answered, the last copy goes when this function ends and the prepared error is sent. An
        // exception after an answer changes nothing, as the second answer is ignored.
        m_parts.table(invoke, respond);
    } catch (const std::exception& e) {
        respond(std::unexpected(command + ": " + e.what()));
    } catch (...) {
        respond(std::unexpected(command + ": internal error"));
    }
}

// ---- framework commands ----

CommandResult Core::dispatch_framework(const Call& call, const Invoke& inv) {
    const auto& command = inv.command();
    auto known = framework_commands().find(command);
    if (known == framework_commands().end())
        return std::unexpected("unknown framework command: " + command);
    const std::string permission = known->second;
    // Permissions are granted per window label; a window without an entry has none, not even the
    // default ones.
    auto granted = m_manifest.permissions.find(call.label);
    if (granted == m_manifest.permissions.end() || !granted->second.contains(permission))
        return std::unexpected(command + ": permission \"" + permission +
                               "\" is not granted to window \"" + call.label + "\"");

    Window window(call.label, weak_from_this());
    if (command == "fw:window.hide") {
        // A page's hide for a lost focus: dropped when the window has the focus again.
        if (inv.args().contains("unlessFocused")) {
            auto unless = inv.bool_arg("unlessFocused");
            if (!unless) return std::unexpected(unless.error());
            if (*unless) {
                auto hidden = window.hide_unless_focused();
                if (!hidden) return std::unexpected(hidden.error());
                // The page gets null whether or not the window was hidden.
                return Json(nullptr);
            }
        }
        return as_null(window.hide());
    }
    if (command == "fw:window.start_dragging") {
        if (auto host = m_host.lock()) host->start_dragging_impl(call.label);
        return Json(nullptr);
    }
    if (command == "fw:window.is_visible") return window.is_visible();
    if (command == "fw:app.info")
        return Json{{"name", m_manifest.product_name},
                    {"version", m_manifest.version},
                    {"identifier", m_manifest.identifier}};
    if (command == "fw:event.listen") return listen(call, inv);
    if (command == "fw:event.unlisten") return unlisten(call, inv);
    if (command == "fw:event.emit") {
        auto event = inv.string_arg("event");
        if (!event) return std::unexpected(event.error());
        // Listeners receive null where the sender gave no payload.
        auto payload = inv.args().contains("payload") ? inv.args().at("payload") : Json(nullptr);
        emit(*event, payload);
        return Json(nullptr);
    }
    if (command == "fw:opener.open_url") {
        auto opener = plugin(m_plugins.opener, inv, "opener");
        auto url = inv.string_arg("url");
        // Both results are computed first; a missing plugin is reported ahead of a bad url.
        if (!opener) return std::unexpected(opener.error());
        if (!url) return std::unexpected(url.error());
        return as_null((*opener)->open_url(*url));
    }
    // Everything from here on needs the notification plugin, so branches for other commands belong
    // above this line.
    auto notes = plugin(m_plugins.notification, inv, "notification");
    if (!notes) return std::unexpected(notes.error());
    if (command == "fw:notification.permission_state") return (*notes)->permission_state();
    if (command == "fw:notification.request_permission") return (*notes)->request_permission();
    // fw:notification.notify
    auto title = inv.string_arg("title");
    auto body = inv.optional_string_arg("body");
    if (!title) return std::unexpected(title.error());
    if (!body) return std::unexpected(body.error());
    // A missing or null body is shown as an empty text; the id that show returns becomes the
    // answer.
    auto id = (*notes)->show(Notification{*title, body->value_or(""), std::nullopt}, {});
    if (!id) return std::unexpected(id.error());
    return *id;
}

CommandResult Core::listen(const Call& call, const Invoke& inv) {
    auto event = inv.string_arg("event");
    if (!event) return std::unexpected(event.error());
    if (event->empty()) return std::unexpected(inv.arg_error("event", "a non-empty string"));
    std::lock_guard lock(m_pages_mutex);
    // at throws for a label that is not in m_pages; receive turns that into an internal error
    // answer.
    auto& page = m_pages.at(call.label);
    // Otherwise the new page would get events for a listener it never registered.
    if (page.epoch != call.epoch) return std::unexpected(inv.command() + ": the page was reloaded");
    // One counter serves all windows, so an id from one page does not match a listener of another.
    const auto id = m_next_listener++;
    page.listeners.emplace(id, *event);
    return id;
}

CommandResult Core::unlisten(const Call& call, const Invoke& inv) {
    auto event = inv.string_arg("event");
    auto id = inv.u64_arg("id");
    if (!event) return std::unexpected(event.error());
    if (!id) return std::unexpected(id.error());
    std::lock_guard lock(m_pages_mutex);
    auto& page = m_pages.at(call.label);
    // The reload has already removed the old page's listeners, so there is nothing left to do and
    // it counts as success.
    if (page.epoch != call.epoch) return Json(nullptr);
    // Both id and event must match: if listener 7 is for "saved", a request naming 7 and "opened"
    // leaves it in place. An unknown id is no error, so repeating the request is harmless.
    if (auto it = page.listeners.find(*id); it != page.listeners.end() && it->second == *event)
        page.listeners.erase(it);
    return Json(nullptr);
}

} // namespace framework::detail
