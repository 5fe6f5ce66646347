#pragma once
// The declaration an application is built from: identity, windows, permissions, assets.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace framework {

// Permission names a window can be granted. Each framework command needs exactly one.
namespace perm {
inline constexpr const char* k_core_default = "core.default"; // events, read-only queries
inline constexpr const char* k_window_hide = "window.hide";
inline constexpr const char* k_window_start_dragging = "window.start-dragging";
inline constexpr const char* k_notification_default = "notification.default";
inline constexpr const char* k_opener_default = "opener.default";
inline constexpr const char* k_shortcut_manage = "shortcut.manage";
} // namespace perm

struct WindowConfig {
    std::string label;
    std::string title;
    double width = 800;  // logical pixels
    double height = 600; // logical pixels
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool title_hidden = false;
    bool skip_taskbar = false;
    bool visible = false;
    bool center = true;
    bool focus = true;
    std::string url = "index.html";
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba; // width * height * 4 bytes
};

// One embedded file, stored brotli-compressed.
struct Asset {
    std::string mime;
    std::span<const std::uint8_t> brotli;
    std::size_t size = 0; // decompressed size
};

struct Manifest {
    std::string product_name;
    std::string version;
    std::string description;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // Window label -> the permissions granted to its page. A label absent here has none.
    std::map<std::string, std::set<std::string>> permissions;
    std::optional<Icon> window_icon;
    std::map<std::string, Asset> assets; // keyed by path, e.g. "/index.html"
};

// Decompresses one embedded file; a truncated or corrupt stream is an error.
std::expected<std::string, std::string> decompress_asset(const Asset& asset);

} // namespace framework
