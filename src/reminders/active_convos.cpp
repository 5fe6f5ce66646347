/*
 * Keeps a mutex-guarded list of keys for a single day, moving each touched key to the front.
 */
#include "reminders/active_convos.hpp"

#include <algorithm>

namespace morvik_lib::active_convos {

void ActiveConversations::touch(const std::string& key, std::int64_t unix_seconds) {
    // Times before 1970 count as day 0; a differing day, even an earlier one, empties the list.
    const auto day = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds, 0) / 86400);
    std::lock_guard lock(m_mutex);
    if (day != m_day) {
        m_day = day;
        m_keys.clear();
    }
    std::erase(m_keys, key);
    m_keys.insert(m_keys.begin(), key);
}

std::vector<std::string> ActiveConversations::keys() const {
    std::lock_guard lock(m_mutex);
    return m_keys;
}

std::uint64_t ActiveConversations::day() const {
    std::lock_guard lock(m_mutex);
    return m_day;
}

} // namespace morvik_lib::active_convos
