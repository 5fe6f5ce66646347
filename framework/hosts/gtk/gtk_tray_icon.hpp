// The tray icon's picture as the indicator takes it: a PNG file. It lives in a folder of its own
// that only this user can enter, so no other user can plant a link or a file at its name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "framework/manifest.hpp"
#include "framework/private_dir.hpp"

namespace framework::gtk {

struct TrayIconFile {
    PrivateDir dir; // removed, with the file, when this goes
    std::filesystem::path path;
};

// Writes `icon` into a new private folder (`identifier`-tray-PID-XXXXXX, under
// private_parent()), after removing the folders that runs of this user left behind when they
// were killed: those whose lock nobody holds (remove_dead_private_dirs).
std::expected<TrayIconFile, std::string> write_tray_icon(const Icon& icon,
                                                         const std::string& identifier);

} // namespace framework::gtk
