// Entry point: picks the host from the command line, then builds and runs the application.
#include <charconv>
#include <csignal>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/headless_host.hpp"
#include "lib.hpp"
#include "platform/desktop.hpp"
#include "web/web_host.hpp"
#ifdef MORVIK_HAVE_GTK_HOST
#include "gtk/gtk_host.hpp"
#endif

namespace {

constexpr const char* k_usage =
    "usage: morvik [--host gtk|web|headless] [--port N] [--scene FILE] [--control]\n"
    "              [--desktop-journal FILE] [--desktop-state FILE]\n";

struct Options {
    std::string host; // empty: the desktop host when there is a display, else web
    std::uint16_t port = 0;
    bool control = false;
    std::optional<std::string> scene;
    std::optional<std::string> desktop_journal;
    std::optional<std::string> desktop_state;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::expected<Options, std::string> parse_args(const std::vector<std::string_view>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return std::string(args[++i]);
        };
        if (arg == "--control") {
            o.control = true;
            continue;
        }
        std::optional<std::string>* file = arg == "--scene"             ? &o.scene
                                           : arg == "--desktop-journal" ? &o.desktop_journal
                                           : arg == "--desktop-state"   ? &o.desktop_state
                                                                        : nullptr;
        if (arg != "--host" && arg != "--port" && !file) {
            return std::unexpected("unknown option " + std::string(arg));
        }
        auto v = value();
        if (!v) return std::unexpected(std::string(arg) + " needs a value");
        if (file) {
            *file = *v;
        } else if (arg == "--host") {
            if (*v != "web" && *v != "headless" && *v != "gtk") {
                return std::unexpected("--host must be gtk, web or headless");
            }
            o.host = *v;
        } else {
            auto port = parse_port(*v);
            if (!port) return std::unexpected("--port must be a number from 0 to 65535");
            o.port = *port;
        }
    }
    return o;
}

// The simulated desktop every platform call is answered by, from the command-line files.
std::expected<void, std::string> install_desktop(const Options& o) {
    auto desk = std::make_shared<platform::sim::Desktop>();
    if (o.scene) {
        if (auto r = desk->load_scene_file(*o.scene); !r) return std::unexpected("--scene: " + r.error());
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

} // namespace

int main(int argc, char** argv) {
    // A helper or peer that goes away while we write must give a write error, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_args(args);
    if (!options) {
        std::fprintf(stderr, "morvik: %s\n%s", options.error().c_str(), k_usage);
        return 2;
    }
    if (auto desk = install_desktop(*options); !desk) {
        std::fprintf(stderr, "morvik: %s\n", desk.error().c_str());
        return 2;
    }
    std::shared_ptr<framework::Host> host;
    const std::string chosen = options->host.empty() ? default_host() : options->host;
    if (chosen == "gtk") {
#ifdef MORVIK_HAVE_GTK_HOST
        framework::GtkHostOptions gtk;
        gtk.control = options->control;
        host = std::make_shared<framework::GtkHost>(gtk);
#else
        std::fprintf(stderr, "morvik: this build has no desktop host (--host gtk)\n");
        return 2;
#endif
    } else if (chosen == "headless") {
        host = std::make_shared<framework::HeadlessHost>();
    } else {
        framework::WebHostOptions web;
        web.port = options->port;
        web.control = options->control;
        host = std::make_shared<framework::WebHost>(web);
    }
    return morvik_lib::run(std::move(host));
}
