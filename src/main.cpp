// Entry point: picks the host from the command line, then builds and runs the application.
#include <charconv>
#include <csignal>
#include <expected>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/headless_host.hpp"
#include "instance_lock.hpp"
#include "lib.hpp"
#include "platform/desktop.hpp"
#include "web/web_host.hpp"

namespace {

constexpr const char* k_usage =
    "usage: morvik [--host web|headless] [--port N] [--scene FILE] [--control]\n"
    "              [--desktop-journal FILE] [--desktop-state FILE]\n";

struct Options {
    std::string host = "web";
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
            if (*v != "web" && *v != "headless") return std::unexpected("--host must be web or headless");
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
    // Before any file is touched: a second instance on the same settings folder stops here.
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
    if (options->host == "headless") {
        host = std::make_shared<framework::HeadlessHost>();
    } else {
        framework::WebHostOptions web;
        web.port = options->port;
        web.control = options->control;
        host = std::make_shared<framework::WebHost>(web);
    }
    return morvik_lib::run(std::move(host));
}
