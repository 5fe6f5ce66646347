#pragma once
// What the Zalo app is to the system: the process names it runs under. Its row in the chat apps'
// table and its reader take them from here.
#include <array>
#include <string_view>

namespace morvik_lib::channels::zalo {

// The frontmost test asks them in order; the reader reads the first.
inline constexpr std::array<std::string_view, 1> k_processes{"Zalo"};

} // namespace morvik_lib::channels::zalo
