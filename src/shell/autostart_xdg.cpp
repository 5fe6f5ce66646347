#include "shell/autostart_xdg.hpp"

#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "atomic_file.hpp"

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

std::expected<fs::path, std::string> own_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("executable path: {}", ec.message()));
    return path;
}

} // namespace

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
    auto written = atomic_file::replace(entry, temp, contents);
    if (written) return {};
    switch (written.error().step) {
    case atomic_file::Step::create_dir:
        return std::unexpected(fmt::format("create autostart dir: {}", written.error().reason));
    case atomic_file::Step::write:
        return std::unexpected(fmt::format("write autostart entry: {}", written.error().reason));
    case atomic_file::Step::commit: break;
    }
    return std::unexpected(fmt::format("commit autostart entry: {}", written.error().reason));
}

std::expected<void, std::string> disable(const fs::path& entry) {
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return std::unexpected(fmt::format("remove autostart entry: {}", ec.message()));
    return {};
}

} // namespace morvik_lib::autostart_xdg

namespace morvik_lib {

std::expected<void, std::string> apply_launch_at_login(const framework::AppHandle& app,
                                                       bool wanted) {
    namespace xdg = autostart_xdg;
    auto fail = [](const std::string& why) {
        return std::unexpected(fmt::format(xdg::k_launch_at_login_failed, why));
    };
    auto entry = xdg::entry_path(app);
    if (!entry) return fail(entry.error());
    if (xdg::is_enabled(*entry).value_or(false) == wanted) return {};

    std::expected<void, std::string> changed;
    if (wanted) {
        auto exe = xdg::own_executable();
        if (!exe) return fail(exe.error());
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
