#pragma once
// The whole of a long Slack thread. Slack keeps only the rows near the visible part of a thread
// in its tree, so the reader scrolls the thread list back to its start ("rewind"), then
// forward to its end ("play"), keeps every message it sees once, and reports after each pass.
// A run stops at its next pass once the shared generation counter moved on.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "conversations/ax_reads.hpp"
#include "conversations/channel_records.hpp"
#include "conversations/model.hpp"
#include "framework/json.hpp"

namespace morvik_lib::slack_thread_full {

// Bounds of one run.
inline constexpr int k_rewind_cap = 100;
inline constexpr int k_play_cap = 300;
inline constexpr int k_burst_steps = 5;

// The identity of a message for de-duplication: the first 40 characters of its normalised text,
// or, for a message without text, its time before the first '.'.
struct MsgKey {
    std::string first; // always empty
    std::string time;
    std::string text;
    bool operator==(const MsgKey&) const = default;
};
struct MsgKeyHash {
    std::size_t operator()(const MsgKey& key) const;
};
using SeenSet = std::unordered_set<MsgKey, MsgKeyHash>;

MsgKey dedup_key(const model::Message& message);
// Messages of the batch not seen yet go in front of the accumulated ones (in batch order); the
// number of new messages.
std::size_t merge_new_front(std::vector<model::Message>& accumulated, SeenSet& seen,
                            const std::vector<model::Message>& batch);
// The read of the collected thread: authors carried, the truncation note against the declared
// total, the conversation name and the user's own name.
channel::ConversationRead finalize(ax::Reads& reads, std::int32_t pid,
                                   const std::optional<std::string>& title,
                                   std::vector<model::Line> lines,
                                   std::vector<model::Message> accumulated,
                                   std::optional<std::uint64_t> total);

// Sent after every scroll pass.
struct Progress {
    std::string_view phase; // "rewind" or "play"
    std::uint64_t read = 0;
    std::optional<std::uint64_t> total;
};
framework::Json to_json(const Progress& progress);
using ProgressFn = std::function<void(const Progress&)>;
// Reads the shared counter; a run ends once it differs from the run's generation.
using CurrentGeneration = std::function<std::uint64_t()>;

// The Slack app's thread; the Simulator channel reads the same app.
std::expected<channel::ConversationRead, std::string>
read_thread_full(std::uint64_t generation, const CurrentGeneration& current,
                 const ProgressFn& progress);
std::expected<channel::ConversationRead, std::string>
read_thread_full(std::uint64_t generation, const std::atomic<std::uint64_t>& counter,
                 const ProgressFn& progress);

} // namespace morvik_lib::slack_thread_full
