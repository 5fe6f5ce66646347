/*
 * Answers the interface's chat commands. A body function checks the arguments it takes and replies
 * at once when one is bad; otherwise it starts a job that owns what it needs, and the job calls
 * the public function for that command. For the channel commands that function looks up the
 * channel, does the blocking work and returns JSON or an error text. The capture command skips the
 * lookup and works on the WhatsApp identity and the settings instead.
 */
#include "conversations/chat_cmds.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/blocking_job.hpp"
#include "base/config.hpp"
#include "base/generation_counter.hpp"
#include "base/logbuf.hpp"
#include "conversations/channel.hpp"
#include "conversations/conversation.hpp"
#include "conversations/whatsapp/whatsapp_identity.hpp"

namespace morvik_lib::chat_cmds {
namespace {

using framework::AppHandle;
using framework::Invoke;
using framework::Json;
using framework::Responder;
using Reply = std::expected<Json, std::string>;

void start_job(const AppHandle& app, const Invoke& invoke, Responder respond,
               blocking_job::Job job) {
    blocking_job::spawn_job(app.runtime(), invoke.command(), std::move(job), std::move(respond));
}

// "Missing or null" is the default; any other value must be a boolean.
std::expected<bool, std::string> optional_bool_arg(const Invoke& invoke, const std::string& key) {
    // The lookup comes first so that a missing key or a null does not reach `bool_arg`: {} and
    // {"group":null} both give false, while any other value is left to `bool_arg` to accept or
    // refuse.
    const auto it = invoke.args().find(key);
    if (it == invoke.args().end() || it->is_null()) return false;
    return invoke.bool_arg(key);
}

std::expected<std::string, std::string> scope_arg(const Invoke& invoke) {
    auto scope = invoke.optional_string_arg("scope");
    if (!scope) return std::unexpected(scope.error());
    return scope->value_or("auto");
}

// The unqualified `to_json` is also looked up in the namespace of T, so a new result type needs
// its own overload there.
template <typename T>
Reply channel_reply(std::expected<T, channel::ChannelError> result) {
    if (!result) return std::unexpected(result.error().display());
    return to_json(*result);
}

void channel_status_body(const AppHandle& app, const Invoke& invoke, Responder respond) {
    auto id = invoke.string_arg("app");
    if (!id) return respond(std::unexpected(id.error()));
    // The job may run after this body has returned, so it owns its string; a reference to the
    // local `id` could dangle.
    start_job(app, invoke, std::move(respond),
              [id = std::move(*id)] { return channel_status(id); });
}

void read_conversation_body(const AppHandle& app, const Invoke& invoke, Responder respond) {
    auto id = invoke.string_arg("app");
    if (!id) return respond(std::unexpected(id.error()));
    auto scope = scope_arg(invoke);
    if (!scope) return respond(std::unexpected(scope.error()));
    start_job(app, invoke, std::move(respond), [id = std::move(*id), scope = std::move(*scope)] {
        return read_conversation(id, scope);
    });
}

void insert_text_body(const AppHandle& app, const Invoke& invoke, Responder respond) {
    auto id = invoke.string_arg("app");
    if (!id) return respond(std::unexpected(id.error()));
    auto text = invoke.string_arg("text");
    if (!text) return respond(std::unexpected(text.error()));
    auto scope = scope_arg(invoke);
    if (!scope) return respond(std::unexpected(scope.error()));
    auto group = optional_bool_arg(invoke, "group");
    if (!group) return respond(std::unexpected(group.error()));
    start_job(app, invoke, std::move(respond),
              [id = std::move(*id), text = std::move(*text), scope = std::move(*scope),
               group = *group] { return insert_text(id, text, scope, group); });
}

void capture_whatsapp_name_body(const AppHandle& app, const Invoke& invoke, Responder respond) {
    start_job(app, invoke, std::move(respond), [app] { return capture_whatsapp_name(app); });
}

void read_thread_full_body(const AppHandle& app, const Invoke& invoke, Responder respond) {
    auto generation = invoke.u64_arg("generation");
    if (!generation) return respond(std::unexpected(generation.error()));
    // "target" is the app whose thread is read; absent, Slack's (the Simulator reads Slack too).
    auto target = invoke.optional_string_arg("target");
    if (!target) return respond(std::unexpected(target.error()));
    auto progress = invoke.channel("onProgress");
    if (!progress) return respond(std::unexpected(progress.error()));
    auto counter = app.state<GenerationCounter>();
    if (!counter) return respond(std::unexpected(std::string("generation counter not ready")));
    // The captures are evaluated here, so `run_generation` builds its callable from the counter
    // before the job is handed over. The read then gets both the caller's generation number and
    // that callable.
    start_job(app, invoke, std::move(respond),
              [target = target->value_or("slack"), generation = *generation,
               current = run_generation(app, counter, *generation), progress = *progress] {
                  return read_thread_full(target, generation, current,
                                          [&progress](const Json& report) {
                                              // A report that cannot be sent is dropped; the read
                                              // goes on.
                                              try {
                                                  progress.send(report);
                                              } catch (const std::exception&) {}
                                          });
              });
}

} // namespace

Reply channel_status(const std::string& app) {
    auto channel = channel::lookup(app);
    if (!channel) return std::unexpected(channel.error().display());
    return to_json((*channel)->status());
}

Reply read_conversation(const std::string& app, const std::string& scope) {
    auto channel = channel::lookup(app);
    if (!channel) return std::unexpected(channel.error().display());
    const auto& spec = (*channel)->spec();
    // Two different mistakes end in the same message: "threads" is no scope name and fails in
    // `parse`, while a real name such as "selected" fails below when this channel's spec does not
    // offer it. The app was looked up before, so an unknown app is reported first.
    auto parsed = channel::Scope::parse(scope);
    if (!parsed) return std::unexpected(parsed.error().display());
    if (!spec.offers(*parsed)) {
        return std::unexpected(
            channel::ChannelError::unsupported_scope(std::string(parsed->name())).display());
    }
    auto read = (*channel)->read(*parsed);
    if (!read) return std::unexpected(read.error().display());
    // The narrowing belongs to this command alone; `read_thread_full` serialises what the channel
    // returned without it.
    return to_json(conversation::narrow_read_to_today(std::move(*read)));
}

Reply insert_text(const std::string& app, const std::string& text, const std::string& scope,
                  bool group) {
    auto channel = channel::lookup(app);
    if (!channel) return std::unexpected(channel.error().display());
    auto parsed = channel::Scope::parse(scope);
    if (!parsed) return std::unexpected(parsed.error().display());
    // The id "sim" is what sets the channel's `simulator` argument, so this literal must stay
    // equal to the id in the app table.
    return channel_reply((*channel)->insert(text, group, app == "sim", *parsed));
}

Reply read_thread_full(const std::string& app, std::uint64_t generation,
                       const std::function<std::uint64_t()>& current,
                       const std::function<void(const Json&)>& progress) {
    auto channel = channel::lookup(app);
    if (!channel) return std::unexpected(channel.error().display());
    auto read = (*channel)->read_full(generation, current, progress);
    if (!read) return std::unexpected(read.error().display());
    // Sorting reaches the nested messages and coverage too. At the top level "conversation" goes
    // before "coverage", because their third bytes differ and n is below v.
    return with_sorted_keys(to_json(*read));
}

// The steps stop at the first failure: a failed capture leaves the settings untouched, and a
// failed write logs the detail but returns only the short code. The name is therefore returned
// only once it has been stored.
Result<Json> capture_whatsapp_name(const AppHandle& app) {
    auto name = whatsapp_identity::capture_self_name();
    if (!name) return std::unexpected(whatsapp_identity::error_of(name.error()));
    if (auto stored = config::set_whatsapp_self_name(app, *name); !stored) {
        logbuf::warn("morvik_lib", "whatsapp self-name config write failed: {}", stored.error());
        return std::unexpected(Error(ErrorKind::io, "write_failed"));
    }
    return Json(std::move(*name));
}

namespace {

// Sorts in place, moving the values instead of copying the answer; objects already in byte
// order (most of them) are left as they are.
void sort_keys_in_place(Json& value) {
    if (value.is_array()) {
        for (auto& item : value)
            sort_keys_in_place(item);
        return;
    }
    if (!value.is_object()) return;
    auto& object = value.get_ref<Json::object_t&>();
    for (auto& entry : object)
        sort_keys_in_place(entry.second);
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::ranges::is_sorted(object, by_key)) return;
    // Pointers are sorted instead of entries, so no value moves until its final place is known.
    // They point into `object`, which therefore must not change before the last assignment.
    std::vector<Json::object_t::value_type*> entries;
    entries.reserve(object.size());
    for (auto& entry : object)
        entries.push_back(&entry);
    std::ranges::sort(entries, [&](const auto* a, const auto* b) { return by_key(*a, *b); });
    Json::object_t sorted;
    sorted.reserve(object.size());
    // Keys are copied and values moved. With {"b":1,"a":2} the pointers are ordered a, b, and
    // `sorted` receives a:2, then b:1.
    for (auto* entry : entries)
        sorted.emplace_back(entry->first, std::move(entry->second));
    object = std::move(sorted);
}

} // namespace

Json with_sorted_keys(Json value) {
    sort_keys_in_place(value);
    return value;
}

// A body left out of this table cannot be reached, since the bodies are local to this file and are
// named nowhere else.
std::vector<dispatch::Command> commands() {
    return {
        dispatch::async("channel_status", channel_status_body),
        dispatch::async("read_conversation", read_conversation_body),
        dispatch::async("read_thread_full", read_thread_full_body),
        dispatch::async("insert_text", insert_text_body),
        dispatch::async("capture_whatsapp_name", capture_whatsapp_name_body),
    };
}

} // namespace morvik_lib::chat_cmds
