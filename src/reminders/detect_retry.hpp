#pragma once
// The conversations whose detection answer could not be read. Such a conversation is not
// marked as asked: it is asked again one pass later, then two, then four, at most `k_max_tries`
// times for one content; after that it waits for new messages.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace morvik_lib::detect_retry {

class RetryBook {
public:
    static constexpr std::uint32_t k_max_tries = 4;
    // More conversations than the snapshot buffer holds are never waiting.
    static constexpr std::size_t k_capacity = 64;

    // Whether the conversation, with this content, may be asked at pass `pass`.
    bool due(const std::string& key, std::uint64_t fingerprint, std::uint64_t pass) const;
    // An answer that could not be read at pass `pass`; true when the tries for this content are
    // spent. The passes it waits before the next try are given by `waits`.
    bool failed(const std::string& key, std::uint64_t fingerprint, std::uint64_t pass);
    // Passes the conversation waits after its `tries`-th unreadable answer.
    static std::uint64_t waits(std::uint32_t tries);
    // An answer that read: the conversation is forgotten.
    void read(const std::string& key) { m_waiting.erase(key); }
    std::size_t size() const { return m_waiting.size(); }

private:
    struct Entry {
        std::uint64_t fingerprint = 0;
        std::uint32_t tries = 0;
        std::uint64_t next_pass = 0;
    };
    std::unordered_map<std::string, Entry> m_waiting;
};

} // namespace morvik_lib::detect_retry
