#pragma once
// The latest copy of each conversation that concerns the user, at most `capacity` of them.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conversations/model.hpp"
#include "reminders/reminder_identity.hpp"

namespace morvik_lib::snapshot_buffer {

// SipHash-1-3 with an all-zero key.
std::uint64_t siphash13(std::string_view bytes);
// Of the message count (64-bit little-endian), then each author and text followed by 0xFF.
std::uint64_t fingerprint(const std::vector<model::Message>& messages);

inline constexpr std::size_t k_message_window = 40;

struct ConvSnapshot {
    std::optional<std::uint64_t> detected_fingerprint;
    reminder_identity::ConvRef conv;
    std::vector<model::Message> messages;
    std::optional<std::string> self_name;
    std::uint64_t fingerprint = 0;
    std::int64_t captured_at = 0;
    bool is_dm = false;

    // The fingerprint is taken here, once.
    static ConvSnapshot make(reminder_identity::ConvRef conv, std::string self_name,
                             std::vector<model::Message> messages, bool is_dm,
                             std::int64_t captured_at);
};

class SnapshotBuffer {
public:
    explicit SnapshotBuffer(std::size_t capacity) : m_capacity(capacity) {}

    // Unchanged content only refreshes `captured_at`; otherwise the snapshot replaces the held
    // one, and past capacity the oldest capture goes.
    void capture(ConvSnapshot snapshot);
    // Only when the held content still has that fingerprint.
    void mark_detected(const std::string& key, std::uint64_t fingerprint);
    std::vector<ConvSnapshot> needs_detection() const;
    std::vector<ConvSnapshot> pending_sources(const std::set<std::string>& keys) const;
    std::size_t len() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, ConvSnapshot> m_map;
    std::size_t m_capacity;
};

} // namespace morvik_lib::snapshot_buffer
