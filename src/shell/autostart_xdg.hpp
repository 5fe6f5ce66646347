#pragma once
// Launch at login as an XDG autostart entry: "<config home>/autostart/<identifier>.desktop",
// the config home being the folder the settings directory lives in.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace morvik_lib::autostart_xdg {

std::expected<std::filesystem::path, std::string> entry_path(const framework::AppHandle& app);

// The arguments a start at login passes (managed state; none when it was never managed).
struct LoginCommand {
    std::vector<std::string> args;
};

// A desktop entry that starts `executable` with `args`. Values are escaped and the program
// path and every argument quoted, so no path can add keys or arguments.
std::string render_entry(std::string_view name, std::string_view comment,
                         const std::filesystem::path& executable,
                         const std::vector<std::string>& args = {});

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
