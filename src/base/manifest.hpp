#pragma once
// The application manifest: identity, the four windows, their permissions, the window icon and
// the embedded interface files.
#include <expected>
#include <string>

#include "framework/manifest.hpp"

namespace morvik_lib::manifest {

inline constexpr const char* k_identifier = "dev.morvik.assistant";
inline constexpr int k_icon_side = 32;

std::expected<framework::Manifest, std::string> build();

// The 32 x 32 RGBA window icon (also the tray icon).
framework::Icon window_icon();

} // namespace morvik_lib::manifest
