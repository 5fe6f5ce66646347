#pragma once
// The conversations found relevant during the current UTC day, most recent first, each once.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace morvik_lib::active_convos {

class ActiveConversations {
public:
    // Records `key` as the most recent one; a new UTC day (Unix seconds / 86400) starts afresh.
    void touch(const std::string& key, std::int64_t unix_seconds);
    std::vector<std::string> keys() const;
    std::uint64_t day() const;

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_day = 0;
    std::vector<std::string> m_keys;
};

} // namespace morvik_lib::active_convos
