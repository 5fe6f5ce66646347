#pragma once
// What the WhatsApp app is to the system: the process names it runs under, and how much of its
// tree one snapshot takes (its tree is deeper and wider than the others'). Its row in the chat
// apps' table and its reader take them from here.
#include <array>
#include <cstddef>
#include <string_view>

namespace morvik_lib::channels::whatsapp {

// The frontmost test asks them in order; the reader reads the first.
inline constexpr std::array<std::string_view, 2> k_processes{"WhatsApp", "WhatsApp.Root"};
inline constexpr unsigned k_snapshot_depth = 60;
inline constexpr std::size_t k_snapshot_budget = 3000;

} // namespace morvik_lib::channels::whatsapp
