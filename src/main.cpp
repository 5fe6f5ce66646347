// Entry point: reads the command line, installs the simulated desktop, then builds and runs
// the application on the chosen host.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/instance_lock.hpp"
#include "base/logbuf.hpp"
#include "framework/host_module.hpp"
#include "framework/inherited_children.hpp"
#include "platform/desktop.hpp"
#include "shell/cli.hpp"
#include "shell/lib.hpp"
#include "shell/stop_signals.hpp"
#include "web/web_host.hpp"

namespace {

using morvik_lib::cli::Options;

// The simulated desktop every platform call is answered by, from the command-line files.
std::expected<void, std::string> install_desktop(const Options& o) {
    auto desk = std::make_shared<platform::sim::Desktop>();
    if (o.scene) {
        if (auto r = desk->load_scene_file(*o.scene); !r)
            return std::unexpected("--scene: " + r.error());
    }
    if (o.desktop_journal) {
        if (auto r = desk->set_journal_file(*o.desktop_journal); !r) {
            return std::unexpected("--desktop-journal: " + r.error());
        }
    }
    if (o.desktop_state) {
        if (auto r = desk->set_state_file(*o.desktop_state); !r) {
            return std::unexpected("--desktop-state: " + r.error());
        }
    }
    platform::install(std::move(desk));
    return {};
}

std::string current_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::string("/") : dir.string();
}

// Started from the login item without arguments: the desktop host on a desktop.
std::string default_host() {
#ifdef MORVIK_HAVE_GTK_HOST
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && value[0] != '\0') return "gtk";
    }
#endif
    return "web";
}

#ifdef MORVIK_HAVE_GTK_HOST
// The desktop host from its module beside the executable; nullptr after one line on standard
// error when it cannot be had, and the caller starts the web host instead.
std::shared_ptr<framework::Host> load_desktop_host(const Options& o) {
    std::string why;
    if (auto path = framework::beside_executable(MORVIK_GTK_MODULE); !path) {
        why = path.error();
    } else if (auto host = framework::load_host_module(*path, {.control = o.control}); !host) {
        why = host.error();
    } else {
        return *host;
    }
    std::fprintf(stderr,
                 "morvik: the desktop host could not be loaded, starting the web host: %s\n",
                 why.c_str());
    return nullptr;
}
#endif

} // namespace

int main(int argc, char** argv) {
    // First, so that a Ctrl+C during start-up is a quit request too.
    if (auto installed = morvik_lib::stop_signals::install(); !installed) {
        std::fprintf(stderr, "Ctrl+C will not quit cleanly: %s\n", installed.error().c_str());
    }
    // A helper or peer that goes away while we write must give a write error, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything is started: any child now is one a replaced image of this process left.
    auto inherited = framework::InheritedChildren::adopt();
    if (!inherited) {
        std::fprintf(stderr, "morvik: children of the previous run may stay as zombies: %s\n",
                     inherited.error().c_str());
    }
    // As early: the listening socket and token a restarted web host left, never a child's.
    auto handover = framework::WebHandover::take();
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = morvik_lib::cli::parse(args);
    if (!options) {
        std::fprintf(stderr, "morvik: %s\n%s", options.error().c_str(), morvik_lib::cli::k_usage);
        return 2;
    }
    if (options->help) {
        std::fputs(morvik_lib::cli::k_usage, stdout);
        return 0;
    }
    if (options->host == "headless") {
        std::fprintf(stderr, "morvik: %s\n", morvik_lib::cli::k_headless_refusal);
        return 2;
    }
    // Before any file is touched: a second instance on the same settings folder stops here.
    // The logger first, so whatever the start meets is on record.
    morvik_lib::logbuf::install();
    auto instance = morvik_lib::instance_lock::hold_settings_folder();
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        return 1;
    }
    if (auto desk = install_desktop(*options); !desk) {
        std::fprintf(stderr, "morvik: %s\n", desk.error().c_str());
        return 2;
    }
    std::shared_ptr<framework::Host> host;
    if (options->host.empty()) options->host = default_host();
    if (options->host == "gtk") {
#ifdef MORVIK_HAVE_GTK_HOST
        host = load_desktop_host(*options);
#else
        std::fprintf(stderr, "morvik: this build has no desktop host (--host gtk)\n");
        return 2;
#endif
    }
    if (host) handover.reset(); // the desktop host opens no socket
    if (!host) {
        framework::WebHostOptions web;
        web.port = options->port;
        web.control = options->control;
        web.handover = std::move(handover);
        host = std::make_shared<framework::WebHost>(web);
    }
    return morvik_lib::run(std::move(host), morvik_lib::cli::login_args(*options, current_dir()),
                           std::move(*instance));
}
