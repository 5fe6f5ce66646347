/*
 * Builds a short text block about the program's state and writes it to a stream. start goes
 * through the main thread to the blocking pool, where gather collects the facts into an Inputs and
 * render turns them into text. render works from its argument alone, so the wording can be checked
 * without an application or a server.
 */
#include "shell/status_report.hpp"

#include <fmt/format.h>

#include "base/config.hpp"
#include "base/logbuf.hpp"
#include "shell/autostart_xdg.hpp"

namespace morvik_lib::status_report {
namespace {

constexpr std::size_t k_models_shown = 3;

// The server's words reach the terminal as the log's do: one line, in their order.
std::string models_text(const std::vector<std::string>& models) {
    if (models.empty()) return "no models listed";
    std::string out;
    for (std::size_t i = 0; i < models.size() && i < k_models_shown; ++i)
        out += (i ? ", " : "") + logbuf::escape_controls(models[i]);
    // With five models the loop writes three and this adds " and 2 more"; with exactly three
    // nothing is added.
    if (models.size() > k_models_shown)
        out += fmt::format(" and {} more", models.size() - k_models_shown);
    return out;
}

Inputs gather(const framework::AppHandle& app) {
    Inputs in;
    if (auto dir = app.config_dir()) in.settings_dir = *dir;
    const auto settings = config::load(app);
    in.endpoint = settings.endpoint;
    in.launch_at_login = settings.launch_at_login;
    if (auto entry = autostart_xdg::entry_path(app)) {
        // An error from the lookup counts as no entry, so render then reports the entry as
        // missing.
        if (autostart_xdg::is_enabled(*entry).value_or(false)) in.autostart_entry = *entry;
    }
    // This can block for seconds, which is why start runs gather on the blocking pool.
    in.health = ai::check_health({in.endpoint, settings.trusted_server_uid},
                                 [&app] { return app.exiting(); });
    return in;
}

} // namespace

std::string render(const Inputs& in) {
    std::string out;
    out += fmt::format("settings: {}\n",
                       in.settings_dir ? in.settings_dir->string() : "(no settings folder)");
    if (in.health.connected) {
        out += fmt::format("model server: {} answers ({})\n", in.endpoint,
                           models_text(in.health.models));
    } else {
        out += fmt::format(
            "model server: {} does not answer ({}); set \"endpoint\" in config.json\n", in.endpoint,
            logbuf::escape_controls(in.health.error.value_or("no answer")));
    }
    // The setting decides first: when it is off, an entry file that still exists is not mentioned.
    if (!in.launch_at_login) {
        out += "launch at login: off\n";
    } else if (in.autostart_entry) {
        out += fmt::format(
            "launch at login: on, {} (\"launchAtLogin\": false in config.json turns it off)\n",
            in.autostart_entry->string());
    } else {
        out += "launch at login: on, but no autostart entry could be written (see the log)\n";
    }
    out += "Ctrl+C to stop\n";
    return out;
}

void start(const framework::AppHandle& app, std::ostream& out) {
    // `out` is captured by reference and must outlive the pool task; `app` is copied.
    app.run_on_main_thread([app, &out] {
        app.runtime().spawn_blocking([app, &out] {
            // The block is complete before the first write, so a slow check never leaves half of
            // it on the terminal.
            const std::string block = render(gather(app));
            out << block;
            out.flush();
        });
    });
}

} // namespace morvik_lib::status_report
