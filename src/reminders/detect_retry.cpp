/*
 * Spaces out repeat questions with a doubling wait counted in passes, kept per key and content
 * fingerprint.
 */
#include "reminders/detect_retry.hpp"

#include <algorithm>

namespace morvik_lib::detect_retry {

bool RetryBook::due(const std::string& key, std::uint64_t fingerprint, std::uint64_t pass) const {
    const auto it = m_waiting.find(key);
    return it == m_waiting.end() || it->second.fingerprint != fingerprint ||
           pass >= it->second.next_pass;
}

std::uint64_t RetryBook::waits(std::uint32_t tries) {
    // Tries 1 to 4 wait 1, 2, 4 and 8 passes; the shift is held at 16.
    return std::uint64_t{1} << std::min<std::uint32_t>(tries > 0 ? tries - 1 : 0, 16);
}

bool RetryBook::failed(const std::string& key, std::uint64_t fingerprint, std::uint64_t pass) {
    auto it = m_waiting.find(key);
    if (it == m_waiting.end() && m_waiting.size() >= k_capacity) {
        // The one asked again last goes first; it is asked when its messages change.
        m_waiting.erase(std::ranges::max_element(m_waiting, {},
                                                 [](const auto& e) { return e.second.next_pass; }));
    }
    Entry& e = m_waiting[key];
    // Changed content starts again with no tries used.
    if (e.fingerprint != fingerprint) e = Entry{fingerprint, 0, 0};
    ++e.tries;
    e.next_pass = pass + waits(e.tries);
    if (e.tries < k_max_tries) return false;
    // With the entry gone `due` answers true at once, so the caller has to act on the returned
    // true.
    m_waiting.erase(key);
    return true;
}

} // namespace morvik_lib::detect_retry
