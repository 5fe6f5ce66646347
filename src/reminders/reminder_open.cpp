/*
 * Turns a conversation key into a known chat app and brings that app up with the `open` command. A
 * bad key is reported through `done` on the calling thread, while a launch outcome is reported
 * from the blocking pool, so `done` must be fit to run on either.
 */
#include "reminders/reminder_open.hpp"

#include "base/text_utf8.hpp"
#include "platform/process.hpp"

namespace morvik_lib::reminder_open {

reminder_identity::SourceApp parse_app(std::string_view key) {
    // "app:title" gives "app"; without a ":" `find` returns npos and the whole key is looked up.
    return chat_apps::find_source(key.substr(0, key.find(':')));
}

framework::Result<void> open_app(std::string_view app_name) {
    const framework::Error launch_failed(framework::ErrorKind::failed, "launch_failed");
    auto ran = platform::process::run({"open", "-a", std::string(app_name)});
    if (!ran) return std::unexpected(launch_failed);
    if (ran->exit_code == 0) return {};
    if (text_utf8::decode_lossy(ran->err).find("Unable to find application") != std::string::npos) {
        return std::unexpected(framework::Error(framework::ErrorKind::not_found, "not_installed"));
    }
    return std::unexpected(launch_failed);
}

void open_conversation(const framework::AppHandle& app, std::string_view source,
                       std::function<void(framework::Result<void>)> done) {
    const auto* parsed = parse_app(source);
    if (!parsed) {
        done(std::unexpected(framework::Error(framework::ErrorKind::bad_argument, "bad_source")));
        return;
    }
    // The task owns a copy of the name, since it may run after this call has returned.
    app.runtime().spawn_blocking(
        [name = std::string(parsed->name), done = std::move(done)] { done(open_app(name)); });
}

} // namespace morvik_lib::reminder_open
