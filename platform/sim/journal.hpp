#pragma once
// The desktop's journal: one JSON object per event, kept in memory since the last scene load
// (the newest within a byte bound) and, when a file is set, appended to it as JSON Lines
// (flushed per line).
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "model.hpp"
#include "platform/desktop.hpp"

namespace platform::sim {

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Adds {"seq", "t", "ev", …fields}. `fields` is an object (or null for none).
    void add(std::int64_t t, std::string_view ev, Json fields = nullptr);
    // The lines since the last reset, the oldest dropped beyond k_journal_memory_bytes.
    Json lines() const;
    void reset_memory();
    std::expected<void, std::string> open_file(const std::filesystem::path& path);

private:
    // Kept as their compact text: a parsed line takes several times the memory.
    std::deque<std::string> m_lines;
    std::size_t m_bytes = 0;
    std::uint64_t m_seq = 0;
    std::FILE* m_file = nullptr;
};

// Writes a whole JSON file: temp file beside it, fsync, rename, fsync of the folder.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& text);

} // namespace platform::sim
