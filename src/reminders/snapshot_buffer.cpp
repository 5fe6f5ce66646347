/*
 * Keeps the latest snapshot of each conversation under its key and tells which ones hold content
 * not yet checked. `ConvSnapshot::make` hashes the messages, `capture` compares that hash with the
 * held one, `needs_detection` hands out copies, and `mark_detected` records the hash that was
 * checked. One mutex guards the map, and callers work on their copies without it.
 */
#include "reminders/snapshot_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace morvik_lib::snapshot_buffer {
namespace {

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // The word enters v3 before the round and v0 after it; SipHash fixes this order, and another
    // one gives different hashes.
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Builds the value byte by byte, so the result does not depend on the host's byte order or on
// alignment: bytes 01 02 give 0x0201. `n` is at most 8, and 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

void append_le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

std::uint64_t siphash13(std::string_view bytes) {
    SipState s;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        s.block(load_le(p + i, 8));
    // The last block always runs, even for empty input: 0 to 7 leftover bytes, with the length
    // modulo 256 in the top byte. For 11 bytes, the loop takes 8, the other 3 fill the low 24
    // bits, and the top byte is 11.
    s.block(load_le(p + i, n - i) | (std::uint64_t{n & 0xFF} << 56));
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t fingerprint(const std::vector<model::Message>& messages) {
    std::string bytes;
    // 8 bytes for the count, then two separators per message, so the buffer is allocated once.
    std::size_t total = 8;
    for (const auto& m : messages)
        total += m.author.size() + m.text.size() + 2;
    bytes.reserve(total);
    append_le64(bytes, messages.size());
    for (const auto& m : messages) {
        bytes += m.author;
        // 0xFF never occurs in valid UTF-8, so author "ab" with text "c" hashes different bytes
        // from "a" with "bc".
        bytes.push_back('\xFF');
        bytes += m.text;
        bytes.push_back('\xFF');
    }
    return siphash13(bytes);
}

ConvSnapshot ConvSnapshot::make(reminder_identity::ConvRef conv, std::string self_name,
                                std::vector<model::Message> messages, bool is_dm,
                                std::int64_t captured_at) {
    ConvSnapshot s;
    // Must come before `messages` is moved from below.
    s.fingerprint = snapshot_buffer::fingerprint(messages);
    s.conv = std::move(conv);
    s.messages = std::move(messages);
    s.self_name = std::move(self_name);
    s.captured_at = captured_at;
    s.is_dm = is_dm;
    return s;
}

void SnapshotBuffer::capture(ConvSnapshot snapshot) {
    // Taken before the snapshot is moved into the map.
    std::string key = snapshot.conv.key();
    std::lock_guard lock(m_mutex);
    if (auto held = m_map.find(key);
        held != m_map.end() && held->second.fingerprint == snapshot.fingerprint) {
        // The held entry keeps its `detected_fingerprint`, so unchanged content that was already
        // checked is not offered again.
        held->second.captured_at = snapshot.captured_at;
        return;
    }
    m_map.insert_or_assign(std::move(key), std::move(snapshot));
    // A capture adds at most one entry, so one removal restores the limit. The new entry itself
    // goes when its `captured_at` is the lowest.
    if (m_map.size() > m_capacity) {
        auto oldest = std::ranges::min_element(
            m_map, {}, [](const auto& kv) { return kv.second.captured_at; });
        m_map.erase(oldest);
    }
}

void SnapshotBuffer::mark_detected(const std::string& key, std::uint64_t fingerprint) {
    std::lock_guard lock(m_mutex);
    // New messages may have been captured while the check ran; marking them would hide content
    // nobody has looked at.
    if (auto held = m_map.find(key);
        held != m_map.end() && held->second.fingerprint == fingerprint) {
        held->second.detected_fingerprint = fingerprint;
    }
}

std::vector<ConvSnapshot> SnapshotBuffer::needs_detection() const {
    std::lock_guard lock(m_mutex);
    std::vector<ConvSnapshot> out;
    for (const auto& [key, s] : m_map) {
        // An unset optional differs from every value, so a snapshot never checked is included.
        if (s.detected_fingerprint != s.fingerprint) out.push_back(s);
    }
    return out;
}

std::vector<ConvSnapshot> SnapshotBuffer::pending_sources(const std::set<std::string>& keys) const {
    std::lock_guard lock(m_mutex);
    std::vector<ConvSnapshot> out;
    if (keys.empty()) return out;
    for (const auto& [key, s] : m_map) {
        if (keys.contains(key)) out.push_back(s);
    }
    return out;
}

std::size_t SnapshotBuffer::len() const {
    std::lock_guard lock(m_mutex);
    return m_map.size();
}

} // namespace morvik_lib::snapshot_buffer
