#pragma once
// The command line: what `morvik` accepts, its usage text, and the arguments a login start
// repeats.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik_lib::cli {

inline constexpr const char* k_usage =
    "usage: morvik [--host gtk|web] [--port N] [--scene FILE] [--control]\n"
    "              [--desktop-journal FILE] [--desktop-state FILE] [--help]\n"
    "\n"
    "  --host gtk         desktop windows, tray icon, global hotkeys and notifications\n"
    "                     (the default when a display is there and this build has it)\n"
    "  --host web         every window is a page on 127.0.0.1 (the default otherwise)\n"
    "  --port N           the web host's port; 0 (the default) picks a free one\n"
    "  --scene FILE       the simulated desktop to start on (a JSON scene)\n"
    "  --control          serve the test-control routes under /control/\n"
    "  --desktop-journal FILE, --desktop-state FILE\n"
    "                     where the simulated desktop records what was done to it\n"
    "  --help             print this text\n";

// What `--host headless` answers from the command line: that host only exists for tests.
inline constexpr const char* k_headless_refusal =
    "--host headless is the host the tests build in: it shows no window and serves nothing; "
    "use --host gtk or --host web";

struct Options {
    std::string host; // empty: chosen at start (see main)
    std::uint16_t port = 0;
    bool control = false;
    bool help = false;
    std::optional<std::string> scene;
    std::optional<std::string> desktop_journal;
    std::optional<std::string> desktop_state;
};

// The options, or why the command line is refused. The last of a repeated option wins.
std::expected<Options, std::string> parse(const std::vector<std::string_view>& args);

// The arguments a start at login repeats: the host and the scene (made absolute against
// `cwd`, as the login session starts elsewhere); never the port, the control surface or the
// journal files, which belong to this run.
std::vector<std::string> login_args(const Options& options, const std::string& cwd);

} // namespace morvik_lib::cli
