#pragma once
// The one process logger: a ring of recent records, a copy of each on standard error, and
// "log-line" events while the logs window is shown.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace morvik_lib::logbuf {

inline constexpr std::size_t k_capacity = 2000;
// The text of one record; a longer one is cut (on a character boundary) and ends in "…".
inline constexpr std::size_t k_max_message_bytes = 16 * 1024;
// The texts of all records kept: 2000 records of the longest kind would hold 32 MiB.
inline constexpr std::size_t k_max_total_bytes = 2 * 1024 * 1024;

struct LogEntry {
    std::uint64_t seq = 0;
    std::string ts;
    std::string level;
    std::string target;
    std::string msg;
};

framework::Json to_json(const LogEntry& e);

// The logger for `target` (the module path, e.g. "morvik_lib::config"); every one of them
// writes into the buffer. Records are dropped until `install` runs.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Makes the buffer the process logger with maximum level warn.
void install();

std::vector<LogEntry> get_logs();
std::vector<LogEntry> get_logs_since(std::uint64_t after);
void clear_logs();

// The handle "log-line" goes out through. Kept while its application lives; only the handle
// of an application that has ended is replaced.
void set_app(const framework::AppHandle& app);
void set_logs_window_visible(bool visible);

// The standard-error form of a record's text: one record, one line, its words in their order.
// C0 controls and DEL are written as escapes (\n, \r, \t, \xNN), so are bytes that start no
// UTF-8 character (\xNN), and C1 controls, the line and paragraph separators and the
// bidirectional controls (\uNNNN).
std::string escape_controls(std::string_view text);

// RFC 3339 local time: fraction only when non-zero (3, 6 or 9 digits), offset as +hh:mm.
std::string rfc3339_local(std::chrono::system_clock::time_point tp);

template <typename... Args>
void warn(const std::string& target, fmt::format_string<Args...> f, Args&&... args) {
    logger(target)->warn(f, std::forward<Args>(args)...);
}

template <typename... Args>
void error(const std::string& target, fmt::format_string<Args...> f, Args&&... args) {
    logger(target)->error(f, std::forward<Args>(args)...);
}

} // namespace morvik_lib::logbuf
