#include "shell/autostart_xdg.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "framework/self_exec.hpp"

namespace morvik_lib::autostart_xdg {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_launch_at_login_failed = "launch-at-login: {}";

// The string escapes of a desktop entry value.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// One quoted Exec argument: inside double quotes '"', '`', '$' and '\' take a backslash, and
// '%' is doubled so it is never read as a field code.
std::string exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    return out + "\"";
}

// Runs the program named by its first argument with the rest.
constexpr std::string_view k_shell = "/bin/sh";
constexpr std::string_view k_run_first = "exec \"$0\" \"$@\"";

// The running image, without the mark the kernel adds once its file is gone.
std::expected<fs::path, std::string> running_image() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("executable path: {}", ec.message()));
    return fs::path(framework::self_exec::image_path(path.string()));
}

std::expected<fs::path, std::string> login_executable(const framework::AppHandle& app) {
    const auto login = app.state<LoginCommand>();
    if (login && !login->executable.empty()) return login->executable;
    return running_image();
}

// The arguments of an Exec value whose string escapes are already undone: blanks split them,
// double quotes group them with their backslash escapes, and "%%" stands for "%".
std::optional<std::vector<std::string>> exec_arguments(std::string_view exec) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (exec[i] == '"') {
            for (++i;; ++i) {
                if (i >= exec.size()) return std::nullopt;
                if (exec[i] == '"') break;
                if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
                arg += exec[i];
            }
            ++i;
        } else {
            while (i < exec.size() && exec[i] != ' ')
                arg += exec[i++];
        }
        std::string unescaped;
        for (std::size_t k = 0; k < arg.size(); ++k) {
            unescaped += arg[k];
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
        }
        args.push_back(std::move(unescaped));
    }
    return args;
}

// The string escapes of a desktop entry value undone.
std::string unescape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += value[i];
        }
    }
    return out;
}

} // namespace

std::optional<fs::path> started_by(std::string_view argv0, const fs::path& cwd,
                                   std::string_view path_env) {
    if (argv0.empty()) return std::nullopt;
    if (argv0.find('/') != std::string_view::npos) {
        const fs::path given(argv0);
        return (given.is_absolute() ? given : cwd / given).lexically_normal();
    }
    while (true) {
        const std::size_t colon = path_env.find(':');
        const std::string_view entry = path_env.substr(0, colon);
        // An empty entry of PATH is the current folder.
        const fs::path dir = entry.empty() ? cwd : fs::path(entry);
        const fs::path candidate =
            ((dir.is_absolute() ? dir : cwd / dir) / argv0).lexically_normal();
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        path_env.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> started_by_self() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto args = framework::self_exec::split_cmdline(cmdline);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (args.empty() || ec) return std::nullopt;
    const char* path_env = std::getenv("PATH");
    return started_by(args.front(), cwd, path_env ? path_env : "");
}

std::optional<fs::path> entry_program(std::string_view entry_text) {
    std::size_t at = 0;
    while (at < entry_text.size()) {
        const std::size_t end = std::min(entry_text.find('\n', at), entry_text.size());
        const std::string_view line = entry_text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("Exec=")) continue;
        auto args = exec_arguments(unescape_value(line.substr(5)));
        if (!args || args->empty()) return std::nullopt;
        if (args->size() >= 4 && (*args)[0] == k_shell && (*args)[1] == "-c" &&
            (*args)[2] == k_run_first)
            return fs::path((*args)[3]);
        return fs::path(args->front());
    }
    return std::nullopt;
}

std::expected<fs::path, std::string> entry_path(const framework::AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::unexpected(fmt::format("no config dir: {}", dir.error()));
    return dir->parent_path() / "autostart" / (app.manifest().identifier + ".desktop");
}

std::string render_entry(std::string_view name, std::string_view comment,
                         const fs::path& executable, const std::vector<std::string>& args) {
    std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    out += fmt::format("Name={}\n", escape_value(name));
    if (!comment.empty()) out += fmt::format("Comment={}\n", escape_value(comment));
    std::string command = exec_argument(executable.string());
    if (executable.string().find('%') != std::string::npos) {
        command =
            fmt::format("{} -c {} {}", exec_argument(k_shell), exec_argument(k_run_first), command);
    }
    for (const auto& arg : args) {
        command += ' ';
        command += exec_argument(arg);
    }
    out += fmt::format("Exec={}\n", escape_value(command));
    out += "Terminal=false\n";
    return out;
}

std::expected<bool, std::string> is_enabled(const fs::path& entry) {
    std::error_code ec;
    const auto status = fs::status(entry, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("autostart entry: {}", ec.message()));
    }
    return fs::is_regular_file(status);
}

std::expected<void, std::string> enable(const fs::path& entry, std::string_view contents) {
    auto temp = entry;
    temp += fmt::format(".tmp.{}", ::getpid());
    return atomic_file::replace(entry, temp, contents,
                                {.create_dir = "create autostart dir: {}",
                                 .write = "write autostart entry: {}",
                                 .commit = "commit autostart entry: {}"});
}

std::expected<void, std::string> disable(const fs::path& entry) {
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return std::unexpected(fmt::format("remove autostart entry: {}", ec.message()));
    return {};
}

} // namespace morvik_lib::autostart_xdg

namespace morvik_lib {

namespace fs = std::filesystem;

std::expected<void, std::string> apply_launch_at_login(const framework::AppHandle& app,
                                                       bool wanted) {
    namespace xdg = autostart_xdg;
    auto fail = [](const std::string& why) {
        return std::unexpected(fmt::format(xdg::k_launch_at_login_failed, why));
    };
    auto entry = xdg::entry_path(app);
    if (!entry) return fail(entry.error());
    const bool enabled = xdg::is_enabled(*entry).value_or(false);
    // An entry left naming a program that is gone (moved, or replaced under another name) is
    // written again; one whose program is there is left as it is.
    const auto program = enabled && wanted
                             ? xdg::entry_program(atomic_file::read_all(*entry).value_or(""))
                             : std::nullopt;
    std::error_code ec;
    const bool stale = program && program->is_absolute() && !fs::exists(*program, ec);
    if (enabled == wanted && !stale) return {};

    std::expected<void, std::string> changed;
    if (wanted) {
        auto exe = xdg::login_executable(app);
        if (!exe) return fail(exe.error());
        // Every later login runs whatever file lies at the path then, as the user: the path
        // must be one no other user can put anything at, now or after a reboot. Which file is
        // there now does not matter (an upgrade renames a new one over it).
        if (auto why = framework::self_exec::unsafe_path(*exe, ::geteuid(),
                                                         framework::self_exec::PathUse::at_login))
            return fail(fmt::format("not writing the entry: {}", *why));
        const auto& m = app.manifest();
        const auto login = app.state<xdg::LoginCommand>();
        const std::vector<std::string> args = login ? login->args : std::vector<std::string>{};
        changed = xdg::enable(*entry, xdg::render_entry(m.product_name, m.description, *exe, args));
    } else {
        changed = xdg::disable(*entry);
    }
    if (!changed) return fail(changed.error());
    // The framework's plugin is told the same, so a host that shows or carries out the login
    // item agrees with the entry.
    if (auto* plugin = app.autostart()) (void)(wanted ? plugin->enable() : plugin->disable());
    return {};
}

} // namespace morvik_lib
