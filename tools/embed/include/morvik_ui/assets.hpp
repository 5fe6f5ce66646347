#pragma once
// The interface files compiled into the executable, brotli-compressed (built by ui/).
#include <map>
#include <string>

#include "framework/manifest.hpp"

namespace morvik_ui {

// Keyed "/index.html", "/assets/…".
std::map<std::string, framework::Asset> assets();

} // namespace morvik_ui
