#pragma once
// The tasks the user dismissed, per conversation, and their file "dismissed_items.json": a task
// found again in its conversation is not added back. Oldest forgotten first past the cap.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvik_lib::dismissed_items {

struct Dismissed {
    std::string source; // the conversation's key
    std::string description;
    bool operator==(const Dismissed&) const = default;
};

inline constexpr std::size_t k_max_entries = 1000;
// A description longer than this is remembered by its first bytes (cut at a character).
inline constexpr std::size_t k_max_description_bytes = 1024;
inline constexpr std::size_t k_max_file_bytes = 4 * 1024 * 1024;
inline constexpr std::string_view k_file_name = "dismissed_items.json";

// The remembered form of a description: trimmed, lower case, within the byte cap.
std::string key_of(std::string_view description);
// Adds `entry` (its description as `key_of` gives it) unless it is there, dropping the oldest
// past the cap. True when the list changed.
bool remember(std::vector<Dismissed>& list, const std::string& source,
              std::string_view description);
bool contains(const std::vector<Dismissed>& list, const std::string& source,
              std::string_view description);

// A JSON array of {"source", "description"}, oldest first.
std::string render(const std::vector<Dismissed>& list);
std::expected<std::vector<Dismissed>, std::string> parse(std::string_view text);

// Nothing remembered when the file is missing; an unusable one is logged and kept by the next
// write. A read that fails is an error: what the file holds is not known.
Result<std::vector<Dismissed>> read_file(const std::filesystem::path& path);
Result<void> write_file(const std::filesystem::path& path, const std::vector<Dismissed>& list);

} // namespace morvik_lib::dismissed_items
