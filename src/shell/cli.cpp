/*
 * Turns the words of the command line into Options and works out which of them a login start is
 * given again. parse walks the list once, taking a flag as one word and any other option as a word
 * plus its value, and stops with an error text at the first problem. login_args builds fresh
 * arguments from the host and the scene, in a form parse accepts.
 */
#include "shell/cli.hpp"

#include <charconv>
#include <filesystem>

namespace morvik_lib::cli {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars fails on empty text, a sign or a number too big for unsigned; the end check
    // catches a tail as in "80x"; the range check catches 65536, which the cast below would turn
    // into 0.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::expected<Options, std::string> parse(const std::vector<std::string_view>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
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
        if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
        // The next word is taken whatever it looks like, so "--scene --help" names a file called
        // "--help".
        const std::string value(args[++i]);
        if (file) {
            *file = value;
        } else if (arg == "--host") {
            if (value != "web" && value != "gtk" && value != "headless")
                return std::unexpected("--host must be gtk or web");
            o.host = value;
        } else {
            auto port = parse_port(value);
            if (!port) return std::unexpected("--port must be a number from 0 to 65535");
            o.port = *port;
        }
    }
    return o;
}

std::vector<std::string> login_args(const Options& options, const std::string& cwd) {
    std::vector<std::string> out;
    if (!options.host.empty()) out = {"--host", options.host};
    if (options.scene) {
        std::filesystem::path scene(*options.scene);
        // With cwd "/home/u", "../a.json" ends up as "/home/a.json"; the folding below is textual
        // and does not resolve symlinks.
        if (scene.is_relative()) scene = std::filesystem::path(cwd) / scene;
        out.push_back("--scene");
        out.push_back(scene.lexically_normal().string());
    }
    return out;
}

} // namespace morvik_lib::cli
