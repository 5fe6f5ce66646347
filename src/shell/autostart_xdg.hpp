#pragma once
// Launch at login as an XDG autostart entry: "<config home>/autostart/<identifier>.desktop",
// the config home being the folder the settings directory lives in.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace morvik_lib::autostart_xdg {

std::expected<std::filesystem::path, std::string> entry_path(const framework::AppHandle& app);

// The program and arguments a start at login runs (managed state; none when it was never
// managed). An empty `executable` falls back to the running image.
struct LoginCommand {
    std::vector<std::string> args;
    std::filesystem::path executable;
};

// The path the program was started by (its argv[0]), made absolute: against `cwd` when it
// names a folder, else by the first folder of `path_env` that holds it as an executable.
// Unlike the running image's link, it never carries the kernel's " (deleted)" once the file is
// replaced. Nothing when it cannot be told.
std::optional<std::filesystem::path>
started_by(std::string_view argv0, const std::filesystem::path& cwd, std::string_view path_env);
// `started_by` for this process, at the moment of the call.
std::optional<std::filesystem::path> started_by_self();

// A desktop entry that starts `executable` with `args`. Values are escaped and the program
// path and every argument quoted, so no path can add keys or arguments. A program path with a
// "%" is run through /bin/sh: GLib looks the program up without undoing the "%%" escape, so
// the entry would not load.
std::string render_entry(std::string_view name, std::string_view comment,
                         const std::filesystem::path& executable,
                         const std::vector<std::string>& args = {});
// The program an entry's Exec line starts (through the /bin/sh form too); nothing when the
// entry has no readable Exec.
std::optional<std::filesystem::path> entry_program(std::string_view entry_text);

// The login item exists when its entry file does.
std::expected<bool, std::string> is_enabled(const std::filesystem::path& entry);
std::expected<void, std::string> enable(const std::filesystem::path& entry,
                                        std::string_view contents);
std::expected<void, std::string> disable(const std::filesystem::path& entry);

} // namespace morvik_lib::autostart_xdg

namespace morvik_lib {

// Makes the login item match `wanted`; a state that already matches changes nothing.
std::expected<void, std::string> apply_launch_at_login(const framework::AppHandle& app,
                                                       bool wanted);

} // namespace morvik_lib
